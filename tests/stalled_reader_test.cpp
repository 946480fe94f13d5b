// Tunnels whose local client stops reading, through the real `ravik-cli l4-http-proxy` process and
// the testbed's tunnel endpoint: what they hold must never stop the other tunnels on the shared
// QUIC connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>

#include "api/quic/tls_config.hpp"
#include "api/streamproxy/l4_proxy.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "internal/c_handles.hpp"
#include "internal/client_cert.hpp"
#include "support/http_fixtures.hpp"
#include "support/interop_peer.hpp"
#include "support/process.hpp"
#include "testbed/components.hpp"
#include "testbed/udp_relay.hpp"

namespace ravik {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The proxy's windows: 10,000,000 bytes for the connection, 1,000,000 per stream.
constexpr uint64_t kStreamWindow = 1000000;
constexpr uint64_t kConnectionWindow = 10000000;
// More readers that stop than the connection window holds stream windows.
constexpr int kStalled = 15;
static_assert(kStalled * kStreamWindow > kConnectionWindow);

// The proxy process's resident memory in KiB.
uint64_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A TCP target on its own thread: every accepted connection runs `session`.
class Target {
 public:
  using Session = std::function<asio::awaitable<void>(tcp::socket)>;
  explicit Target(Session s) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(std::move(s)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Target() {
    io_.stop();
    thread_.join();
  }
  std::string target() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> accept(Session s) {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, s(std::move(sock)), asio::detached);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

asio::awaitable<void> Echo(tcp::socket s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), nothrow);
    if (wec) co_return;
  }
}

// Sends to a connection for as long as it takes bytes, adding them to `sent`.
Target::Session Flood(std::shared_ptr<std::atomic<uint64_t>> sent) {
  return [sent](tcp::socket s) -> asio::awaitable<void> {
    const std::vector<char> chunk(64 * 1024, 'f');
    for (;;) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), nothrow);
      *sent += n;
      if (ec) co_return;
    }
  };
}

// Sends size bytes, then ends the connection.
Target::Session Source(size_t size) {
  return [size](tcp::socket s) -> asio::awaitable<void> {
    const std::vector<char> chunk(64 * 1024, 's');
    for (size_t sent = 0; sent < size;) {
      auto [ec, n] = co_await asio::async_write(
          s, asio::buffer(chunk.data(), std::min(chunk.size(), size - sent)), nothrow);
      if (ec) co_return;
      sent += n;
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
  };
}

// Local clients of the proxy, driven from the test thread; every wait is bounded, so a tunnel that
// froze fails the test instead of hanging it.
class Clients {
 public:
  // Opens a CONNECT tunnel and reads the proxy's answer; rcvbuf > 0 keeps the client's socket
  // buffer small, so a client that stops reading stops the tunnel soon.
  std::unique_ptr<tcp::socket> Open(uint16_t proxyPort, const std::string& target,
                                    std::string& answer, int rcvbuf = 0) {
    auto s = std::make_unique<tcp::socket>(io_, tcp::v4());
    if (rcvbuf > 0) s->set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    s->connect({asio::ip::make_address("127.0.0.1"), proxyPort});
    const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    asio::write(*s, asio::buffer(req));
    answer = Exchange(*s, "", kEstablished.size());
    return s;
  }
  // Writes text, then reads n bytes; what arrived before the wait ended.
  std::string Exchange(tcp::socket& s, const std::string& text, size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          if (!text.empty()) co_await asio::async_write(s, asio::buffer(text), nothrow);
          auto [ec, m] = co_await asio::async_read(s, asio::buffer(got), nothrow);
          have = m;
          done = true;
        },
        asio::detached);
    io_.restart();
    io_.run_for(kWait);
    if (!done) {
      s.cancel();
      io_.restart();
      io_.run();
    }
    got.resize(have);
    return got;
  }
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  // Far above what a tunnel on loopback needs; a frozen tunnel never answers.
  static constexpr auto kWait = 30s;

 private:
  asio::io_context io_;
};

TEST(StalledReaders, ReadersThatStopNeverFreezeTheOtherTunnels) {
  testing::TempDir dir;
  testbed::Testbed tb;
  tb.opts.dir = dir.path();
  ASSERT_TRUE(testbed::InitPKI(tb));
  testing::KeyFiles device(dir, "device");
  tb.Enroll(device.spki);
  testing::IoThread bed;
  ASSERT_TRUE(testbed::StartTunnelEndpoint(bed.io, tb));
  testing::ProxyFiles files(dir, device, tb.endpointPubKeyPEM);
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  Target flood(Flood(sent));
  Target echo(Echo);
  testing::ProxyProcess proxy(dir, files, tb.quicPort);
  const pid_t pid = proxy.child().pid();

  Clients clients;
  std::string answer;
  auto early = clients.Open(proxy.port, echo.target(), answer);
  ASSERT_EQ(answer, Clients::kEstablished);
  ASSERT_EQ(clients.Exchange(*early, "before", 6), "before");
  const uint64_t idleKiB = ResidentKiB(pid);

  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(clients.Open(proxy.port, flood.target(), answer, 4096));
    ASSERT_EQ(answer, Clients::kEstablished)
        << "tunnel " << i << " got no answer, " << i << " stalled before it";
  }
  // Until the flood stops moving: every tunnel is full, or the connection froze.
  uint64_t last = 0;
  for (int quiet = 0, round = 0; quiet < 4 && round < 240; ++round) {
    std::this_thread::sleep_for(500ms);
    const uint64_t now = *sent;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  const uint64_t stalledKiB = ResidentKiB(pid);

  EXPECT_EQ(clients.Exchange(*early, "after the stalls", 16), "after the stalls")
      << "a tunnel opened before the stalled readers froze";
  auto fresh = clients.Open(proxy.port, echo.target(), answer);
  EXPECT_EQ(answer, Clients::kEstablished) << "a new tunnel got no answer";
  if (answer == Clients::kEstablished) EXPECT_EQ(clients.Exchange(*fresh, "new", 3), "new");

  std::cout << "[ measured ] proxy resident memory: " << idleKiB / 1024 << " MiB idle, "
            << stalledKiB / 1024 << " MiB with " << kStalled << " stalled tunnels ("
            << last / (1024 * 1024) << " MiB taken by the target)\n";
  ::testing::Test::RecordProperty("idle_rss_kib", std::to_string(idleKiB));
  ::testing::Test::RecordProperty("stalled_rss_kib", std::to_string(stalledKiB));
}

// With --max-window the windows grow, but only with a reader that keeps up: once a reader
// stops, its stream's credit stays where it was while the target keeps sending (credit that came
// back on arrival would follow the target), so what the tunnel holds is bounded by the window it
// had then. Until the kernel's socket buffers between proxy and client are full, even a stalled
// client takes bytes as fast as they come, so its window may grow a little first. Seen from the Go
// endpoint, which records the largest credit the proxy announced on each stream, through a
// delayed path (on loopback the round trip is too short for ngtcp2 to see a reader keeping up).
TEST(StalledReaders, WithGrowingWindowsAStalledReadersCreditStops) {
  constexpr size_t kRead = 32 << 20;
  testing::TempDir dir;
  testing::KeyFiles device(dir, "device"), endpointKey(dir, "endpoint");
  testing::InteropEndpoint ep({.keyPath = endpointKey.keyPath, .enrolledPath = device.pubPath});
  auto relay = testbed::UdpRelay::Start(
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), ep.quicPort));
  relay->SetBoth({.delay = 10ms});
  testing::ProxyFiles files(dir, device, endpointKey.pubPEM);
  testing::ProxyProcess proxy(dir, files, relay->port(), {"--max-window", "16MiB"});
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  Target flood(Flood(sent));
  Target source(Source(kRead));

  Clients clients;
  std::string answer;
  auto stalled = clients.Open(proxy.port, flood.target(), answer, 4096);
  ASSERT_EQ(answer, Clients::kEstablished);
  auto reader = clients.Open(proxy.port, source.target(), answer);
  ASSERT_EQ(answer, Clients::kEstablished);
  EXPECT_EQ(clients.Exchange(*reader, "", kRead).size(), kRead);
  uint64_t last = 0;
  for (int quiet = 0, round = 0; quiet < 4 && round < 240; ++round) {
    std::this_thread::sleep_for(500ms);
    const uint64_t now = *sent;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }

  // Client streams 0 (stalled) and 4, in the order opened. Credit is an offset: what was taken
  // plus the window.
  auto credit = [&ep](const char* sid) -> uint64_t {
    const auto records = ep.Records();
    const auto& c = records.at("max_stream_data");
    return c.contains(sid) ? c[sid].get<uint64_t>() : 0;
  };
  const uint64_t stalledAt = credit("0");
  EXPECT_GT(credit("4"), kRead + 2 * kStreamWindow) << "the window of the reader that kept up grew";
  EXPECT_LT(stalledAt, kRead) << "the stalled reader's credit ran far beyond what it could take";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(credit("0"), stalledAt) << "credit for a stalled reader while the target still sends";
  std::cout << "[ measured ] stalled tunnel's credit " << stalledAt << " bytes, the target wrote "
            << last << "\n";
}

// A reader that keeps up gives credit back every eighth of its fixed window: ngtcp2 by itself
// waits for half of it, which leaves the endpoint idle for much of each round trip on a long
// path. Counted by the Go endpoint, on loopback.
TEST(StalledReaders, CreditGoesBackEveryEighthOfTheWindow) {
  constexpr size_t kRead = 16 << 20;
  testing::TempDir dir;
  testing::KeyFiles device(dir, "device"), endpointKey(dir, "endpoint");
  testing::InteropEndpoint ep({.keyPath = endpointKey.keyPath, .enrolledPath = device.pubPath});
  testing::ProxyFiles files(dir, device, endpointKey.pubPEM);
  testing::ProxyProcess proxy(dir, files, ep.quicPort);
  Target source(Source(kRead));
  Clients clients;
  std::string answer;
  auto reader = clients.Open(proxy.port, source.target(), answer);
  ASSERT_EQ(answer, Clients::kEstablished);
  EXPECT_EQ(clients.Exchange(*reader, "", kRead).size(), kRead);

  const auto records = ep.Records();
  const auto& frames = records.at("max_stream_data_frames");
  ASSERT_TRUE(frames.contains("0")) << records.dump();
  // At most a window ahead of what was read, and an update at least every quarter of it (every
  // eighth plus what one read takes; ngtcp2 alone: every half, 28 updates here).
  EXPECT_LE(records.at("max_stream_data").at("0").get<uint64_t>(), kRead + kStreamWindow + 65536);
  EXPECT_GE(frames["0"].get<uint64_t>(), kRead / (kStreamWindow / 4));
}

// The endpoint frames what it has read from the target, often more than a small stream window:
// such a frame arrives in parts, and each part must reach the reader, whose reading alone gives
// the credit for the next.
TEST(StalledReaders, FramesLargerThanAStreamWindowStillArrive) {
  constexpr size_t kBytes = 4 << 20;
  testing::TempDir dir;
  testbed::Testbed tb;
  tb.opts.dir = dir.path();
  ASSERT_TRUE(testbed::InitPKI(tb));
  testing::KeyFiles device(dir, "device");
  tb.Enroll(device.spki);
  testing::IoThread bed;
  ASSERT_TRUE(testbed::StartTunnelEndpoint(bed.io, tb));
  Target source(Source(kBytes));

  asio::io_context io{1};
  const uint8_t* der = device.privateDER.data();
  internal::PKey key = internal::AdoptPKey(
      d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(device.privateDER.size())));
  auto cert = internal::GenerateCert(key);
  ASSERT_TRUE(cert.has_value());
  api::L4ProxyConfig cfg;
  cfg.TLSConfig =
      api::PrepareTlsConfig(std::move(key), tb.endpointKey, *cert, "masque.testbed.invalid", false);
  cfg.Endpoint = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), tb.quicPort);
  api::QUICConfig quic;
  quic.initialStreamReceiveWindow = quic.maxStreamReceiveWindow = 16 * 1024;
  cfg.QUICConfig = quic;
  auto proxy = api::NewL4Proxy(io.get_executor(), std::move(cfg));
  ASSERT_TRUE(proxy.has_value());

  size_t got = 0;
  std::string error;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await (*proxy)->DialContext(source.target());
        if (!c) {
          error = c.error().message();
        } else {
          std::vector<char> buf(32 * 1024);
          for (;;) {
            auto [ec, n] = co_await (*c)->async_read_some(asio::buffer(buf), nothrow);
            got += n;
            if (ec) break;
          }
          (void)(*c)->Close();
        }
        ended = true;
      },
      asio::detached);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!ended && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  EXPECT_TRUE(ended) << "the download stalled after " << got << " bytes";
  EXPECT_EQ(error, "");
  EXPECT_EQ(got, kBytes);
}

}  // namespace
}  // namespace ravik
