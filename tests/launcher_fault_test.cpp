// The launcher's one clean-up on every way the process can die of a fault: an exception escaping
// a task, std::terminate, running out of memory, and fatal signals (a stack overflow among them).
// Each case runs a launcher in a forked child whose proxy task meets the fault; the switch and
// the console are recorded in files with plain system calls, which a dying process can still make.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <cstdint>

#include "internal/logger.hpp"
#include "launcher/launcher.hpp"
#include "platform/platform.hpp"
#include "support/process.hpp"

namespace ravik::launcher {
namespace {

void AppendTo(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

class RecordingKey : public platform::InternetSettings {
 public:
  explicit RecordingKey(std::string path) : path_(std::move(path)) {}
  Result<void> SetString(const std::string& name, const std::string& value) override {
    AppendTo(path_, name + "=" + value + "\n");
    values_[name] = value;
    return {};
  }
  Result<void> SetDWord(const std::string& name, uint32_t value) override {
    AppendTo(path_, name + "=" + std::to_string(value) + "\n");
    values_[name] = value;
    return {};
  }
  Result<void> Delete(const std::string& name) override {
    AppendTo(path_, "-" + name + "\n");
    values_.erase(name);
    return {};
  }
  Result<platform::SettingValue> Get(const std::string& name) override {
    auto it = values_.find(name);
    return it == values_.end() ? platform::SettingValue{} : it->second;
  }
  Result<void> Close() override {
    AppendTo(path_, "close\n");
    return {};
  }

 private:
  std::string path_;
  std::map<std::string, platform::SettingValue> values_{{"ProxyEnable", uint32_t{0}}};
};

enum class Fault { exception, terminate, outOfMemory, segv, stackOverflow, bus, fpe, ill, abort };

int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}

void Meet(Fault f) {
  switch (f) {
    case Fault::exception:
      throw std::runtime_error("injected failure");
    case Fault::terminate:
      std::terminate();
    case Fault::outOfMemory: {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      // The sanitizers' allocators report a huge request themselves; take the failing
      // allocation's own route to the handler.
      std::get_new_handler()();
#else
      volatile std::size_t huge = std::size_t{1} << 46;
      void* p = ::operator new(huge);
      ::operator delete(p);
#endif
      break;
    }
    case Fault::segv:
      // Not null itself: the sanitizer would report a null store before the signal comes.
      *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1;
      break;
    case Fault::stackOverflow:
      Recurse(0);
      break;
    case Fault::bus:
      raise(SIGBUS);
      break;
    case Fault::fpe:
      raise(SIGFPE);
      break;
    case Fault::ill:
      raise(SIGILL);
      break;
    case Fault::abort:
      std::abort();
  }
}

// A launcher with the real fatal path whose proxy task meets the fault; never returns.
[[noreturn]] void RunInto(Fault f, const std::string& dir) {
  static platform::StopQueue stop;  // never posted: only the fault ends this run
  Options o;
  o.openSettings = [dir]() -> Result<std::unique_ptr<platform::InternetSettings>> {
    return std::unique_ptr<platform::InternetSettings>(new RecordingKey(dir + "/switch"));
  };
  o.stop = &stop;
  o.execute = [f](const std::vector<std::string>& args) -> Result<void> {
    if (args[0] == "l4-http-proxy") Meet(f);
    return {};
  };
  o.configLoaded = [] { return true; };
  o.proxyArgs = {"l4-http-proxy"};
  o.probePause = std::chrono::hours(1);
  o.print = [dir](std::string_view s) { AppendTo(dir + "/console", s); };
  o.fatal = [](const Error& e) { log::Fatalf("{}", e.message()); };
  o.installExitHook = true;
  static Launcher launcher(std::move(o));
  (void)launcher.Run();
  std::_Exit(0);
}

TEST(LauncherFaultDeathTest, EveryFatalEndRunsTheCleanUpOnce) {
  struct Case {
    std::string name;
    Fault fault;
    std::function<bool(int)> died;
    std::string stderrPattern;
  };
  const std::vector<Case> cases = {
      {"exception escaping a task", Fault::exception, ::testing::ExitedWithCode(1),
       "unexpected exception: injected failure"},
      {"std::terminate", Fault::terminate, ::testing::KilledBySignal(SIGABRT), ""},
      {"out of memory", Fault::outOfMemory, ::testing::ExitedWithCode(1), "out of memory"},
      {"null pointer write", Fault::segv, ::testing::KilledBySignal(SIGSEGV), ""},
      {"stack overflow", Fault::stackOverflow, ::testing::KilledBySignal(SIGSEGV), ""},
      {"SIGBUS", Fault::bus, ::testing::KilledBySignal(SIGBUS), ""},
      {"SIGFPE", Fault::fpe, ::testing::KilledBySignal(SIGFPE), ""},
      {"SIGILL", Fault::ill, ::testing::KilledBySignal(SIGILL), ""},
      {"abort", Fault::abort, ::testing::KilledBySignal(SIGABRT), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.path().string();
    EXPECT_EXIT(RunInto(c.fault, path), c.died, c.stderrPattern);
    EXPECT_EQ(testing::ReadFile(path + "/switch"),
              std::string("ProxyServer=127.0.0.1:28000\nProxyOverride=") + kProxyOverride +
                  "\nAutoDetect=0\nProxyEnable=1\nProxyEnable=0\n-AutoDetect\n-ProxyOverride\n"
                  "-ProxyServer\nclose\n");
    EXPECT_EQ(testing::ReadFile(path + "/console"),
              kSeparator + std::string("\n= 正在启动...\n") + kSeparator + "\nclean up\n");
  }
}

}  // namespace
}  // namespace ravik::launcher
