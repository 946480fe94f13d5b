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

// Parses "300ms", "1.5h", "2h45m", "-1m"; units ns, us, µs, ms, s, m, h. "0" needs no unit.
Result<Duration> ParseDuration(std::string_view s);

// The inverse: 0s, 500ms, 2s, 1m30s, 1h0m0s, 1.5µs.
std::string FormatDuration(Duration d);

}  // namespace ravik::internal
