#include "internal/logger.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#ifndef STDERR_FILENO
#define STDERR_FILENO 2
#endif

namespace ravik::internal {

#ifdef _WIN32

namespace {
constexpr long long kUnixEpochIn100ns = 116444736000000000LL;

long long FileTimeValue(const FILETIME& ft) {
  return (static_cast<long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
}  // namespace

LocalTime LocalTimeOf(std::time_t t) {
  const long long v = static_cast<long long>(t) * 10000000LL + kUnixEpochIn100ns;
  FILETIME utc{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
  SYSTEMTIME su{}, sl{};
  LocalTime out;
  FileTimeToSystemTime(&utc, &su);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &su, &sl)) sl = su;
  FILETIME local{};
  SystemTimeToFileTime(&sl, &local);
  out.offset = static_cast<long>((FileTimeValue(local) - FileTimeValue(utc)) / 10000000LL);
  out.tm.tm_year = sl.wYear - 1900;
  out.tm.tm_mon = sl.wMonth - 1;
  out.tm.tm_mday = sl.wDay;
  out.tm.tm_hour = sl.wHour;
  out.tm.tm_min = sl.wMinute;
  out.tm.tm_sec = sl.wSecond;
  out.tm.tm_wday = sl.wDayOfWeek;
  return out;
}

#else

LocalTime LocalTimeOf(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.tm);
  out.offset = out.tm.tm_gmtoff;
  const char* zone = out.tm.tm_zone;
  if (zone != nullptr && zone[0] != '\0' && zone[0] != '+' && zone[0] != '-') out.zone = zone;
  return out;
}

#endif

std::string FormatLogStamp(std::time_t t) {
  const LocalTime lt = LocalTimeOf(t);
  std::string out =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                  lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  if (!lt.zone.empty()) {
    out += lt.zone;
  } else {
    const long off = lt.offset;
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  out += ' ';
  return out;
}

#ifdef _WIN32
// A console window shows UTF-16 text as it is, whatever its code page; the entry goes out whole.
bool WriteConsoleText(int fd, std::string_view utf8) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  DWORD written = 0;
  return WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr) != 0;
}
#endif

Result<size_t> tzStampWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::string buf = FormatLogStamp(std::time(nullptr));
  buf.append(bytes);
#ifdef _WIN32
  if (WriteConsoleText(w_, buf)) return bytes.size();
  // Past the C runtime: its text mode would turn each line feed into CR LF.
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(w_));
  size_t done = 0;
  while (done < buf.size()) {
    DWORD n = 0;
    if (!WriteFile(h, buf.data() + done, static_cast<DWORD>(buf.size() - done), &n, nullptr) ||
        n == 0) {
      return Error::FromCode(
          std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    done += n;
  }
  return bytes.size();
#else
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(w_, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::FromCode(std::error_code(errno, std::system_category()));
    done += static_cast<size_t>(n);
  }
  return bytes.size();
#endif
}

namespace {
std::shared_ptr<tzStampWriter>& Writer() {
  static std::shared_ptr<tzStampWriter> w;
  return w;
}
}  // namespace

void InstallDefaultLogTZStamp() {
  Writer() = std::make_shared<tzStampWriter>(STDERR_FILENO);
}

}  // namespace ravik::internal

namespace ravik::log {
namespace {
std::function<void()>& Hook() {
  static std::function<void()> h;
  return h;
}
std::atomic_flag hook_ran;
}  // namespace

void Output(std::string_view msg) {
  auto& w = internal::Writer();
  if (!w) w = std::make_shared<internal::tzStampWriter>(STDERR_FILENO);
  if (msg.empty() || msg.back() != '\n') {
    std::string entry(msg);
    entry += '\n';
    (void)w->Write(entry);
  } else {
    (void)w->Write(msg);
  }
}

void SetOutputFd(int fd) {
  internal::Writer() = std::make_shared<internal::tzStampWriter>(fd);
}

void SetExitHook(std::function<void()> hook) {
  Hook() = std::move(hook);
}

void Exit1() {
  if (!hook_ran.test_and_set() && Hook()) Hook()();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace ravik::log
