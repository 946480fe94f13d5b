/*
 * Windows versions of LocalTimeOf and WriteEntry. Local time comes from the system's zone settings
 * through FILETIME conversions; an entry goes to a console as UTF-16, or else as raw bytes to the
 * file handle.
 */
#include <winsock2.h>

#include <windows.h>

#include <io.h>

#include <string>

#include "internal/logger.hpp"

namespace ravik::internal {

namespace {
// The Unix epoch as a FILETIME value, which counts 100-nanosecond intervals from 1601.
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
  // A null zone argument means the current system zone. If the conversion fails the UTC time is
  // kept, which gives offset 0.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &su, &sl)) sl = su;
  FILETIME local{};
  SystemTimeToFileTime(&sl, &local);
  // The tick difference divided by 10^7 is the offset in seconds: one hour east gives 36000000000
  // / 10000000 = 3600.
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

namespace {

// A console window shows UTF-16 text as it is, whatever its code page; the entry goes out whole.
bool WriteConsoleText(int fd, std::string_view utf8) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  // A handle that is not a console, such as a pipe or a file, fails GetConsoleMode and returns
  // false, which sends the entry down the WriteFile path.
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
  // The first call, with no buffer, only measures the UTF-16 length; the second fills a buffer of
  // that size.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  DWORD written = 0;
  return WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr) != 0;
}

}  // namespace

Result<void> WriteEntry(int fd, std::string_view entry) {
  if (WriteConsoleText(fd, entry)) return {};
  // Past the C runtime: its text mode would turn each line feed into CR LF.
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  size_t done = 0;
  while (done < entry.size()) {
    DWORD n = 0;
    if (!WriteFile(h, entry.data() + done, static_cast<DWORD>(entry.size() - done), &n, nullptr) ||
        n == 0) {
      return Error::FromCode(
          std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    done += n;
  }
  return {};
}

}  // namespace ravik::internal
