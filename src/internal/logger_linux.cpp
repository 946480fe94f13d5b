/*
 * Linux versions of the local-time lookup and the entry writer, built on localtime_r's offset and
 * zone and on plain write calls.
 */
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/logger.hpp"

namespace ravik::internal {

LocalTime LocalTimeOf(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.tm);
  out.offset = out.tm.tm_gmtoff;
  const char* zone = out.tm.tm_zone;
  // Numeric abbreviations such as "+03" are dropped, so the stamp falls back to the formatted
  // offset.
  if (zone != nullptr && zone[0] != '\0' && zone[0] != '+' && zone[0] != '-') out.zone = zone;
  return out;
}

Result<void> WriteEntry(int fd, std::string_view entry) {
  size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
    // A write interrupted by a signal is retried; after a short write the loop goes on from where
    // it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::FromCode(std::error_code(errno, std::system_category()));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace ravik::internal
