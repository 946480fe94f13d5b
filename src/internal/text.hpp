// Text forms shared with the command line and the log: "%q" quoting and durations such as
// 2s, 500ms, 1m30s.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/result.hpp"

namespace ravik::internal {

using Duration = std::chrono::nanoseconds;

// Double-quoted text with backslash escapes; non-printable characters as \x, \u or \U escapes.
std::string Quote(std::string_view s);

// The text unchanged but for control characters (C0, DEL, C1) and bytes that are not UTF-8,
// which get Quote's escapes: for text from outside (a server's message, a hook's output, a
// client's target) that the console shows without quotes, where an escape sequence could
// clear the screen or a line feed could fake a log entry.
std::string EscapeControls(std::string_view s);

// Parses "300ms", "1.5h", "2h45m", "-1m"; units ns, us, µs, ms, s, m, h. "0" needs no unit.
Result<Duration> ParseDuration(std::string_view s);

// The inverse: 0s, 500ms, 2s, 1m30s, 1h0m0s, 1.5µs.
std::string FormatDuration(Duration d);

}  // namespace ravik::internal
