// The launcher driven in-process with a recording proxy switch, a scripted command runner and a
// scripted HTTP proxy for the probe; the probe against real HTTP servers; the Linux stand-in of
// the proxy switch; the testbed's trace target.
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "internal/c_handles.hpp"
#include "launcher/launcher.hpp"
#include "launcher/probe.hpp"
#include "platform/platform.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "testbed/components.hpp"

namespace ravik::launcher {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each banner is a separator line, a line starting with "= ", and the separator again, each ending
// in a newline. The tests compare the console output whole against these, so the separator and
// texts here have to match the launcher's exactly.
const std::string kSep = "=====================================";
const std::string kRegisterBanner = kSep + "\n= 正在注册...\n" + kSep + "\n";
const std::string kStartBanner = kSep + "\n= 正在启动...\n" + kSep + "\n";
const std::string kSuccessBanner = kSep + "\n= 启动成功\n" + kSep + "\n";

// Records every write to the proxy switch ("Name=value", "-Name" for a removal) and keeps the
// values, which start as a fresh profile's; fails the write named in failAt.
struct Switch {
  // Guards ops and values, which the launcher's threads write while the test thread reads. failAt
  // and beforeWrite are read without it, so tests set them before the launcher runs.
  std::mutex mu;
  std::vector<std::string> ops;
  // A fresh profile: ProxyEnable 0 and nothing else. The launcher reads these through Get to
  // decide what to write and what to put back. A test that seeds ProxyEnable 1 sees that value
  // neither written nor restored.
  std::map<std::string, platform::SettingValue> values{{"ProxyEnable", uint32_t{0}}};
  // Names the one step that fails. "open" fails openSettings. A bare name fails SetString of that
  // name. "Name=value" fails only that SetDWord, so "ProxyEnable=1" breaks the switch-on while
  // "ProxyEnable=0" breaks only the put-back.
  std::string failAt;
  // Runs before each set or delete, but not before Get or Close, and outside the lock.
  std::function<void()> beforeWrite;

  // Used only for "close", which records an op without touching values.
  void Add(const std::string& op) {
    std::lock_guard lock(mu);
    ops.push_back(op);
  }
  std::vector<std::string> Ops() {
    std::lock_guard lock(mu);
    return ops;
  }
};

class FakeKey : public platform::InternetSettings {
 public:
  explicit FakeKey(Switch& s) : s_(s) {}
  // A failing write returns before Write, so it never appears in ops. When ProxyServer fails, only
  // "close" is recorded.
  Result<void> SetString(const std::string& name, const std::string& value) override {
    if (s_.failAt == name) return Errorf("failed to set {}", name);
    return Write(name + "=" + value, name, value);
  }
  Result<void> SetDWord(const std::string& name, uint32_t value) override {
    // The match is on the full "Name=value", so one direction of a flag can fail while the other
    // succeeds.
    if (s_.failAt == name + "=" + std::to_string(value)) return Errorf("failed to set {}", name);
    return Write(name + "=" + std::to_string(value), name, value);
  }
  Result<void> Delete(const std::string& name) override {
    // A removal is stored as monostate, which Write turns into an erase. An absent name then reads
    // back through Get's not-found branch.
    return Write("-" + name, name, std::monostate{});
  }
  // For a name that is not present, returns a default-constructed SettingValue rather than an
  // error.
  Result<platform::SettingValue> Get(const std::string& name) override {
    std::lock_guard lock(s_.mu);
    auto it = s_.values.find(name);
    return it == s_.values.end() ? platform::SettingValue{} : it->second;
  }
  // Records only. Writes after it are still accepted here, and every expected op list ends with
  // this entry.
  Result<void> Close() override {
    s_.Add("close");
    return {};
  }

 private:
  // The hook runs before the lock is taken, so it may call Ops or touch files without deadlocking
  // on the non-recursive mutex.
  Result<void> Write(const std::string& op, const std::string& name, platform::SettingValue v) {
    if (s_.beforeWrite) s_.beforeWrite();
    std::lock_guard lock(s_.mu);
    s_.ops.push_back(op);
    if (std::holds_alternative<std::monostate>(v)) {
      s_.values.erase(name);
    } else {
      s_.values[name] = std::move(v);
    }
    return {};
  }

  // The Switch must outlive the key. Harness declares launcher after sw, so the launcher and its
  // keys are destroyed first.
  Switch& s_;
};

// A plain HTTP server on loopback that answers every request with the next scripted reply (the
// last one repeats). Serves as the probe's "proxy" for http:// probe URLs and as a target.
class ScriptedServer {
 public:
  // Binding port 0 lets the system pick a free port, read back through port(). The accept loop and
  // the io thread start here, so the server answers as soon as it is built. replies must hold at
  // least one entry, since the index below clamps to size() - 1.
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context abandons any coroutine still waiting on a read or accept. Joining ensures
  // no handler runs while the members are destroyed.
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Counts every complete request header read, including those left unanswered.
  int requests() const { return requests_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Each accepted connection gets its own Serve coroutine, so several clients are served at once.
  // The loop ends on the first accept error.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(sock)), asio::detached);
    }
  }
  // Reads only up to the blank line that ends the headers. Any request body is left unread.
  asio::awaitable<void> Serve(tcp::socket sock) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, buf.find("\r\n")));
      }
      // async_read_until may read past the delimiter, and n counts only through it. Erasing n
      // bytes keeps the bytes of a following request for the next round.
      buf.erase(0, n);
      // requests_ is numbered across all connections. With replies {403, 200}, the first request
      // gets 403, the second 200, and every later one 200 again.
      const int i = requests_++;
      const std::string& reply = replies_[std::min<size_t>(i, replies_.size() - 1)];
      // An empty reply leaves the connection open and silent, so the client runs into its own
      // timeout.
      if (reply.empty()) continue;  // never answer
      co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      // Returning ends the coroutine and destroys the socket, closing the connection as the reply
      // announced. A client reading a longer body then sees it cut short.
      if (reply.find("Connection: close") != std::string::npos) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::string> replies_;
  // Atomic because the test thread reads it while the io thread increments it. lines_ is guarded
  // by mu_ instead.
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// The body is the two bytes "ok", matching Content-Length 2. Extra headers must carry their own
// trailing CRLF, as in Reply("302 Found", "Location: ...\r\n").
std::string Reply(const std::string& status, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: 2\r\n" + extra + "\r\nok";
}

// The launcher with everything external replaced.
struct Harness {
  // mu guards out, runs and runThreads, which the launcher's threads and the test thread both
  // touch.
  Switch sw;
  platform::StopQueue stop;
  std::mutex mu;
  std::string out;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::thread::id> runThreads;
  // Answers configLoaded. When false, a run executes "version" and then "register" before the
  // proxy. When true, it executes "version" and then the proxy.
  bool loaded = false;
  std::function<Result<void>(const std::vector<std::string>&)> runner = [](auto&) {
    return Result<void>{};
  };
  // Declared last so it is destroyed before the switch, queue and buffers its callbacks use.
  std::unique_ptr<Launcher> launcher;

  Options MakeOptions(const std::string& proxyURL) {
    Options o;
    // Every open creates a new FakeKey over the same Switch, so all keys the launcher opens record
    // into one list.
    o.openSettings = [this]() -> Result<std::unique_ptr<platform::InternetSettings>> {
      if (sw.failAt == "open") return Error::New("failed to open key");
      return std::unique_ptr<platform::InternetSettings>(new FakeKey(sw));
    };
    o.stop = &stop;
    // The calling thread is recorded so tests can tell that the proxy command runs on a different
    // thread from "version" and "register".
    o.execute = [this](const std::vector<std::string>& args) {
      {
        std::lock_guard lock(mu);
        runs.push_back(args);
        runThreads.push_back(std::this_thread::get_id());
      }
      return runner(args);
    };
    o.configLoaded = [this] { return loaded; };
    o.proxyArgs = ProxyArgs(config::Provider{});
    // The probe host is never resolved. The request goes to proxyURL, which receives the absolute
    // URL, so a ScriptedServer there plays the proxy.
    o.probe.proxyURL = proxyURL;
    o.probe.url = "http://probe.test/trace";
    o.probe.timeout = 2s;
    // A short pause keeps retry loops quick. Tests that must see no probe line raise it to an
    // hour.
    o.probePause = 50ms;
    o.print = [this](std::string_view s) {
      std::lock_guard lock(mu);
      out += s;
    };
    // Stands in for the process-ending fatal path. It cleans up with status 1, then posts a stop
    // so Run returns in-process. The tests expect Run to return 1 when this path did the clean-up.
    o.fatal = [this](const Error& e) {
      Print("fatal: " + e.message() + "\n");
      launcher->CleanUp(1);
      stop.Post(platform::StopKind::Interrupt);
    };
    // False here: no process-wide hook is installed in the test process.
    o.installExitHook = false;
    return o;
  }
  void Print(const std::string& s) {
    std::lock_guard lock(mu);
    out += s;
  }
  std::string Out() {
    std::lock_guard lock(mu);
    return out;
  }
  // Polls the printed text until it contains text or the limit passes.
  bool WaitOut(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return testing::Eventually([&] { return Out().find(text) != std::string::npos; }, limit);
  }
  // Run blocks this thread until a stop is posted. The stopper posts Interrupt once the text
  // appears, and also after a failed wait, so a missing line ends in a failed expectation instead
  // of a hang.
  Result<int> RunUntil(const std::string& text, const std::string& proxyURL) {
    launcher = std::make_unique<Launcher>(MakeOptions(proxyURL));
    std::thread stopper([&] {
      EXPECT_TRUE(WaitOut(text)) << Out();
      stop.Post(platform::StopKind::Interrupt);
    });
    auto r = launcher->Run();
    stopper.join();
    return r;
  }
};

// What a run writes on a fresh profile (ProxyEnable 0, nothing else), and what its end puts back.
const std::vector<std::string> kSwitchedOn{"ProxyServer=127.0.0.1:28000",
                                           std::string("ProxyOverride=") + kProxyOverride,
                                           "AutoDetect=0", "ProxyEnable=1"};
// The put-back reverses the switch-on writes. ProxyEnable, written last, goes back to 0 first.
// Names that were absent before are deleted, then the key is closed.
const std::vector<std::string> kPutBack{"ProxyEnable=0", "-AutoDetect", "-ProxyOverride",
                                        "-ProxyServer", "close"};

// a is taken by value, so the caller's vector is unchanged.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The search restarts one past each hit, so overlaps count: "aa" occurs twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(LauncherTest, ProxyArgsListenOnLoopbackAndCarryTheProvidersPort) {
  config::Provider builtin;
  // With a default provider no --connect-port is added; it appears only when connectPort is set.
  EXPECT_EQ(ProxyArgs(builtin),
            (std::vector<std::string>{"l4-http-proxy", "--port", "28000", "--bind", "127.0.0.1"}));
  config::Provider testbed;
  testbed.connectPort = 28444;
  EXPECT_EQ(ProxyArgs(testbed),
            (std::vector<std::string>{"l4-http-proxy", "--port", "28000", "--bind", "127.0.0.1",
                                      "--connect-port", "28444"}));
  // Pins the length and separator count of the bypass list, so any edit to it shows up here.
  EXPECT_EQ(std::string(kProxyOverride).size(), 182u);
  EXPECT_EQ(Count(kProxyOverride, ";"), 20u);
}

TEST(LauncherTest, SwitchOnFailurePutsBackWhatWasWrittenAndStartsNothing) {
  const std::string server = "ProxyServer=127.0.0.1:28000";
  const std::string bypass = std::string("ProxyOverride=") + kProxyOverride;
  struct Case {
    std::string failAt;
    std::vector<std::string> written;
  };
  // Each case lists what reaches the switch when one step fails. With failAt "ProxyOverride",
  // ProxyServer is written, the failing write is unrecorded, then "-ProxyServer" and "close"
  // follow. With "open" no key exists, so not even "close" is recorded. With "ProxyEnable=1" there
  // is no "ProxyEnable=0", since the flag never changed.
  for (const Case& c : std::vector<Case>{{"open", {}},
                                         {"ProxyServer", {"close"}},
                                         {"ProxyOverride", {server, "-ProxyServer", "close"}},
                                         {"ProxyEnable=1",
                                          {server, bypass, "AutoDetect=0", "-AutoDetect",
                                           "-ProxyOverride", "-ProxyServer", "close"}}}) {
    SCOPED_TRACE(c.failAt);
    Harness h;
    h.sw.failAt = c.failAt;
    h.launcher = std::make_unique<Launcher>(h.MakeOptions("http://127.0.0.1:9"));
    auto r = h.launcher->Run();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("failed to"), std::string::npos);
    EXPECT_EQ(h.sw.Ops(), c.written);
    // Whatever step failed, the values end as the fresh profile began.
    EXPECT_EQ(h.sw.values,
              (std::map<std::string, platform::SettingValue>{{"ProxyEnable", uint32_t{0}}}));
    // The switch-on comes before any command, so its failure runs none and prints nothing.
    EXPECT_TRUE(h.runs.empty());
    EXPECT_EQ(h.Out(), "");
  }
}

TEST(LauncherTest, FirstRunRegistersProbesUntil200AndCleansUp) {
  // The first probe sees 403 and prints one status line. The second sees 200 and prints the
  // success banner.
  ScriptedServer proxy({Reply("403 Forbidden"), Reply("200 OK")});
  Harness h;
  std::thread::id proxyThread;
  std::atomic<bool> proxyRunning{false};
  h.runner = [&](const std::vector<std::string>& args) {
    if (args[0] == "l4-http-proxy") proxyRunning = true;
    return Result<void>{};
  };
  auto r = h.RunUntil(kSuccessBanner, proxy.url());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 0);

  // A success ends the probing: give a wrong launcher time for a few more attempts.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(proxy.requests(), 2);
  EXPECT_EQ(proxy.lines()[0], "GET http://probe.test/trace HTTP/1.1");
  EXPECT_EQ(h.Out(), kRegisterBanner + kStartBanner + "检查链接状态... (403 Forbidden)\n" +
                         kSuccessBanner + "clean up\n");
  ASSERT_EQ(h.runs.size(), 3u);
  EXPECT_EQ(h.runs[0], std::vector<std::string>{"version"});
  EXPECT_EQ(h.runs[1], std::vector<std::string>{"register"});
  EXPECT_EQ(h.runs[2], ProxyArgs(config::Provider{}));
  // "version" and "register" share the Run thread, while the proxy command runs on a thread of its
  // own.
  EXPECT_EQ(h.runThreads[0], h.runThreads[1]);
  EXPECT_NE(h.runThreads[1], h.runThreads[2]);
  EXPECT_TRUE(proxyRunning);
  EXPECT_EQ(h.sw.Ops(), Concat(kSwitchedOn, kPutBack));
}

// A loopback port with nothing listening: every probe through it fails at once.
uint16_t DeadPort() {
  // The acceptor is closed on return, leaving a port on which nothing listens, so connects to it
  // are refused.
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(LauncherTest, LoadedConfigSkipsRegistrationAndUnreachableProxyKeepsFailing) {
  // Every attempt fails with the client's error text.
  const uint16_t dead = DeadPort();
  Harness h;
  h.loaded = true;
  const std::string line = "检查链接状态... (";
  h.launcher =
      std::make_unique<Launcher>(h.MakeOptions("http://127.0.0.1:" + std::to_string(dead)));
  std::thread stopper([&] {
    // Three failed attempts show that probing goes on after a failure. Terminate ends the run with
    // status 0, the same as Interrupt.
    testing::Eventually([&] { return Count(h.Out(), line) >= 3; }, 20s);
    h.stop.Post(platform::StopKind::Terminate);
  });
  auto r = h.launcher->Run();
  stopper.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
  const std::string out = h.Out();
  // rfind at position 0 is a starts-with test: no register banner comes before the start banner.
  EXPECT_EQ(out.rfind(kStartBanner + line, 0), 0u) << out;
  EXPECT_GE(Count(out, line), 3u);
  EXPECT_NE(out.find("Failed to connect to 127.0.0.1 port " + std::to_string(dead)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(kSuccessBanner), std::string::npos);
  // The last nine characters are exactly "clean up\n", so nothing is printed after the clean-up.
  EXPECT_EQ(out.substr(out.size() - 9), "clean up\n");
  EXPECT_EQ(h.runs.size(), 2u);  // version, the proxy
}

// Teardown interrupts the pause before each probe, here an hour: it is not waited out.
TEST(LauncherTest, TeardownInterruptsThePauseBetweenProbes) {
  const uint16_t dead = DeadPort();
  Harness h;
  h.loaded = true;
  h.launcher = std::make_unique<Launcher>([&] {
    auto o = h.MakeOptions("http://127.0.0.1:" + std::to_string(dead));
    o.probePause = std::chrono::hours(1);
    return o;
  }());
  std::thread stopper([&] {
    EXPECT_TRUE(h.WaitOut(kStartBanner)) << h.Out();
    h.stop.Post(platform::StopKind::Terminate);
  });
  auto r = h.launcher->Run();
  stopper.join();
  ASSERT_TRUE(r.has_value());
  // The reset runs on another thread so that a destructor sleeping out the hour fails the timed
  // wait instead of blocking the whole test.
  auto teardown = std::async(std::launch::async, [&] { h.launcher.reset(); });
  EXPECT_EQ(teardown.wait_for(60s), std::future_status::ready) << "teardown waits out the pause";
}

// A failing "register" goes through fatal, which cleans up with status 1. Run then returns that
// status, and a later CleanUp(0) returns false because the clean-up has already run.
TEST(LauncherTest, RunnerErrorTakesTheFatalPathAndCleansUpOnce) {
  Harness h;
  h.runner = [](const std::vector<std::string>& args) -> Result<void> {
    if (args[0] == "register") return Error::New("unknown command \"register\"");
    return {};
  };
  h.launcher = std::make_unique<Launcher>(h.MakeOptions("http://127.0.0.1:9"));
  auto r = h.launcher->Run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);  // the status of the path that cleaned up
  EXPECT_EQ(h.Out(), kRegisterBanner + "fatal: unknown command \"register\"\nclean up\n");
  EXPECT_FALSE(h.launcher->CleanUp(0));
  EXPECT_EQ(h.sw.Ops().back(), "close");
  EXPECT_EQ(Count(h.Out(), "clean up"), 1u);
  // The switch was turned on before "register" ran, and was put back exactly once.
  EXPECT_EQ(h.sw.Ops(), Concat(kSwitchedOn, kPutBack));
}

TEST(LauncherTest, ProxyListenFailureSwitchesOffAndTakesTheFatalPath) {
  Harness h;
  h.loaded = true;
  std::function<void(const Error&)> listenFailed;
  // The runner calls the launcher's hook from inside the proxy command, the way a real bind
  // failure is reported, and then returns normally.
  h.runner = [&](const std::vector<std::string>& args) {
    // What l4-http-proxy does when the port is taken: report, then return normally.
    if (args[0] == "l4-http-proxy")
      listenFailed(Error::New("listen tcp 127.0.0.1:28000: bind: in use"));
    return Result<void>{};
  };
  h.launcher = std::make_unique<Launcher>([&] {
    auto o = h.MakeOptions("http://127.0.0.1:9");
    o.watchListenFailure = [&](std::function<void(const Error&)> hook) { listenFailed = hook; };
    o.probePause = std::chrono::hours(1);  // no probe line among the lines compared
    return o;
  }());
  auto r = h.launcher->Run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(h.Out(), kStartBanner +
                         "the local proxy cannot listen on 127.0.0.1:28000: the system proxy is "
                         "switched off\n"
                         "fatal: listen tcp 127.0.0.1:28000: bind: in use\nclean up\n");
  EXPECT_EQ(h.sw.Ops(), Concat(kSwitchedOn, kPutBack));
  // The hook is taken back with the launcher.
  h.launcher.reset();
  EXPECT_FALSE(listenFailed);
}

TEST(LauncherTest, CleanUpRacesEndWithOneCleanUp) {
  Harness h;
  h.loaded = true;
  std::atomic<bool> release{false};
  h.runner = [&](const std::vector<std::string>& args) {
    while (args[0] == "version" && !release) std::this_thread::sleep_for(1ms);
    return Result<void>{};
  };
  h.launcher = std::make_unique<Launcher>(h.MakeOptions("http://127.0.0.1:9"));
  std::vector<std::thread> racers;
  std::atomic<int> won{0};
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([&] {
      while (h.sw.Ops().size() < kSwitchedOn.size()) std::this_thread::sleep_for(1ms);
      if (h.launcher->CleanUp(1)) ++won;
    });
  }
  // Posted before Run starts, so the run ends as soon as it checks for a stop.
  h.stop.Post(platform::StopKind::Interrupt);
  auto r = h.launcher->Run();
  for (auto& t : racers) t.join();
  release = true;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Count(h.Out(), "clean up"), 1u);
  // The ops are joined with commas so the restore write can be counted. It must appear once
  // however many callers raced.
  EXPECT_EQ(Count(fmt::format("{}", fmt::join(h.sw.Ops(), ",")), "ProxyEnable=0"), 1u);
  // Exactly one clean-up wins. If Run returned 0, its own clean-up won and no racer did. If it
  // returned 1, one racer's status was used, so won is 1.
  EXPECT_EQ(*r == 0 ? won.load() : won.load() - 1, 0);
}

TEST(LauncherTest, CleanUpWriteFailureIsTheProgramsError) {
  Harness h;
  h.loaded = true;
  // Only the put-back of the flag fails. Run returns that write's error instead of a status, and
  // the key is still closed.
  h.sw.failAt = "ProxyEnable=0";
  h.stop.Post(platform::StopKind::Interrupt);
  h.launcher = std::make_unique<Launcher>(h.MakeOptions("http://127.0.0.1:9"));
  auto r = h.launcher->Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to set ProxyEnable");
  EXPECT_EQ(h.sw.Ops().back(), "close");
}

TEST(LauncherTest, SecondCopyTouchesNothingAndEndsWith1) {
  Harness h;
  h.launcher = std::make_unique<Launcher>([&] {
    auto o = h.MakeOptions("http://127.0.0.1:9");
    // Reports another running instance, which answers with its pid.
    o.lockInstance = [] {
      return Result<std::variant<std::unique_ptr<platform::InstanceLock>, platform::OtherInstance>>(
          platform::OtherInstance{4242});
    };
    return o;
  }());
  auto r = h.launcher->Run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(h.Out(), "Ravik is already running (process 4242)\n");
  // A second copy never opens the key and runs no command.
  EXPECT_TRUE(h.sw.Ops().empty());
  EXPECT_TRUE(h.runs.empty());
}

TEST(LauncherTest, ProxyManagedByPolicyIsLeftAloneAndTheProxyStillServes) {
  Harness h;
  h.loaded = true;
  h.launcher = std::make_unique<Launcher>([&] {
    auto o = h.MakeOptions("http://127.0.0.1:9");
    // A policy message makes the launcher leave the switch untouched: not even a key open is
    // recorded. Both commands still run.
    o.policy = [] { return std::optional<std::string>("a policy locks the proxy settings"); };
    o.probePause = std::chrono::hours(1);
    return o;
  }());
  std::thread stopper([&] {
    EXPECT_TRUE(h.WaitOut(kStartBanner));
    // The proxy command has run by the time the banner is out and the thread is started.
    testing::Eventually(
        [&] {
          std::lock_guard lock(h.mu);
          return h.runs.size() == 2;
        },
        20s);
    h.stop.Post(platform::StopKind::Interrupt);
  });
  auto r = h.launcher->Run();
  stopper.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(h.Out(),
            "a policy locks the proxy settings: the system proxy is left as it is; set the "
            "browser's proxy to 127.0.0.1:28000 by hand\n" +
                kStartBanner + "clean up\n");
  EXPECT_TRUE(h.sw.Ops().empty());
  ASSERT_EQ(h.runs.size(), 2u);
  EXPECT_EQ(h.runs[1], ProxyArgs(config::Provider{}));
}

// The journal holds the way back before the first write and goes with the clean-up.
TEST(LauncherTest, JournalIsWrittenBeforeTheSwitchAndRemovedAfterTheEnd) {
  testing::TempDir dir;
  const auto path = dir / "journal.json";
  Harness h;
  h.loaded = true;
  // The profile already has a proxy enabled, so the put-back must restore corp:8080 instead of
  // deleting ProxyServer.
  h.sw.values = {{"ProxyEnable", uint32_t{1}}, {"ProxyServer", std::string("corp:8080")}};
  std::optional<bool> journalAtFirstWrite;
  h.sw.beforeWrite = [&] {
    // Only the first write sets the flag, recording whether the journal existed before the switch
    // was touched.
    if (!journalAtFirstWrite) journalAtFirstWrite = std::filesystem::exists(path);
  };
  h.launcher = std::make_unique<Launcher>([&] {
    auto o = h.MakeOptions("http://127.0.0.1:9");
    o.journal = path;
    o.self = {4242, 77};
    o.probePause = std::chrono::hours(1);
    return o;
  }());
  std::thread stopper([&] {
    EXPECT_TRUE(h.WaitOut(kStartBanner));
    EXPECT_TRUE(std::filesystem::exists(path));
    if (std::filesystem::exists(path)) {
      const auto j = nlohmann::json::parse(testing::ReadFile(path));
      // pid and start_time come from o.self. Each values entry pairs a name with its earlier and
      // written value.
      EXPECT_EQ(j["pid"], 4242);
      EXPECT_EQ(j["start_time"], 77);
      EXPECT_EQ(j["values"][0], (nlohmann::json{{"name", "ProxyServer"},
                                                {"earlier", "corp:8080"},
                                                {"written", "127.0.0.1:28000"}}));
      EXPECT_EQ(j["values"][4],
                (nlohmann::json{{"name", "ProxyEnable"}, {"earlier", 1}, {"written", 1}}));
    }
    h.stop.Post(platform::StopKind::Interrupt);
  });
  auto r = h.launcher->Run();
  stopper.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(journalAtFirstWrite, true);
  EXPECT_FALSE(std::filesystem::exists(path));
  // ProxyEnable was 1 already: neither written nor put back.
  EXPECT_EQ(h.sw.Ops(), (std::vector<std::string>{"ProxyServer=127.0.0.1:28000",
                                                  std::string("ProxyOverride=") + kProxyOverride,
                                                  "AutoDetect=0", "-AutoDetect", "-ProxyOverride",
                                                  "ProxyServer=corp:8080", "close"}));
}

// A journal that cannot be written: nothing is switched.
TEST(LauncherTest, UnwritableJournalSwitchesNothing) {
  testing::TempDir dir;
  Harness h;
  h.launcher = std::make_unique<Launcher>([&] {
    auto o = h.MakeOptions("http://127.0.0.1:9");
    // The parent folder does not exist, so writing the journal fails.
    o.journal = std::filesystem::path(dir / "missing-folder") / "journal.json";
    return o;
  }());
  auto r = h.launcher->Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("system proxy journal"), std::string::npos)
      << r.error().message();
  // The key was opened before the journal write and is closed without any writes.
  EXPECT_EQ(h.sw.Ops(), std::vector<std::string>{"close"});
  EXPECT_TRUE(h.runs.empty());
}

TEST(ProbeTest, StatusTextAndResponseHandling) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    long code;
    std::string status;
  };
  // The status text keeps the reason the server sent. Only a missing reason is filled with the
  // standard phrase for the code.
  const std::vector<Case> cases{
      {"reason as received", {Reply("403 Forbidden")}, 403, "403 Forbidden"},
      {"unusual reason kept", {Reply("299 Quite Fine")}, 299, "299 Quite Fine"},
      {"missing reason gets the standard one", {Reply("503")}, 503, "503 Service Unavailable"},
      {"redirect followed",
       {Reply("302 Found", "Location: http://probe.test/elsewhere\r\n"), Reply("200 OK")},
       200,
       "200 OK"},
      // The body breaks off: the status still counts.
      {"body read failure ignored",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial"},
       200,
       "200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy(c.replies);
    // The probe goes through the scripted server as its proxy, with the timeout as the last field.
    auto r = ProbeOnce({proxy.url(), "http://probe.test/trace", "", 5s});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->status, c.status);
  }
}

TEST(ProbeTest, NoResponseIsAnErrorWithTheClientsText) {
  ScriptedServer silent({""});
  // A silent proxy yields no response, so the probe fails after 300ms with the client's timeout
  // text.
  auto r = ProbeOnce({silent.url(), "http://probe.test/trace", "", 300ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();

  // HTTPS goes through a CONNECT tunnel; a proxy that refuses it is no response.
  ScriptedServer refusing({Reply("403 Forbidden")});
  auto t = ProbeOnce({refusing.url(), "https://probe.test/trace", "", 5s});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(refusing.lines()[0], "CONNECT probe.test:443 HTTP/1.1");
  EXPECT_NE(t.error().message().find("403"), std::string::npos) << t.error().message();
}

// The stand-in keeps the switch in proxy-settings.json in the working folder.
TEST(PlatformTest, LinuxStandInWritesEveryValueAndKeepsThemAcrossOpens) {
  testing::TempDir dir;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto read = [] { return nlohmann::json::parse(testing::ReadFile("proxy-settings.json")); };
  {
    auto key = platform::OpenInternetSettings();
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE((*key)->SetString("ProxyServer", "http://127.0.0.1:28000"));
    EXPECT_EQ(read(), (nlohmann::json{{"ProxyServer", "http://127.0.0.1:28000"}}));
    ASSERT_TRUE((*key)->SetDWord("ProxyEnable", 1));
    EXPECT_EQ(read()["ProxyEnable"], 1);
    ASSERT_TRUE((*key)->Close());
    // After Close, further writes fail.
    EXPECT_FALSE((*key)->SetDWord("ProxyEnable", 0));
  }
  {
    auto key = platform::OpenInternetSettings();
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE((*key)->SetDWord("ProxyEnable", 0));
    // A second open keeps what the first one wrote and only adds the new value.
    EXPECT_EQ(read(),
              (nlohmann::json{{"ProxyServer", "http://127.0.0.1:28000"}, {"ProxyEnable", 0}}));
  }
  std::filesystem::current_path(saved);
}

// The libcurl write callback. Returning s * n tells libcurl every byte was taken; any other count
// ends the transfer with an error.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

TEST(TraceTest, ServesTraceOverHTTPSWithTheTestbedCA) {
  testing::TempDir dir;
  testbed::Testbed tb;
  tb.opts.dir = dir.path();
  ASSERT_TRUE(testbed::InitPKI(tb));
  asio::io_context io;
  ASSERT_TRUE(testbed::StartTraceServer(io, tb));
  ASSERT_NE(tb.tracePort, 0);
  std::thread server([&] { io.run(); });
  // The CA is written to a file because CURLOPT_CAINFO takes a path.
  const std::string ca = dir / "trace-ca.pem";
  testing::WriteFile(ca, tb.caPEM);

  auto get = [&](const std::string& path, std::string* body) {
    internal::CurlEasy c(curl_easy_init());
    const std::string url = "https://127.0.0.1:" + std::to_string(tb.tracePort) + path;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca.c_str());
    // "*" makes curl ignore any proxy set in the environment, so the request reaches the trace
    // server directly.
    curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, body);
    long code = 0;
    EXPECT_EQ(curl_easy_perform(c.get()), CURLE_OK);
    // The code stays 0 if no response was received.
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  };
  std::string body, other;
  EXPECT_EQ(get("/trace", &body), 200);
  EXPECT_NE(body.find("ip=127.0.0.1\n"), std::string::npos) << body;
  // A path other than /trace gets 404.
  EXPECT_EQ(get("/nothing", &other), 404);
  io.stop();
  server.join();
}

}  // namespace
}  // namespace ravik::launcher
