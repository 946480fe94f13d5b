#include "launcher/launcher.hpp"

#include <cstdio>
#include <cstdlib>

#include "cmd/root.hpp"
#include "config/config.hpp"
#include "internal/logger.hpp"

namespace ravik::launcher {
namespace {

constexpr const char* kProbeFailure = "检查链接状态... (";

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
  o.openSettings = platform::OpenInternetSettings;
  o.stop = &stop;
  o.execute = cmd::Execute;
  o.configLoaded = [] { return config::ConfigLoaded; };
  o.proxyArgs = ProxyArgs(provider);
  o.probe.proxyURL = kProxyURL;
  o.probe.url = provider.probeURL;
  o.probe.caFile = provider.probeCAFile;
  o.print = platform::WriteStdout;
  o.fatal = [](const Error& e) { log::Fatalf("{}", e.message()); };
  return o;
}

Launcher::Launcher(Options opts) : opts_(std::move(opts)) {}

Launcher::~Launcher() {
  stopping_ = true;
  { std::lock_guard lock(pauseMu_); }
  pauseCv_.notify_all();
  if (startup_.joinable()) startup_.join();
  if (proxy_.joinable()) proxy_.join();
}

Result<int> Launcher::Run() {
  // No desktop-start guard to turn off: the command-line parser has none.
  auto key = opts_.openSettings();
  if (!key) return key.error();
  key_ = std::move(*key);
  // Server and bypass list first, so the switch never points at a half-written setting.
  if (auto r = key_->SetString("ProxyServer", kProxyURL); !r) return r.error();
  if (auto r = key_->SetString("ProxyOverride", kProxyOverride); !r) return r.error();
  if (auto r = key_->SetDWord("ProxyEnable", 1); !r) return r.error();

  if (opts_.installExitHook) {
    log::SetExitHook([this] {
      if (!CleanUp(1)) Park();
      std::lock_guard lock(cleanMu_);
      if (cleanErr_) log::Printf("{}", cleanErr_->message());
    });
  }
  startup_ = std::thread([this] { StartupTask(); });

  opts_.stop->Wait();
  CleanUp(0);
  std::lock_guard lock(cleanMu_);
  if (cleanErr_) return *cleanErr_;
  return status_;
}

bool Launcher::CleanUp(int status) {
  std::lock_guard lock(cleanMu_);
  if (cleaned_) return false;
  cleaned_ = true;
  status_ = status;
  Print("clean up\n");
  if (key_) {
    auto r = key_->SetDWord("ProxyEnable", 0);
    (void)key_->Close();
    if (!r) {
      cleanErr_ = r.error();
      status_ = 1;
    }
  }
  if (opts_.stop != nullptr) opts_.stop->Done();
  return true;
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
    if (auto r = opts_.execute(opts_.proxyArgs); !r) opts_.fatal(r.error());
  });

  for (;;) {
    if (!Pause()) return;
    auto resp = ProbeOnce(opts_.probe, &stopping_);
    if (stopping_) return;
    if (!resp) {
      Print(std::string(kProbeFailure) + resp.error().message() + ")\n");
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
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(*r);
}

}  // namespace ravik::launcher
