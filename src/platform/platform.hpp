// What the launcher needs from the operating system: the per-user system proxy switch, stop
// requests, and console output. Windows has the real thing; elsewhere a stand-in that tests can
// observe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/result.hpp"

namespace ravik::platform {

// The per-user "Internet Settings" key, opened with set-value access.
class InternetSettings {
 public:
  virtual ~InternetSettings() = default;
  // A REG_SZ value; `value` is UTF-8.
  virtual Result<void> SetString(const std::string& name, const std::string& value) = 0;
  // A REG_DWORD value.
  virtual Result<void> SetDWord(const std::string& name, uint32_t value) = 0;
  virtual Result<void> Close() = 0;
};

Result<std::unique_ptr<InternetSettings>> OpenInternetSettings();

enum class StopKind { Interrupt, Terminate };

// Where stop requests arrive. Only the first one counts.
class StopRequests {
 public:
  virtual ~StopRequests() = default;
  virtual StopKind Wait() = 0;
  // The clean-up has finished: a system event held until now (console close, logoff, shutdown)
  // may be answered.
  virtual void Done() {}
};

// Starts delivering the system's stop requests (SIGINT/SIGTERM, or console control events).
// Call once, from the main thread, before other threads start.
Result<std::unique_ptr<StopRequests>> WatchStopRequests();

// One-slot queue: the first Post wins, later ones are dropped.
class StopQueue : public StopRequests {
 public:
  void Post(StopKind k) {
    {
      std::lock_guard lock(mu_);
      if (kind_) return;
      kind_ = k;
    }
    cv_.notify_all();
  }
  StopKind Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return kind_.has_value(); });
    return *kind_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<StopKind> kind_;
};

// Runs `cleanUp` once when the process is about to die of a fault (a fatal signal on Linux, an
// unhandled structured exception on Windows); the caller ends the process afterwards.
void OnFatalFault(void (*cleanUp)());

// Writes UTF-8 text to standard output and flushes it; a console window shows the characters
// whatever its code page.
void WriteStdout(std::string_view utf8);

// Console set-up done once at start (UTF-8 output on Windows).
void InitConsole();

}  // namespace ravik::platform
