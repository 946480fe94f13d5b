// Linux stand-in: the proxy switch is kept in "proxy-settings.json" in the working folder, so a
// test can read what the program left behind; SIGINT, SIGTERM and SIGHUP are the stop requests;
// fatal signals run the launcher's clean-up before the process dies of them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace ravik::platform {
namespace {

constexpr const char* kSettingsFile = "proxy-settings.json";

Error SysError(const std::string& what) {
  const std::error_code ec(errno, std::system_category());
  return Error(what + ": " + ec.message(), ec);
}

class FileSettings : public InternetSettings {
 public:
  explicit FileSettings(nlohmann::json values) : values_(std::move(values)) {}

  Result<void> SetString(const std::string& name, const std::string& value) override {
    return Set(name, value);
  }
  Result<void> SetDWord(const std::string& name, uint32_t value) override {
    return Set(name, value);
  }
  Result<void> Close() override {
    if (closed_) return Error::New("proxy settings: key already closed");
    closed_ = true;
    return {};
  }

 private:
  Result<void> Set(const std::string& name, nlohmann::json value) {
    if (closed_) return Error::New("proxy settings: key already closed");
    values_[name] = std::move(value);
    // Whole-file replace, so a reader never sees half a file.
    const std::string tmp = std::string(kSettingsFile) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << values_.dump(2) << '\n';
      out.flush();
      if (!out) return SysError("proxy settings: write " + tmp);
    }
    if (std::rename(tmp.c_str(), kSettingsFile) != 0) {
      return SysError(std::string("proxy settings: replace ") + kSettingsFile);
    }
    return {};
  }

  nlohmann::json values_;
  bool closed_ = false;
};

int stopPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  const char c = static_cast<char>(sig);
  (void)!::write(stopPipe[1], &c, 1);
  errno = saved;
}

class SignalStopRequests : public StopRequests {
 public:
  StopKind Wait() override {
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(stopPipe[0], &c, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      // The pipe cannot close while the process lives; treat a broken one as an interrupt.
      return StopKind::Interrupt;
    }
    // A hang-up is the closed terminal, the counterpart of a closed console window.
    return c == SIGTERM || c == SIGHUP ? StopKind::Terminate : StopKind::Interrupt;
  }
};

}  // namespace

Result<std::unique_ptr<InternetSettings>> OpenInternetSettings() {
  // Earlier values persist like registry values do; a missing or unreadable file starts empty.
  nlohmann::json values = nlohmann::json::object();
  std::ifstream in(kSettingsFile, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) values = std::move(parsed);
  }
  return std::unique_ptr<InternetSettings>(new FileSettings(std::move(values)));
}

Result<std::unique_ptr<StopRequests>> WatchStopRequests() {
  if (stopPipe[0] < 0 && ::pipe2(stopPipe, O_CLOEXEC) != 0) return SysError("stop requests: pipe");
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A peer that goes away mid-write is an error code on that socket, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  return std::unique_ptr<StopRequests>(new SignalStopRequests());
}

namespace {

std::atomic<void (*)()> faultCleanUp{nullptr};
std::atomic<bool> faultRan{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Runs on the alternate stack with the signal's default action restored (SA_RESETHAND). The
// clean-up is not async-signal-safe throughout (the stand-in's settings file is written with
// allocations); if the fault left a lock held that it needs, the alarm ends the process instead
// of leaving it hanging.
extern "C" void OnFatalSignal(int sig) {
  auto* cleanUp = faultCleanUp.load();
  if (cleanUp != nullptr && !faultRan.exchange(true)) {
    alarm(10);
    cleanUp();
  }
  // Dies of the same signal, now with its default action, so the status tells what happened.
  raise(sig);
}

// Each thread that may overflow its stack needs an alternate one for the handler to run on.
void installAltStack() {
  thread_local bool done = false;
  if (done) return;
  done = true;
  constexpr std::size_t kSize = 64 * 1024;
  stack_t ss{};
  ss.ss_sp = new char[kSize];  // lives as long as the thread; threads here live as the process
  ss.ss_size = kSize;
  sigaltstack(&ss, nullptr);
}

}  // namespace

void OnFatalFault(void (*cleanUp)()) {
  faultCleanUp = cleanUp;
  installAltStack();
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

void WriteStdout(std::string_view utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
}

void InitConsole() {}

}  // namespace ravik::platform
