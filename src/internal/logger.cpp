/*
 * Formats time stamps and sends every log message through one shared tzStampWriter, which is
 * created lazily on standard error or replaced by SetOutputFd. Exit1 runs the exit hook and ends
 * the process.
 */
#include "internal/logger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/chrono.h>

// Standard error on both systems (the Windows C runtime names no STDERR_FILENO).
constexpr int kStderrFd = 2;

namespace ravik::internal {

std::string FormatUtcOffset(long offset, bool colon) {
  // An offset of -16200 gives a = 16200, 4 hours and 30 minutes, so "-0430", or "-04:30" with
  // colon.
  const long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}{}{:02}", offset < 0 ? '-' : '+', a / 3600, colon ? ":" : "",
                     a % 3600 / 60);
}

std::string FormatLogStamp(std::time_t t) {
  const LocalTime lt = LocalTimeOf(t);
  return fmt::format("{:%Y/%m/%d %H:%M:%S} {} ", lt.tm,
                     lt.zone.empty() ? FormatUtcOffset(lt.offset, false) : lt.zone);
}

Result<size_t> tzStampWriter::Write(std::string_view bytes) {
  // The lock keeps each caller's stamp and text together as one entry when several threads log at
  // once.
  std::lock_guard lock(mu_);
  std::string buf = FormatLogStamp(std::time(nullptr));
  buf.append(bytes);
  if (auto written = WriteEntry(w_, buf); !written) return written.error();
  return bytes.size();
}

namespace {
std::shared_ptr<tzStampWriter>& Writer() {
  static std::shared_ptr<tzStampWriter> w;
  return w;
}
}  // namespace

void InstallDefaultLogTZStamp() {
  Writer() = std::make_shared<tzStampWriter>(kStderrFd);
}

}  // namespace ravik::internal

namespace ravik::log {
namespace {
std::function<void()>& Hook() {
  static std::function<void()> h;
  return h;
}
// Set by the first Exit1, so a repeated or concurrent call skips the hook.
std::atomic_flag hook_ran;
}  // namespace

void Output(std::string_view msg) {
  auto& w = internal::Writer();
  if (!w) w = std::make_shared<internal::tzStampWriter>(kStderrFd);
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
  // _Exit skips atexit handlers and static destructors, so the standard streams are flushed by
  // hand just before it.
  std::_Exit(1);
}

}  // namespace ravik::log
