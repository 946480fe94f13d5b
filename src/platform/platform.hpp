// What the launcher needs from the operating system: the per-user system proxy switch, one copy
// per user session, stop requests, and console output. Windows has the real thing; elsewhere a
// stand-in that tests can observe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/result.hpp"

namespace ravik::platform {

// A value of the proxy settings: absent, a 32-bit number or a text (UTF-8).
using SettingValue = std::variant<std::monostate, uint32_t, std::string>;

struct Setting {
  std::string name;
  SettingValue value;
  bool operator==(const Setting&) const = default;
};

// The per-user "Internet Settings" key, opened with query and set-value access. On Windows the
// names with an '@' are WinINet's per-connection options ("Flags@", "ProxyServer@VPN name"; the
// empty connection name is the LAN settings).
class InternetSettings {
 public:
  virtual ~InternetSettings() = default;
  // A REG_SZ value; `value` is UTF-8.
  virtual Result<void> SetString(const std::string& name, const std::string& value) = 0;
  // A REG_DWORD value.
  virtual Result<void> SetDWord(const std::string& name, uint32_t value) = 0;
  // Removes the value; an absent one is no error.
  virtual Result<void> Delete(const std::string& name) = 0;
  // The value as it is now, read afresh: someone else may have changed it.
  virtual Result<SettingValue> Get(const std::string& name) = 0;
  virtual Result<void> Close() = 0;

  // What pointing the system proxy at `server` writes, in order; the switch itself comes last,
  // so it is never on with a half-written setting. Automatic configuration and detection are off
  // for the run: WinINet consults them before the manual proxy.
  virtual std::vector<Setting> SwitchValues(const std::string& server, const std::string& bypass) {
    return {{"ProxyServer", server},
            {"ProxyOverride", bypass},
            {"AutoConfigURL", std::monostate{}},
            {"AutoDetect", uint32_t{0}},
            {"ProxyEnable", uint32_t{1}}};
  }

  Result<void> Put(const std::string& name, const SettingValue& v) {
    if (const auto* n = std::get_if<uint32_t>(&v)) return SetDWord(name, *n);
    if (const auto* t = std::get_if<std::string>(&v)) return SetString(name, *t);
    return Delete(name);
  }
};

Result<std::unique_ptr<InternetSettings>> OpenInternetSettings();

// Why the proxy settings cannot be switched per user (a policy makes them machine-wide or locks
// them); nothing when they can.
std::optional<std::string> ProxyPolicy();

// The folder of the per-user state that outlives a run (the journal of the switch): the per-user
// application data folder on Windows, the stand-in's folder (the working folder) elsewhere.
std::filesystem::path StateFolder();

// A process told apart from a later one that got the same id.
struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t startTime = 0;  // in the system's own unit; only compared
  bool operator==(const ProcessIdentity&) const = default;
};

ProcessIdentity CurrentProcess();

// Whether that process still runs.
bool ProcessRuns(const ProcessIdentity& p);

// Held as long as the process lives: one copy of the launcher per user session.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// The copy that holds the lock; pid 0 when it cannot be told.
struct OtherInstance {
  uint32_t pid = 0;
};

// Takes the lock of the session (Windows: a named mutex in the session's namespace; the
// stand-in: a lock file in its folder), or names the copy that has it.
Result<std::variant<std::unique_ptr<InstanceLock>, OtherInstance>> LockInstance();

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

// When the console window was made for this process alone (started by double-click), waits for
// Enter with a line that says so, so the last lines can be read before the window goes. Does
// nothing otherwise, and nothing on systems without such windows.
void HoldConsoleIfOwn();

}  // namespace ravik::platform
