// The launcher: switches the system proxy on, registers when needed, starts the local proxy,
// probes through it, and switches the proxy off on the first stop request or a fatal end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "config/provider.hpp"
#include "internal/result.hpp"
#include "launcher/probe.hpp"
#include "platform/common/proxy_switch.hpp"
#include "platform/platform.hpp"

namespace ravik::launcher {

// The probe's proxy.
inline constexpr const char* kProxyURL = "http://127.0.0.1:28000";
// ProxyServer in the registry's documented form: programs that read the value themselves fail on
// a scheme prefix.
inline constexpr const char* kProxyServer = "127.0.0.1:28000";
inline constexpr const char* kProxyOverride =
    "<local>;localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";
inline constexpr const char* kSeparator = "=====================================";

// The proxy command's fixed argument list. It listens on loopback only: the command's own
// default (all interfaces, no credentials) would be an open proxy for the whole network.
std::vector<std::string> ProxyArgs(const config::Provider& p);

struct Options {
  // One copy per user session: a second one touches nothing and ends (empty: not checked).
  std::function<
      Result<std::variant<std::unique_ptr<platform::InstanceLock>, platform::OtherInstance>>()>
      lockInstance;
  std::function<Result<std::unique_ptr<platform::InternetSettings>>()> openSettings;
  // Where the switch's journal lives (empty: none is kept).
  std::filesystem::path journal;
  // Why the system proxy cannot be switched (empty, or nothing returned: it can).
  std::function<std::optional<std::string>()> policy;
  platform::ProcessIdentity self;
  platform::StopRequests* stop = nullptr;
  // The command runner; used by one task at a time.
  std::function<Result<void>(const std::vector<std::string>&)> execute;
  std::function<bool()> configLoaded;
  std::vector<std::string> proxyArgs;
  ProbeOptions probe;
  std::chrono::milliseconds probePause{5000};
  // Why the tunnel cannot work now, when the proxy knows: the probe line gives that instead of
  // the HTTP client's text for an attempt that got no response (empty: never).
  std::function<std::optional<std::string>()> tunnelTrouble;
  std::function<void(std::string_view)> print;
  // A runner error in a task ends the program; the default logs it and takes the fatal path.
  std::function<void(const Error&)> fatal;
  // Where the proxy command reports that it cannot listen (empty: it is not watched). The
  // launcher then switches the system proxy off and takes the fatal path: the switch must not
  // point at nothing, or at another program holding the port.
  std::function<void(std::function<void(const Error&)>)> watchListenFailure;
  // Tie the clean-up to the logger's fatal path and to the process's faults: std::terminate,
  // out of memory and fatal signals (off in tests that run in-process).
  bool installExitHook = true;
};

// The real program's options: registry (or stand-in), the command tree, the provider's probe.
Options DefaultOptions(platform::StopRequests& stop);

// The clean-up of the launcher whose switch is on, for a process that is about to die of a fault.
void FaultCleanUp();

class Launcher {
 public:
  explicit Launcher(Options opts);
  // Stops and joins the tasks; a real process ends without ever getting here.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Switches on, starts the start-up task, waits for the first stop request and cleans up.
  // Returns the exit status, or the error that ended the program.
  Result<int> Run();

  // Prints "clean up", puts back the earlier values still holding ours and closes the key, at
  // most once over all paths.
  // `status` is the exit status this path ends with. Returns false when another path already
  // did it; that path owns the end of the process.
  bool CleanUp(int status);

 private:
  friend void FaultCleanUp();
  // The clean-up from a dying process: no lock taken, nothing waited for.
  void CleanUpInFault();
  // Restores from an earlier run's journal, then switches on unless a policy forbids it. The
  // exit status when the run ends here.
  Result<std::optional<int>> Start();
  // Puts the earlier values back; the error of a write, if any.
  std::optional<Error> SwitchOff();
  // Runs a task's body; an exception escaping it takes the fatal path.
  void Guarded(const std::function<void()>& body);
  void InstallFaultHandlers();
  void StartupTask();
  void Print(std::string_view text) { opts_.print(text); }
  void Banner(std::string_view text);
  // Sleeps for the pause unless the launcher is torn down meanwhile; false then.
  bool Pause();

  Options opts_;
  std::unique_ptr<platform::InstanceLock> lock_;
  std::unique_ptr<platform::InternetSettings> key_;
  platform::Journal journal_;
  std::thread startup_;
  std::thread proxy_;
  std::atomic<bool> stopping_{false};
  std::mutex pauseMu_;
  std::condition_variable pauseCv_;

  std::atomic<bool> claimed_{false};  // a path has begun the clean-up
  std::mutex cleanMu_;
  std::condition_variable cleanCv_;
  bool cleaned_ = false;
  int status_ = 0;
  std::optional<Error> cleanErr_;
};

// The entry point of ravik and ravik-local; never returns.
[[noreturn]] void Main();

}  // namespace ravik::launcher
