// The attacks on the HTTP proxy side by side, for a bounded time, against the real
// `ravik-cli l4-http-proxy` process under the common descriptor limit of 1024: a crowd of half-sent
// request heads, heads trickled byte by byte, origins with an endless chunk extension and with an
// oversized trailer, and clients with hostile Transfer-Encoding. A normal client must keep
// getting answers throughout, and afterwards the proxy's descriptors and memory must be back
// within a bound.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/ci.hpp"
#include "support/eventually.hpp"
#include "support/http_fixtures.hpp"
#include "support/process.hpp"
#include "support/tcp_server.hpp"
#include "testbed/components.hpp"

namespace ravik {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::IoThread;
using testing::OriginServer;
using testing::TempDir;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Resident memory in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A connection that only sends what it is told and never reads.
std::unique_ptr<tcp::socket> Open(asio::io_context& io, uint16_t port) {
  auto s = std::make_unique<tcp::socket>(io);
  boost::system::error_code ec;
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  return s;
}

// One request on a fresh connection through the proxy, with a bounded wait for the answer.
std::string Fetch(uint16_t port, const std::string& request) {
  try {
    testing::Client c(port);
    timeval tv{20, 0};
    setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    c.Send(request);
    return c.ReadResponse();
  } catch (const std::exception&) {
    return "";
  }
}

TEST(FrontendAttack, AttacksSideBySideLeaveANormalClientServedAndTheProxyBounded) {
  // The test itself holds more than a thousand connections; the proxy gets 1024.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 4096)
    RAVIK_SKIP_OUTSIDE_CI() << "needs 4096 descriptors, the hard limit is " << rl.rlim_max;
  const rlimit saved = rl;

  TempDir dir;
  testbed::Testbed tb;
  IoThread bed, origins;
  tb.opts.dir = dir.path();
  ASSERT_TRUE(testbed::InitPKI(tb));
  ASSERT_TRUE(testbed::StartTunnelEndpoint(bed.io, tb));
  ASSERT_TRUE(testbed::StartRegistrationAPI(bed.io, tb));
  ASSERT_TRUE(testbed::WriteProviderFile(tb));
  const std::string provider = dir / "provider.json", config = dir / "config.json";
  auto reg = testing::Run({RAVIK_CLI_PATH, "--provider", provider, "register", "--config", config},
                          {.cwd = dir.path().string()});
  ASSERT_EQ(reg.status, 0) << reg.out << reg.err;

  const std::string longLine(1 << 20, 'a');
  const std::string longField(70000, 'b');
  OriginServer origin(origins.io, [&](const OriginServer::Request& r) -> std::string {
    const std::string t(r.msg.target());
    if (t == "/endless-extension")
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + longLine + longLine;
    if (t == "/long-trailer")
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\nX-T: " +
             longField + "\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port);

  const uint16_t port = testing::FreePort();
  rl.rlim_cur = 1024;  // inherited by the proxy process
  setrlimit(RLIMIT_NOFILE, &rl);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory in quarantine (256 MiB by default); that is no growth of
  // the proxy's own. Inherited too.
  const char* asanWas = std::getenv("ASAN_OPTIONS");
  const std::string asanKept = asanWas ? asanWas : "";
  setenv("ASAN_OPTIONS", (asanKept + ":quarantine_size_mb=8").c_str(), 1);
#endif
  Child proxy({RAVIK_CLI_PATH, "--provider", provider, "l4-http-proxy", "--config", config,
               "--bind", "127.0.0.1", "--port", std::to_string(port), "--connect-port",
               std::to_string(tb.quicPort), "--system-dns"},
              {.cwd = dir.path().string()});
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
#if defined(__SANITIZE_ADDRESS__)
  setenv("ASAN_OPTIONS", asanKept.c_str(), 1);
#endif
  ASSERT_TRUE(proxy.WaitFor("L4 HTTP proxy listening on 127.0.0.1:", 2)) << proxy.Err();
  ASSERT_TRUE(testing::Eventually([&] { return testing::AcceptsConnections(port); }, 30s))
      << "proxy does not accept: " << proxy.Err();
  const std::string normalRequest = "GET " + base + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string first;
  testing::Eventually([&] { return !(first = Fetch(port, normalRequest)).empty(); }, 30s);
  ASSERT_TRUE(first.ends_with("\r\n\r\nok")) << first << proxy.Err();
  const std::string limits = testing::ReadFile("/proc/" + std::to_string(proxy.pid()) + "/limits");
  ASSERT_NE(limits.find("Max open files            1024 "), std::string::npos) << limits;
  const size_t fdsBefore = OpenDescriptors(proxy.pid());
  const long rssBefore = ResidentKiB(proxy.pid());

  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  // 1100 half-sent heads, reopened as the proxy closes them.
  attackers.emplace_back([&] {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> crowd(1100);
    while (!stop) {
      for (auto& s : crowd) {
        if (stop) break;
        char b;
        boost::system::error_code ec;
        if (s) {
          s->non_blocking(true);
          s->read_some(asio::buffer(&b, 1), ec);
          if (ec == asio::error::would_block) continue;  // still held open by the proxy
        }
        s = Open(io, port);
        if (s) asio::write(*s, asio::buffer(std::string("GET " + base + "/ HTTP/1.1\r\nHost")), ec);
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  // Heads trickled a byte at a time.
  attackers.emplace_back([&] {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> slow;
    for (int i = 0; i < 50; ++i) slow.push_back(Open(io, port));
    for (size_t k = 0; !stop; ++k) {
      for (auto& s : slow) {
        boost::system::error_code ec;
        if (s)
          asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\nX: y").substr(k % 20, 1)),
                      ec);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // Hostile origins and hostile Transfer-Encoding from clients, over and over.
  std::atomic<int> hostileAnswered{0};
  attackers.emplace_back([&] {
    const std::vector<std::string> requests = {
        "GET " + base + "/endless-extension HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET " + base + "/long-trailer HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST " + base + "/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\n",
        "POST " + base + "/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\n",
    };
    for (size_t k = 0; !stop; ++k) {
      if (Fetch(port, requests[k % requests.size()]).starts_with("HTTP/1.1 ")) ++hostileAnswered;
    }
  });

  // The normal client, meanwhile.
  std::this_thread::sleep_for(1s);
  int served = 0;
  const int tries = 10;
  for (int i = 0; i < tries; ++i) {
    served += Fetch(port, normalRequest).ends_with("\r\n\r\nok");
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LE(OpenDescriptors(proxy.pid()), 1024u);
  stop = true;
  for (auto& t : attackers) t.join();
  EXPECT_EQ(served, tries);
  EXPECT_GT(hostileAnswered, 0);

  // The attack is over: descriptors come back, memory stays within a bound.
  size_t fdsAfter = 0;
  testing::Eventually([&] { return (fdsAfter = OpenDescriptors(proxy.pid())) <= fdsBefore + 8; },
                      30s, 100ms);
  EXPECT_LE(fdsAfter, fdsBefore + 8);
  const long rssAfter = ResidentKiB(proxy.pid());
  EXPECT_LT(rssAfter - rssBefore, 96 * 1024)
      << rssBefore << " KiB before, " << rssAfter << " after";
  EXPECT_TRUE(Fetch(port, normalRequest).ends_with("\r\n\r\nok"));

  proxy.Signal(SIGTERM);
  proxy.Wait(30s);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace ravik
