#pragma once

// Outside input in log lines: what a line shows of a text that came from outside the process.

#include <stddef.h>

#include <string>
#include <string_view>

namespace qel::log {

// The most bytes of a piece of outside input (a port identifier, an image name, a text from
// the runner) that a log line shows.
constexpr size_t kShownInputBytes = 64;

// A piece of outside input as a log line shows it: whole when it has at most `most` bytes,
// else its first bytes (never half a UTF-8 character) followed by "... (N bytes)" with its
// whole length; control characters appear as escapes (\n, \t, \x1b), so the input can't break
// the line or pose as another. NULL shows as "(null)".
std::string shown(std::string_view text, size_t most = kShownInputBytes);
std::string shown(const char *text, size_t most = kShownInputBytes);

}  // namespace qel::log
