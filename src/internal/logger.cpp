#include "internal/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ravik::internal {

std::string FormatLogStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = buf;
  const char* zone = tm.tm_zone;
  if (zone != nullptr && zone[0] != '\0' && zone[0] != '+' && zone[0] != '-') {
    out += zone;
  } else {
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  out += ' ';
  return out;
}

Result<size_t> tzStampWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::string buf = FormatLogStamp(std::time(nullptr));
  buf.append(bytes);
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(w_, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::FromCode(std::error_code(errno, std::system_category()));
    done += static_cast<size_t>(n);
  }
  return bytes.size();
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
