// Linux stand-in: the proxy switch is kept in "proxy-settings.json" in the working folder (the
// stand-in's state folder), read afresh on every access so a test, or "someone else", can change
// it during a run; "ManagedByPolicy": true there stands for a policy that manages the proxy. One
// copy per folder: an flock on "ravik.lock" holding the pid. SIGINT, SIGTERM and SIGHUP are the
// stop requests; fatal signals run the launcher's clean-up before the process dies of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace ravik::platform {
namespace {

constexpr const char* kSettingsFile = "proxy-settings.json";
constexpr const char* kLockFile = "ravik.lock";

Error SysError(const std::string& what) {
  const std::error_code ec(errno, std::system_category());
  return Error(what + ": " + ec.message(), ec);
}

// A missing or unreadable file is an empty key, as a fresh profile's is.
nlohmann::json ReadSettingsFile() {
  std::ifstream in(kSettingsFile, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

class FileSettings : public InternetSettings {
 public:
  Result<void> SetString(const std::string& name, const std::string& value) override {
    return Set(name, value);
  }
  Result<void> SetDWord(const std::string& name, uint32_t value) override {
    return Set(name, value);
  }
  Result<void> Delete(const std::string& name) override { return Set(name, nullptr); }
  Result<SettingValue> Get(const std::string& name) override {
    if (closed_) return Error::New("proxy settings: key already closed");
    const auto values = ReadSettingsFile();
    const auto it = values.find(name);
    if (it == values.end()) return SettingValue{};
    if (it->is_number_unsigned()) return SettingValue{it->get<uint32_t>()};
    if (it->is_string()) return SettingValue{it->get<std::string>()};
    return Errorf("proxy settings: {} is neither a number nor a text", name);
  }
  Result<void> Close() override {
    if (closed_) return Error::New("proxy settings: key already closed");
    closed_ = true;
    return {};
  }

 private:
  // null removes the value.
  Result<void> Set(const std::string& name, nlohmann::json value) {
    if (closed_) return Error::New("proxy settings: key already closed");
    auto values = ReadSettingsFile();
    if (value.is_null()) {
      if (!values.contains(name)) return {};
      values.erase(name);
    } else {
      values[name] = std::move(value);
    }
    // Whole-file replace, so a reader never sees half a file.
    const std::string tmp = std::string(kSettingsFile) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << values.dump(2) << '\n';
      out.flush();
      if (!out) return SysError("proxy settings: write " + tmp);
    }
    if (std::rename(tmp.c_str(), kSettingsFile) != 0) {
      return SysError(std::string("proxy settings: replace ") + kSettingsFile);
    }
    return {};
  }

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
  return std::unique_ptr<InternetSettings>(new FileSettings());
}

std::optional<std::string> ProxyPolicy() {
  if (ReadSettingsFile().value("ManagedByPolicy", false)) {
    return std::string("the proxy settings are managed by policy (") + kSettingsFile + ")";
  }
  return std::nullopt;
}

std::filesystem::path StateFolder() {
  return ".";
}

namespace {

// Field 22 of /proc/PID/stat: clock ticks from boot to the start of the process.
std::optional<uint64_t> StartTime(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name in parentheses may hold blanks: count fields after its end.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;
  uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

class FileLock : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

ProcessIdentity CurrentProcess() {
  const auto pid = static_cast<uint32_t>(::getpid());
  return {pid, StartTime(pid).value_or(0)};
}

bool ProcessRuns(const ProcessIdentity& p) {
  const auto start = StartTime(p.pid);
  if (!start) return false;
  // A zombie has finished: its state letter follows the command name.
  std::ifstream in("/proc/" + std::to_string(p.pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto end = stat.rfind(')');
  if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z') return false;
  return *start == p.startTime;
}

Result<std::variant<std::unique_ptr<InstanceLock>, OtherInstance>> LockInstance() {
  const int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysError(std::string("instance lock: open ") + kLockFile);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      const auto err = SysError(std::string("instance lock: write ") + kLockFile);
      ::close(fd);
      return err;
    }
    return std::unique_ptr<InstanceLock>(new FileLock(fd));
  }
  const int lockErr = errno;
  if (lockErr != EWOULDBLOCK) {
    const auto err = SysError(std::string("instance lock: lock ") + kLockFile);
    ::close(fd);
    return err;
  }
  // The holder writes its pid right after taking the lock: give it a moment.
  OtherInstance other;
  for (int i = 0; i < 50 && other.pid == 0; ++i) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) other.pid = static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
    if (other.pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return other;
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

void HoldConsoleIfOwn() {}

}  // namespace ravik::platform
