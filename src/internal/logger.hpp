// The process-wide logger: one stamped entry per message on standard error.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/result.hpp"

namespace ravik::internal {

// Writes each piece it is given with the local-time stamp in front, in one write call.
class tzStampWriter {
 public:
  explicit tzStampWriter(int fd) : w_(fd) {}
  // Returns the caller's byte count (stamp not counted).
  Result<size_t> Write(std::string_view bytes);

 private:
  std::mutex mu_;
  int w_;
};

// A moment in the local zone: the calendar fields, the zone's offset east of UTC in seconds and
// its abbreviation (empty when the zone has none). On Windows from the system's zone settings
// (the C runtime there follows a TZ variable that Windows itself does not use), without an
// abbreviation.
struct LocalTime {
  std::tm tm{};
  long offset = 0;
  std::string zone;
};
LocalTime LocalTimeOf(std::time_t t);

// Writes the whole entry to fd (on Windows a console gets it as UTF-16). One implementation per
// system, with LocalTimeOf: logger_linux.cpp, logger_windows.cpp.
Result<void> WriteEntry(int fd, std::string_view entry);

// "2024/03/07 09:05:01 CET " for the given moment in the local zone; "+hhmm" when the zone has
// no abbreviation.
std::string FormatLogStamp(std::time_t t);

// A zone's offset east of UTC in seconds as "+hhmm", or "+hh:mm" with colon. Written here, not
// by fmt's %z: that asks the C runtime for the zone, which on Windows is not the system's.
std::string FormatUtcOffset(long offset, bool colon);

// Makes a tzStampWriter over standard error the output of the process logger.
void InstallDefaultLogTZStamp();

}  // namespace ravik::internal

namespace ravik::log {

// Hands one entry to the logger's output; adds the line feed when the text has none.
void Output(std::string_view msg);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Output(fmt::format(f, std::forward<Args>(args)...));
}

// Runs the exit hook (if any), flushes and ends the process with status 1.
[[noreturn]] void Exit1();

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Output(fmt::format(f, std::forward<Args>(args)...));
  Exit1();
}

// Installed by the launcher: clean-up that must run before a fatal end. Runs at most once.
void SetExitHook(std::function<void()> hook);

// Replaces the output (tests, or a second writer sharing the same stamp writer).
void SetOutputFd(int fd);

}  // namespace ravik::log
