#include "launcher/launcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "cmd/l4_http_proxy.hpp"
#include "cmd/root.hpp"
#include "cmd/stream_proxy_options.hpp"
#include "config/config.hpp"
#include "internal/logger.hpp"

namespace ravik::launcher {
namespace {

constexpr const char* kProbeFailure = "检查链接状态... (";
constexpr const char* kListenFailure =
    "the local proxy cannot listen on 127.0.0.1:28000: the system proxy is switched off\n";
constexpr const char* kPolicyManaged =
    ": the system proxy is left as it is; set the browser's proxy to 127.0.0.1:28000 by hand\n";

std::string alreadyRunning(uint32_t pid) {
  return pid == 0 ? "Ravik is already running\n"
                  : fmt::format("Ravik is already running (process {})\n", pid);
}

// The launcher whose switch is on, for the fault paths, which get no argument.
std::atomic<Launcher*> faultTarget{nullptr};

// Given back when memory runs out, so that the clean-up and its message can still allocate.
char* memoryReserve = nullptr;
constexpr std::size_t kMemoryReserve = 1 << 20;

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

[[noreturn]] void onTerminate() {
  FaultCleanUp();
  if (auto e = std::current_exception()) log::Printf("terminate: {}", exceptionText(e));
  std::abort();  // the fatal-signal path finds the clean-up done
}

void onOutOfMemory() {
  delete[] memoryReserve;
  memoryReserve = nullptr;
  std::set_new_handler(nullptr);  // a failure inside the clean-up throws instead of recursing
  FaultCleanUp();
  log::Printf("out of memory");
  std::fflush(stdout);
  std::_Exit(1);
}

// A path that finds the clean-up already done waits here for the path that did it to end the
// process, so the exit status is that path's.
[[noreturn]] void Park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

std::vector<std::string> ProxyArgs(const config::Provider& p) {
  std::vector<std::string> args{"l4-http-proxy", "--port", "28000", "--bind", "127.0.0.1"};
  // A provider whose endpoint listens elsewhere than the command's default UDP port.
  if (p.connectPort != 443) {
    args.push_back("--connect-port");
    args.push_back(std::to_string(p.connectPort));
  }
  return args;
}

Options DefaultOptions(platform::StopRequests& stop) {
  const auto& provider = config::CurrentProvider();
  Options o;
  o.lockInstance = platform::LockInstance;
  o.openSettings = platform::OpenInternetSettings;
  o.journal = platform::JournalPath();
  o.policy = platform::ProxyPolicy;
  o.self = platform::CurrentProcess();
  o.stop = &stop;
  o.execute = cmd::Execute;
  o.configLoaded = [] { return config::ConfigLoaded; };
  o.proxyArgs = ProxyArgs(provider);
  o.probe.proxyURL = kProxyURL;
  o.probe.url = provider.probeURL;
  o.probe.caFile = provider.probeCAFile;
  o.tunnelTrouble = cmd::TunnelTrouble;
  o.print = platform::WriteStdout;
  o.fatal = [](const Error& e) { log::Fatalf("{}", e.message()); };
  o.watchListenFailure = cmd::OnHTTPProxyListenFailure;
  return o;
}

void FaultCleanUp() {
  if (Launcher* l = faultTarget.load()) l->CleanUpInFault();
}

Launcher::Launcher(Options opts) : opts_(std::move(opts)) {}

Launcher::~Launcher() {
  if (opts_.watchListenFailure) opts_.watchListenFailure(nullptr);
  Launcher* self = this;
  faultTarget.compare_exchange_strong(self, nullptr);
  stopping_ = true;
  { std::lock_guard lock(pauseMu_); }
  pauseCv_.notify_all();
  if (startup_.joinable()) startup_.join();
  if (proxy_.joinable()) proxy_.join();
}

Result<std::optional<int>> Launcher::Start() {
  if (opts_.lockInstance) {
    auto lock = opts_.lockInstance();
    if (!lock) return lock.error();
    if (const auto* other = std::get_if<platform::OtherInstance>(&*lock)) {
      Print(alreadyRunning(other->pid));
      return std::optional<int>(1);
    }
    lock_ = std::move(std::get<std::unique_ptr<platform::InstanceLock>>(*lock));
  }
  if (!opts_.journal.empty()) {
    auto stale = platform::RestoreStale(opts_.openSettings, opts_.journal);
    if (!stale) return stale.error();
    if (stale->kind == platform::StaleJournal::OwnerRuns) {
      Print(alreadyRunning(stale->owner.pid));
      return std::optional<int>(1);
    }
    if (stale->kind == platform::StaleJournal::Restored) {
      std::string line = fmt::format(
          "an earlier run (process {}) ended without switching the system proxy back: its "
          "earlier settings are restored",
          stale->owner.pid);
      if (!stale->leftAlone.empty()) {
        line += fmt::format(" (not {}: changed since)", platform::JoinNames(stale->leftAlone));
      }
      Print(line + "\n");
    }
  }
  if (opts_.policy) {
    if (auto why = opts_.policy()) {
      Print(*why + kPolicyManaged);
      return std::optional<int>();
    }
  }
  auto key = opts_.openSettings();
  if (!key) return key.error();
  auto values = (*key)->SwitchValues(kProxyServer, kProxyOverride);
  auto j = platform::SwitchOn(**key, opts_.journal, opts_.self, values);
  if (!j) {
    (void)(*key)->Close();
    return j.error();
  }
  journal_ = std::move(*j);
  key_ = std::move(*key);
  return std::optional<int>();
}

Result<int> Launcher::Run() {
  // No desktop-start guard to turn off: the command-line parser has none.
  auto started = Start();
  if (!started) return started.error();
  if (*started) return **started;

  if (opts_.installExitHook) {
    log::SetExitHook([this] {
      if (!CleanUp(1)) Park();
      {
        std::lock_guard lock(cleanMu_);
        if (cleanErr_) log::Printf("{}", cleanErr_->message());
      }
      platform::HoldConsoleIfOwn();
    });
    InstallFaultHandlers();
  }
  if (opts_.watchListenFailure) {
    opts_.watchListenFailure([this](const Error& e) {
      Print(kListenFailure);
      opts_.fatal(e);
    });
  }
  startup_ = std::thread([this] { Guarded([this] { StartupTask(); }); });

  opts_.stop->Wait();
  CleanUp(0);
  // Another path may have begun first; its outcome is the program's.
  std::unique_lock lock(cleanMu_);
  cleanCv_.wait(lock, [&] { return cleaned_; });
  if (cleanErr_) return *cleanErr_;
  return status_;
}

void Launcher::InstallFaultHandlers() {
  faultTarget = this;
  if (memoryReserve == nullptr) memoryReserve = new char[kMemoryReserve];
  std::set_new_handler(onOutOfMemory);
  std::set_terminate(onTerminate);
  platform::OnFatalFault(FaultCleanUp);
}

void Launcher::Guarded(const std::function<void()>& body) {
  // This thread's own alternate stack for the fault handler.
  if (opts_.installExitHook) platform::OnFatalFault(FaultCleanUp);
  std::exception_ptr escaped;
  try {
    body();
    return;
  } catch (...) {
    escaped = std::current_exception();
  }
  opts_.fatal(Errorf("unexpected exception: {}", exceptionText(escaped)));
}

std::optional<Error> Launcher::SwitchOff() {
  if (!key_) return std::nullopt;
  auto left = platform::Restore(*key_, journal_);
  (void)key_->Close();
  // A journal whose restore failed stays: the next start or `system-proxy restore` tries again.
  if (!left) return left.error();
  if (!left->empty()) {
    Print("left as changed by someone else during the run: " + platform::JoinNames(*left) + "\n");
  }
  if (!opts_.journal.empty()) {
    if (auto r = platform::RemoveJournal(opts_.journal); !r) log::Printf("{}", r.error().message());
  }
  return std::nullopt;
}

bool Launcher::CleanUp(int status) {
  if (claimed_.exchange(true)) return false;
  Print("clean up\n");
  auto err = SwitchOff();
  {
    std::lock_guard lock(cleanMu_);
    cleaned_ = true;
    status_ = err ? 1 : status;
    cleanErr_ = std::move(err);
  }
  cleanCv_.notify_all();
  if (opts_.stop != nullptr) opts_.stop->Done();
  return true;
}

// Safe at this point: an atomic claim, then the same output and registry calls as ever. Not
// safe in general: the print and the Linux stand-in's settings file may allocate or take a
// stdio lock that the fault left held (the signal path bounds that with an alarm); the Windows
// registry calls are plain system calls. Nothing here waits for another thread.
void Launcher::CleanUpInFault() {
  if (claimed_.exchange(true)) return;
  Print("clean up\n");
  (void)SwitchOff();
}

void Launcher::Banner(std::string_view text) {
  std::string out;
  out.append(kSeparator).append("\n").append(text).append("\n").append(kSeparator).append("\n");
  Print(out);
}

bool Launcher::Pause() {
  std::unique_lock lock(pauseMu_);
  return !pauseCv_.wait_for(lock, opts_.probePause, [&] { return stopping_.load(); });
}

void Launcher::StartupTask() {
  if (auto r = opts_.execute({"version"}); !r) return opts_.fatal(r.error());
  if (!opts_.configLoaded()) {
    Banner("= 正在注册...");
    if (auto r = opts_.execute({"register"}); !r) return opts_.fatal(r.error());
  }
  Banner("= 正在启动...");
  // This task does not touch the runner again: from here on it belongs to the proxy task.
  proxy_ = std::thread([this] {
    Guarded([this] {
      if (auto r = opts_.execute(opts_.proxyArgs); !r) opts_.fatal(r.error());
    });
  });

  for (;;) {
    if (!Pause()) return;
    auto resp = ProbeOnce(opts_.probe, &stopping_);
    if (stopping_) return;
    if (!resp) {
      std::optional<std::string> why;
      if (opts_.tunnelTrouble) why = opts_.tunnelTrouble();
      Print(std::string(kProbeFailure) + why.value_or(resp.error().message()) + ")\n");
      continue;
    }
    if (resp->code == 200) break;
    Print(std::string(kProbeFailure) + resp->status + ")\n");
  }
  Banner("= 启动成功");
}

void Main() {
  auto stop = platform::WatchStopRequests();
  if (!stop) log::Fatalf("{}", stop.error().message());
  // Never destroyed: the process ends with _Exit, its tasks are never joined.
  static Launcher launcher(DefaultOptions(**stop));
  auto r = launcher.Run();
  if (!r) {
    // Not the fatal path: the clean-up, if it was due, has run already.
    log::Printf("{}", r.error().message());
    std::fflush(stdout);
    platform::HoldConsoleIfOwn();
    std::_Exit(1);
  }
  if (*r == 1) platform::HoldConsoleIfOwn();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(*r);
}

}  // namespace ravik::launcher
