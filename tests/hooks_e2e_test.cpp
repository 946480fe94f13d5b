// Connection hooks of the real `ravik-cli l4-http-proxy` process, tunnelling through the
// in-process testbed: the variables a hook sees for a CONNECT to a locally resolved name, and a
// failing hook that leaves the tunnel alone.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/eventually.hpp"
#include "support/http_fixtures.hpp"
#include "support/process.hpp"
#include "testbed/components.hpp"

namespace ravik {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::FreePort;
using testing::OriginServer;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The hook lines of one label in the proxy's log, in order, without the stamp.
std::vector<std::string> HookLines(const std::string& log, const std::string& label) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(label);
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// A testbed with its endpoint and registration API, and a device registered against it.
class HooksEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    tb.opts.dir = dir.path();
    ASSERT_TRUE(testbed::InitPKI(tb));
    ASSERT_TRUE(testbed::StartTunnelEndpoint(bed.io, tb));
    ASSERT_TRUE(testbed::StartRegistrationAPI(bed.io, tb));
    ASSERT_TRUE(testbed::WriteProviderFile(tb));
    auto reg =
        testing::Run({RAVIK_CLI_PATH, "--provider", provider, "register", "--config", cfgPath},
                     {.cwd = dir.path().string()});
    ASSERT_EQ(reg.status, 0) << reg.out << reg.err;
    ASSERT_TRUE(config::LoadConfig(cfgPath));
    cfg = config::AppConfig;
  }
  // An executable shell script in the test's folder.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    testing::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  testing::TempDir dir;
  testbed::Testbed tb;
  testing::IoThread bed, origins;
  const std::string provider = dir / "provider.json", cfgPath = dir / "config.json";
  config::Config cfg;
};

TEST_F(HooksEndToEnd, HooksSeeTheResolvedTargetAndNeverDisturbTheTunnel) {
  const std::string up = dir / "up.sh", down = dir / "down.sh";
  testing::WriteFile(up, "#!/bin/sh\nenv | grep '^RAVIK_' | sort\n");
  testing::WriteFile(down, "#!/bin/sh\necho \"$RAVIK_EVENT $RAVIK_TARGET\"\nexit 3\n");
  ::chmod(up.c_str(), 0755);
  ::chmod(down.c_str(), 0755);

  OriginServer origin(origins.io, [](const OriginServer::Request&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const uint16_t port = FreePort();
  Child proxy(
      {RAVIK_CLI_PATH, "--provider", provider, "l4-http-proxy", "--config", cfgPath, "--bind",
       "127.0.0.1", "--port", std::to_string(port), "--connect-port", std::to_string(tb.quicPort),
       "--system-dns", "--on-connect", up, "--on-disconnect", down},
      Child::Options{.cwd = dir.path().string()});
  ASSERT_TRUE(proxy.WaitFor("listening on 127.0.0.1:" + std::to_string(port), 2)) << proxy.Err();

  // curl tunnels even plain http with -p; "localhost" is resolved by the proxy's OS resolver.
  testing::RunResult r{};
  for (int i = 0; i < 50; ++i) {
    r = testing::Run({"/usr/bin/curl", "-sS", "--max-time", "60", "--noproxy", "", "-p", "-x",
                      "http://127.0.0.1:" + std::to_string(port),
                      "http://localhost:" + std::to_string(origin.port) + "/"},
                     {}, 90s);
    if (r.status != 7) break;  // 7: the listener is not up yet
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(r.status, 0) << r.err << proxy.Err();
  EXPECT_EQ(r.out, "ok");

  const std::string target = "127.0.0.1:" + std::to_string(origin.port);
  ASSERT_TRUE(proxy.WaitFor("exited with error: exit status 3", 2, 30s)) << proxy.Err();
  ASSERT_TRUE(proxy.WaitFor("hook[connect] stdout: RAVIK_TARGET=", 2, 30s)) << proxy.Err();
  const std::string log = proxy.Err();
  EXPECT_THAT(HookLines(log, "hook[connect]"),
              ::testing::ElementsAre("hook[connect] stdout: RAVIK_EVENT=connect",
                                     "hook[connect] stdout: RAVIK_IPV4=" + cfg.IPv4,
                                     "hook[connect] stdout: RAVIK_IPV6=" + cfg.IPv6,
                                     "hook[connect] stdout: RAVIK_MODE=l4-http-proxy",
                                     "hook[connect] stdout: RAVIK_TARGET=" + target));
  EXPECT_THAT(HookLines(log, "hook[disconnect]"),
              ::testing::ElementsAre(
                  "hook[disconnect] stdout: disconnect " + target,
                  "hook[disconnect]: \"" + down + "\" exited with error: exit status 3"));
  proxy.Signal(SIGTERM);
  proxy.Wait(30s);
}

// Many tunnels with a slow hook in a proxy with few descriptors: the hook runs in flight are
// bounded and their descriptors kept free of client connections, so every connect and
// disconnect hook runs and none fails for want of a descriptor.
TEST_F(HooksEndToEnd, EveryHookRunsUnderALowDescriptorLimit) {
  const auto hook = Script("slow.sh", "echo \"$RAVIK_EVENT\"\nsleep 2\n");
  OriginServer origin(origins.io, [](const OriginServer::Request&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const uint16_t port = FreePort();
  // 256 descriptors: room for 48 client connections beside 32 hook runs.
  Child proxy({"/bin/sh",
               "-c",
               "ulimit -n 256 && exec \"$0\" \"$@\"",
               RAVIK_CLI_PATH,
               "--provider",
               provider,
               "l4-http-proxy",
               "--config",
               cfgPath,
               "--bind",
               "127.0.0.1",
               "--port",
               std::to_string(port),
               "--connect-port",
               std::to_string(tb.quicPort),
               "--system-dns",
               "--on-connect",
               hook,
               "--on-disconnect",
               hook},
              Child::Options{.cwd = dir.path().string()});
  ASSERT_TRUE(proxy.WaitFor("listening on 127.0.0.1:" + std::to_string(port), 2)) << proxy.Err();

  // Three rounds of 40 tunnels, each opened and closed within the hook's 2 s: 240 runs at once
  // without a bound.
  constexpr int kTunnels = 40, kRounds = 3;
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(origin.port) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port) +
                              "\r\n\r\n";
  auto open = [&] {
    for (int attempt = 0;; ++attempt) {
      try {
        return std::make_unique<testing::Client>(port);
      } catch (const std::exception&) {
        if (attempt == 50) throw;
        std::this_thread::sleep_for(100ms);  // the listener is not up yet
      }
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<testing::Client>> tunnels;
    while (tunnels.size() < kTunnels) tunnels.push_back(open());
    for (auto& t : tunnels) t->Send(connect);
    for (auto& t : tunnels) {
      // A head alone: the answer to CONNECT has no body.
      ASSERT_EQ(t->ReadResponse(true).rfind("HTTP/1.1 200 ", 0), 0u) << proxy.Err();
    }
  }

  auto count = [&](const std::string& text) {
    const std::string log = proxy.Err();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  constexpr size_t kRuns = kTunnels * kRounds;
  testing::Eventually(
      [&] {
        return count("hook[disconnect] stdout: disconnect") >= kRuns || count("failed to") > 0;
      },
      120s, 100ms);
  EXPECT_EQ(count("hook[connect] stdout: connect"), kRuns) << proxy.Err();
  EXPECT_EQ(count("hook[disconnect] stdout: disconnect"), kRuns) << proxy.Err();
  EXPECT_EQ(count("failed to"), 0u) << proxy.Err();
  proxy.Signal(SIGTERM);
  proxy.Wait(30s);
}

}  // namespace
}  // namespace ravik
