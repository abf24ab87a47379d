/*
 * Turns printf-style calls into text and hands each message to the installed sink, or writes it to
 * standard error when there is none. QelLog formats first and then calls emit, which holds one
 * mutex through delivery, so messages go out one at a time and the sink is not swapped while it
 * runs. Capture builds on setSink: it installs a sink that stores the lines and puts the earlier
 * one back when destroyed.
 */
#include "platform/QelLog.hh"
#include "platform/QelLogInput.hh"

#include <execinfo.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace {

double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Taken during static initialisation, so elapsed times count from then.
const double processStart = monotonicSeconds();

// A local static is built on first use, so a static initialiser in another file can already log.
std::mutex &sinkMutex()
{
    static std::mutex m;
    return m;
}

qel::log::Sink &currentSink()
{
    static qel::log::Sink sink;
    return sink;
}

// Formats into the stack buffer first and again into a string of the exact size if that was too
// small: 511 characters fit, 512 do not, because of the terminator. The first pass uses a copy
// since vsnprintf consumes its argument list. A formatting error gives an empty message.
std::string vformat(const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if ((size_t)n < sizeof small)
        return std::string(small, n);
    std::string out((size_t)n, '\0');
    vsnprintf(out.data(), (size_t)n + 1, format, args);
    return out;
}

// The sink runs with the mutex held, so it must not log or call setSink itself: the mutex is not
// recursive.
void emit(const char *file, int line, const char *function, std::string message)
{
    std::lock_guard<std::mutex> lock(sinkMutex());
    qel::log::Sink &sink = currentSink();
    if (sink) {
        sink({file ? file : "", line, function ? function : "", std::move(message)});
        return;
    }
    char prefix[96];
    snprintf(prefix, sizeof prefix, "[%11.6f] ", QelLogGetElapsedTime());
    std::string text = prefix;
    text += file ? file : "?";
    text += ':';
    text += std::to_string(line);
    text += ' ';
    text += function ? function : "?";
    text += "()  ";
    text += message;
    text += '\n';
    const char *p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the rest is offered again; on an error it is
    // dropped.
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, p, left);
        if (written <= 0)
            break;
        p += written;
        left -= (size_t)written;
    }
}

}  // namespace

void QelLog(const char *file, int line, const char *function, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string message = vformat(format ? format : "", args);
    va_end(args);
    emit(file, line, function, std::move(message));
}

void QelLog_backtrace(void)
{
    void *frames[64];
    int count = backtrace(frames, 64);
    char **symbols = backtrace_symbols(frames, count);
    // Frame 0 is this function itself and is left out.
    for (int i = 1; i < count; ++i)
        QelLog("QelLog", __LINE__, "QelLog_backtrace", "%d %s", i, symbols ? symbols[i] : "?");
    free(symbols);
}

bool QelIsDebugEnabled(void)
{
    // The environment is read on the first call only; later changes have no effect.
    static const bool enabled = [] {
        const char *value = getenv("QEL_DEBUG");
        return value && *value && strcmp(value, "0") != 0;
    }();
    return enabled;
}

double QelLogGetElapsedTime(void)
{
    return monotonicSeconds() - processStart;
}

namespace qel::log {

std::string shown(std::string_view text, size_t most)
{
    size_t kept = text.size();
    if (kept > most) {
        // text[kept] is the first byte left out; if it continues a character, the cut would split
        // that character. With "abé" (4 bytes) and most = 3, kept goes back to 2 and the result is
        // "ab... (4 bytes)".
        kept = most;
        // Back to the start of a character: continuation bytes are 10xxxxxx.
        while (kept > 0 && ((unsigned char)text[kept] & 0xc0) == 0x80)
            --kept;
    }
    std::string out;
    out.reserve(kept + 24);
    // The bytes must be unsigned: as signed chars, those from 0x80 up would compare below 0x20 and
    // UTF-8 text would be escaped.
    for (unsigned char c : text.substr(0, kept)) {
        if (c >= 0x20 && c != 0x7f) {
            out.push_back((char)c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    if (kept < text.size())
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string shown(const char *text, size_t most)
{
    return text ? shown(std::string_view(text), most) : std::string("(null)");
}

// Shares the mutex with emit, so once it returns no thread is still running the earlier sink.
Sink setSink(Sink sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex());
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

// Has its own mutex, because readers of the lines do not take the sink's.
struct Capture::State {
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

Capture::Capture() : state(new State)
{
    State *s = state;
    previous = setSink([s](const Line &line) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->lines.push_back(line);
    });
}

// Restoring the sink first ensures that no thread still writes to state when it is deleted. Nested
// captures must end in reverse order, as each puts back the sink it found.
Capture::~Capture()
{
    setSink(std::move(previous));
    delete state;
}

std::vector<Line> Capture::lines() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->lines;
}

std::vector<std::string> Capture::messages() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<std::string> out;
    for (const Line &line : state->lines)
        out.push_back(line.message);
    return out;
}

// A message counts once however often it contains the text.
size_t Capture::count(const std::string &text) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    size_t n = 0;
    for (const Line &line : state->lines)
        if (line.message.find(text) != std::string::npos)
            ++n;
    return n;
}

void Capture::clear()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->lines.clear();
}

}  // namespace qel::log
