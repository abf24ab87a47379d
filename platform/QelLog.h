#pragma once

#include "platform/QelExport.h"

#include <stdbool.h>

QEL_C_BEGIN

// Writes one printf-style line to standard error: the elapsed time, the caller's file,
// line and function, then the message. Thread-safe; each line is one write.
void QelLog(const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Logs the current call stack, one frame a line.
void QelLog_backtrace(void);

// Whether debug-only messages are wanted: the environment variable QEL_DEBUG is set to
// something other than "" or "0".
bool QelIsDebugEnabled(void);

// Seconds since the process started, on a clock that never goes back.
double QelLogGetElapsedTime(void);

QEL_C_END

#ifdef __cplusplus
#include <functional>
#include <string>
#include <vector>

#pragma GCC visibility push(default)
namespace qel::log {
// Receives every formatted message (without the prefix and line break) with its origin.
struct Line {
    std::string file;
    int line;
    std::string function;
    std::string message;
};
using Sink = std::function<void(const Line &)>;

// Replaces the sink (an empty one restores standard error) and returns the earlier one.
Sink setSink(Sink sink);

// Collects the lines logged while it lives (for tests); standard error gets nothing.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    std::vector<Line> lines() const;
    std::vector<std::string> messages() const;
    // Number of captured messages that contain the text.
    size_t count(const std::string &text) const;
    void clear();

private:
    struct State;
    State *state;
    Sink previous;
};
}  // namespace qel::log
#pragma GCC visibility pop
#endif
