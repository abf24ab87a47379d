#pragma once

// The log's sink, for the library's own code and the tests: where formatted lines go, and a
// capture of them.

#include "platform/QelLog.h"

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
