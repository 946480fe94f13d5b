// The real ravik-local process against the real ravik-testbed process. ravik-local is built
// against the testbed's fixed ports (28000, 28443-28445), so these tests hold the
// "ravik_fixed_ports" lock (suite names containing FixedPorts, see tests/CMakeLists.txt).
#ifdef RAVIK_LOCAL_PATH

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "internal/c_handles.hpp"
#include "launcher/launcher.hpp"
#include "support/process.hpp"

namespace ravik::launcher {
namespace {

using testing::Child;
using namespace std::chrono_literals;

// Banners that ravik-local prints on stdout between separator lines. The tests look them up by
// exact text, newlines included.
const std::string kSep = "=====================================";
const std::string kRegisterBanner = kSep + "\n= 正在注册...\n" + kSep + "\n";
const std::string kStartBanner = kSep + "\n= 正在启动...\n" + kSep + "\n";
const std::string kSuccessBanner = kSep + "\n= 启动成功\n" + kSep + "\n";
const std::string kVersionLines = "ravik version: ";

// Runs the testbed on the fixed ports that ravik-local uses, optionally with a --fault word. A
// testbed that never reports ready fails the test through EXPECT, but the child is still returned.
std::unique_ptr<Child> StartTestbed(const std::string& fault = "") {
  std::vector<std::string> argv{
      RAVIK_TESTBED_PATH, "--dir", RAVIK_TESTBED_DIR, "--api-port", "28443",
      "--quic-port",      "28444", "--trace-port",    "28445"};
  if (!fault.empty()) {
    argv.push_back("--fault");
    argv.push_back(fault);
  }
  std::filesystem::create_directories(RAVIK_TESTBED_DIR);
  auto tb = std::make_unique<Child>(argv);
  EXPECT_TRUE(tb->WaitFor("testbed ready", 1, 60s)) << tb->Err();
  return tb;
}

// SIGINT lets the process end on its own terms. The wait is capped at 30s.
void Stop(Child& c) {
  c.Signal(SIGINT);
  c.Wait(30s);
}

// The search restarts one byte past each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// With exceptions off, a malformed file parses to a discarded value instead of throwing, and that
// value equals no object.
nlohmann::json Settings(const testing::TempDir& dir) {
  return nlohmann::json::parse(testing::ReadFile(dir / "proxy-settings.json"), nullptr, false);
}

// curl treats a return value other than s*n as an error and aborts the transfer.
size_t Collect(char* p, size_t s, size_t n, void* body) {
  static_cast<std::string*>(body)->append(p, s * n);
  return s * n;
}

// GET through the launcher's proxy with real verification against the testbed CA.
long FetchThroughProxy(const std::string& url, std::string* body) {
  internal::CurlEasy c(curl_easy_init());
  const std::string ca = std::string(RAVIK_TESTBED_DIR) + "/ca.pem";
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROXY, "http://127.0.0.1:28000");
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "");
  curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, body);
  long code = 0;
  const CURLcode rc = curl_easy_perform(c.get());
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// A fresh profile holds none of the values; the end leaves it as it was.
void ExpectSwitchedOff(const testing::TempDir& dir) {
  EXPECT_EQ(Settings(dir), nlohmann::json::object())
      << testing::ReadFile(dir / "proxy-settings.json");
  EXPECT_FALSE(std::filesystem::exists(dir / "system-proxy-journal.json"));
}

// What a run writes to the stand-in's state.
const nlohmann::json kOurs{{"ProxyServer", "127.0.0.1:28000"},
                           {"ProxyOverride", kProxyOverride},
                           {"AutoDetect", 0},
                           {"ProxyEnable", 1}};
// A user's own proxy, automatic configuration script and detection.
const nlohmann::json kUsers{{"ProxyEnable", 1},
                            {"ProxyServer", "proxy.corp.example:8080"},
                            {"ProxyOverride", "<local>;*.corp.example"},
                            {"AutoConfigURL", "http://wpad.corp.example/proxy.pac"},
                            {"AutoDetect", 1}};

// update overwrites a's keys with b's and adds the keys b alone has.
nlohmann::json Merged(nlohmann::json a, const nlohmann::json& b) {
  a.update(b);
  return a;
}

TEST(LauncherFixedPortsTest, FirstRunRegistersServesAndCleansUpSecondRunSkipsRegistration) {
  auto tb = StartTestbed();
  testing::TempDir dir;
  {
    // Its own command line is ignored: these words change nothing.
    Child run({RAVIK_LOCAL_PATH, "--config", "elsewhere.json", "register"},
              {.cwd = dir.path().string()});
    ASSERT_TRUE(run.WaitFor(kSuccessBanner, 1, 90s)) << run.Out() << run.Err();
    EXPECT_EQ(Settings(dir).value("ProxyEnable", -1), 1);

    std::string body;
    // The trace service on 28445 is reached through the proxy on 28000, and it reports the caller
    // as 127.0.0.1.
    EXPECT_EQ(FetchThroughProxy("https://127.0.0.1:28445/trace", &body), 200);
    EXPECT_NE(body.find("ip=127.0.0.1"), std::string::npos) << body;

    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(30s), 0) << run.Err();
    const std::string out = run.Out();
    const std::string err = run.Err();
    // stdout: version lines, registration banner, start banner, maybe failures, success, clean up.
    const auto version = out.find(kVersionLines);
    const auto reg = out.find(kRegisterBanner);
    const auto start = out.find(kStartBanner);
    const auto ok = out.find(kSuccessBanner);
    ASSERT_NE(version, std::string::npos) << out;
    // The version lines come first, and each later banner must follow the one before it.
    EXPECT_EQ(version, 0u) << out;
    EXPECT_NE(out.find("Commit: "), std::string::npos);
    EXPECT_NE(out.find("Build Date: "), std::string::npos);
    EXPECT_LT(version, reg);
    EXPECT_LT(reg, start);
    EXPECT_LT(start, ok);
    EXPECT_NE(ok, std::string::npos);
    EXPECT_EQ(Count(out, kSuccessBanner), 1u);
    // "clean up\n" is 9 characters, so the output must end with exactly that line.
    EXPECT_EQ(out.substr(out.size() - 9), "clean up\n") << out;
    EXPECT_NE(err.find("Config file not found: "), std::string::npos) << err;
    EXPECT_NE(err.find("You may only use the register command to generate one."),
              std::string::npos);
    EXPECT_NE(err.find("Config saved to config.json"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
    // No elsewhere.json is created: the config goes to config.json whatever the arguments say.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json"));
    ExpectSwitchedOff(dir);
  }
  {
    Child again({RAVIK_LOCAL_PATH}, {.cwd = dir.path().string()});
    ASSERT_TRUE(again.WaitFor(kSuccessBanner, 1, 90s)) << again.Out() << again.Err();
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(30s), 0);
    const std::string out = again.Out();
    EXPECT_EQ(out.find(kRegisterBanner), std::string::npos) << out;
    // The start banner follows the version lines directly.
    const auto dateLine = out.find("Build Date: ");
    ASSERT_NE(dateLine, std::string::npos) << out;
    // Jumps to the line after "Build Date: ", where the start banner must begin.
    EXPECT_EQ(out.compare(out.find('\n', dateLine) + 1, kStartBanner.size(), kStartBanner), 0)
        << out;
    EXPECT_EQ(again.Err().find("Config file not found"), std::string::npos) << again.Err();
    EXPECT_EQ(out.substr(out.size() - 9), "clean up\n");
    ExpectSwitchedOff(dir);
  }
  Stop(*tb);
}

// The stand-in's state after the start and after the end, for the starts a desktop sees.
TEST(LauncherFixedPortsTest, SystemProxyStateAcrossStarts) {
  // What happens in the profile before the run under test: nothing, a run killed while its values
  // were in place, or a second copy started while this run is live.
  enum class Before { nothing, killedRun, liveFirstCopy };
  struct Case {
    std::string name;
    nlohmann::json settings;  // proxy-settings.json before the start (null: no file)
    Before before;
    nlohmann::json changed;  // written over the state while it runs
    nlohmann::json afterStart;
    nlohmann::json afterEnd;
    std::string endLine;  // on stdout after "clean up"
  };
  // In the last case, AutoDetect ends equal to the user's value, so it is treated as already
  // restored. Only ProxyServer and ProxyOverride are left as changed and named on the end line.
  const std::vector<Case> cases{
      {"clean", nullptr, Before::nothing, {}, kOurs, nlohmann::json::object(), ""},
      {"earlier values present", kUsers, Before::nothing, {}, kOurs, kUsers, ""},
      {"a stale journal from a killed run", kUsers, Before::killedRun, {}, kOurs, kUsers, ""},
      {"a live first copy", kUsers, Before::liveFirstCopy, {}, kOurs, kUsers, ""},
      {"values changed by someone else during the run",
       kUsers,
       Before::nothing,
       // AutoDetect back at the user's own value counts as put back already.
       {{"ProxyServer", "other.example:3128"}, {"ProxyOverride", "<local>"}, {"AutoDetect", 1}},
       kOurs,
       Merged(kUsers, {{"ProxyServer", "other.example:3128"}, {"ProxyOverride", "<local>"}}),
       "left as changed by someone else during the run: ProxyOverride, ProxyServer\n"},
  };
  auto tb = StartTestbed();
  // The first case registers, and later cases copy its config.json so that they skip registration.
  std::string config;  // registered by the first case, reused by the others
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (!c.settings.is_null()) testing::WriteFile(dir / "proxy-settings.json", c.settings.dump());
    if (!config.empty()) testing::WriteFile(dir / "config.json", config);
    // A missing or malformed journal reads as an empty object, so value() calls give their
    // defaults.
    const auto journal = [&] {
      auto j = nlohmann::json::parse(testing::ReadFile(dir / "system-proxy-journal.json"), nullptr,
                                     false);
      return j.is_object() ? j : nlohmann::json::object();
    };
    std::string startLine;
    if (c.before == Before::killedRun) {
      Child killed({RAVIK_LOCAL_PATH}, {.cwd = dir.path().string()});
      ASSERT_TRUE(killed.WaitFor(kStartBanner, 1, 60s)) << killed.Out() << killed.Err();
      // SIGKILL allows no cleanup, so our values and a journal naming the dead pid stay on disk
      // for the next run to find.
      killed.Signal(SIGKILL);
      killed.Wait(30s);
      EXPECT_EQ(Settings(dir), kOurs);
      EXPECT_EQ(journal().value("pid", 0), killed.pid());
      startLine = "an earlier run (process " + std::to_string(killed.pid()) +
                  ") ended without switching the system proxy back: its earlier settings are "
                  "restored\n";
    }
    Child run({RAVIK_LOCAL_PATH}, {.cwd = dir.path().string()});
    ASSERT_TRUE(run.WaitFor(kStartBanner, 1, 60s)) << run.Out() << run.Err();
    if (config.empty()) config = testing::ReadFile(dir / "config.json");
    // For cases without a notice, startLine is empty and find returns 0. For the killed run, the
    // restore notice must open stdout.
    EXPECT_EQ(run.Out().find(startLine), 0u) << run.Out();
    const auto j = journal();
    EXPECT_EQ(j.value("pid", 0), run.pid()) << j.dump();
    // The earlier values are on disk as long as ours are in place.
    for (const auto& v : j.value("values", nlohmann::json::array())) {
      const auto name = v.value("name", "");
      EXPECT_EQ(v["earlier"],
                c.settings.is_null() ? nlohmann::json() : c.settings.value(name, nlohmann::json()))
          << name;
    }
    if (c.before == Before::liveFirstCopy) {
      Child second({RAVIK_LOCAL_PATH}, {.cwd = dir.path().string()});
      // A second copy exits with 1, names the live process and leaves that process's journal
      // untouched.
      EXPECT_EQ(second.Wait(30s), 1);
      EXPECT_EQ(second.Out(),
                "Ravik is already running (process " + std::to_string(run.pid()) + ")\n");
      EXPECT_EQ(journal(), j);
    }
    EXPECT_EQ(Settings(dir), c.afterStart);
    if (!c.changed.empty()) {
      // Simulates another program rewriting some values while the run is up.
      testing::WriteFile(dir / "proxy-settings.json", Merged(Settings(dir), c.changed).dump());
    }
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(30s), 0) << run.Err();
    const std::string out = run.Out();
    // Everything after the last "clean up\n" must equal the case's end line, which is empty for
    // most cases.
    EXPECT_EQ(out.substr(out.rfind("clean up\n")), "clean up\n" + c.endLine) << out;
    EXPECT_EQ(Settings(dir), c.afterEnd);
    EXPECT_FALSE(std::filesystem::exists(dir / "system-proxy-journal.json"));
  }
  Stop(*tb);
}

TEST(LauncherFixedPortsTest, BrokenConfigReRegisters) {
  auto tb = StartTestbed();
  testing::TempDir dir;
  // Truncated JSON, which must count as a missing config and lead to a new registration.
  testing::WriteFile(dir / "config.json", "{\"private_key\": ");
  Child run({RAVIK_LOCAL_PATH}, {.cwd = dir.path().string()});
  ASSERT_TRUE(run.WaitFor(kStartBanner, 1, 60s)) << run.Out() << run.Err();
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(30s), 0);
  EXPECT_NE(run.Out().find(kRegisterBanner), std::string::npos) << run.Out();
  EXPECT_NE(run.Err().find("Config file not found: failed to decode config file"),
            std::string::npos)
      << run.Err();
  const auto cfg = nlohmann::json::parse(testing::ReadFile(dir / "config.json"), nullptr, false);
  ASSERT_TRUE(cfg.is_object());
  // The new registration writes a config with a non-empty private_key.
  EXPECT_FALSE(cfg.value("private_key", "").empty());
  ExpectSwitchedOff(dir);
  Stop(*tb);
}

TEST(LauncherFixedPortsTest, FailingRegistrationCleansUpAndExitsWith1) {
  // With this fault the testbed makes registration fail, and the run must exit with 1 before the
  // start banner.
  auto tb = StartTestbed("html");
  testing::TempDir dir;
  Child run({RAVIK_LOCAL_PATH}, {.cwd = dir.path().string()});
  EXPECT_EQ(run.Wait(60s), 1) << run.Out() << run.Err();
  const std::string out = run.Out();
  // Cleanup follows the registration banner directly.
  EXPECT_NE(out.find(kRegisterBanner + "clean up\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 9), "clean up\n");
  EXPECT_EQ(out.find(kStartBanner), std::string::npos);
  EXPECT_NE(run.Err().find("Failed to register: "), std::string::npos) << run.Err();
  ExpectSwitchedOff(dir);
  Stop(*tb);
}

TEST(LauncherFixedPortsTest, TakenProxyPortSwitchesOffAndExitsWith1) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Another program holds the port: the system proxy must not keep pointing at it.
  asio::ip::tcp::acceptor squatter(io, {asio::ip::make_address_v4("127.0.0.1"), 28000});
  auto tb = StartTestbed();
  testing::TempDir dir;
  Child run({RAVIK_LOCAL_PATH}, {.cwd = dir.path().string()});
  EXPECT_EQ(run.Wait(60s), 1) << run.Out() << run.Err();
  const std::string out = run.Out();
  EXPECT_NE(run.Err().find("Failed to start HTTP proxy: listen tcp 127.0.0.1:28000: bind: "),
            std::string::npos)
      << run.Err();
  EXPECT_NE(out.find(kStartBanner +
                     "the local proxy cannot listen on 127.0.0.1:28000: the system proxy is "
                     "switched off\nclean up\n"),
            std::string::npos)
      << out;
  // Cleanup runs once, even though this failure already switched the proxy off.
  EXPECT_EQ(Count(out, "clean up"), 1u);
  EXPECT_EQ(out.find(kSuccessBanner), std::string::npos);
  ExpectSwitchedOff(dir);
  Stop(*tb);
}

}  // namespace
}  // namespace ravik::launcher

#endif  // RAVIK_LOCAL_PATH
