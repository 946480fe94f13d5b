// The stream proxy against the testbed's tunnel endpoint on loopback: real QUIC, real sockets.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "api/quic/tls_config.hpp"
#include "api/streamproxy/l4_http3_client.hpp"
#include "api/streamproxy/l4_proxy.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "internal/async_event.hpp"
#include "internal/c_handles.hpp"
#include "internal/client_cert.hpp"
#include "internal/keys.hpp"
#include "support/event_loop.hpp"
#include "support/interop_peer.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"
#include "support/tcp_server.hpp"
#include "testbed/components.hpp"
#include "testbed/endpoint.hpp"

namespace ravik::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
// Exercises the stream proxy end to end over loopback QUIC, against the testbed tunnel endpoint
// running on its own thread or, in the interop test, a separate Go endpoint. L4ProxyTest keeps the
// order: StartEndpoint (or SilentEndpoint) fills the device key and the endpoint's key and port,
// and only then can Config and Proxy build a proxy on io_. Each test drives its coroutines on io_
// through RunUntilDone, moving bytes with SendAll and ReadAll. It then checks the results and the
// endpoint's stats. Every asynchronous call uses nothrow, so errors come back as the first tuple
// element instead of as exceptions.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using ravik::testing::Echo;
using ravik::testing::RunUntilDone;
using ravik::testing::TcpServer;

internal::PKey PrivateKey(const internal::Bytes& der) {
  // d2i_AutoPrivateKey advances the pointer it is given, so it gets a copy rather than der.data();
  // it detects the key type from the DER and yields null on malformed input.
  const uint8_t* p = der.data();
  return internal::AdoptPKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

internal::PKey PublicKey(const internal::Bytes& spki) {
  // Parses DER SubjectPublicKeyInfo, the form KeyFiles::spki holds, into a key that can be pinned.
  const uint8_t* p = spki.data();
  return internal::AdoptPKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

internal::PKey NewECKey() {
  // A fresh EC key pair, returned as its private half; used as the device key and, in PinTest, as
  // a pin that matches no endpoint.
  auto kp = internal::GenerateEcKeyPair();
  EXPECT_TRUE(kp.has_value());
  return PrivateKey(kp->privateDER);
}

internal::Bytes SPKI(const internal::PKey& k) {
  // DER SubjectPublicKeyInfo of k, the form tb_.Enroll takes.
  return *internal::MarshalPKIXPublicKey(k);
}

// Sends `size` bytes, then ends its own side.
TcpServer::Handler Source(size_t size) {
  // Writes in 64 KiB pieces with the last one trimmed: for size 100 KiB that is 64 KiB, then 36
  // KiB. After its FIN, a single read keeps the socket alive until the peer sends or closes,
  // instead of destroying it right after the FIN.
  return [size](tcp::socket s) -> asio::awaitable<void> {
    std::vector<char> chunk(64 * 1024, 'd');
    for (size_t sent = 0; sent < size;) {
      const size_t n = std::min(chunk.size(), size - sent);
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(chunk.data(), n), nothrow);
      if (ec) co_return;
      sent += w;
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16> rest;
    co_await s.async_read_some(asio::buffer(rest), nothrow);
  };
}

// The testbed endpoint on its own thread, plus a client configuration that trusts it.
class L4ProxyTest : public ::testing::Test {
 protected:
  void StartEndpoint(testbed::KeyType keyType = testbed::KeyType::ECDSA) {
    // Order matters: the PKI must exist before the device key is enrolled, and the key must be
    // enrolled before the endpoint starts, or the endpoint would not accept this device.
    tb_.opts.dir = dir_.path();
    tb_.opts.keyType = keyType;
    ASSERT_TRUE(testbed::InitPKI(tb_).has_value());
    deviceKey_ = NewECKey();
    tb_.Enroll(SPKI(deviceKey_));
    auto ep = testbed::TunnelEndpoint::Start(epIo_, tb_);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    endpoint_ = *ep;
    // Without the work guard, epIo_.run() could return as soon as the endpoint had nothing
    // pending, and the thread would end while tests still use it.
    work_.emplace(epIo_.get_executor());
    epThread_ = std::thread([this] { epIo_.run(); });
  }
  void TearDown() override {
    // Also runs for tests that never started an endpoint (SilentEndpoint); endpoint_ and the
    // joinable check cover that case.
    if (endpoint_) endpoint_->Stop();
    work_.reset();
    epIo_.stop();
    if (epThread_.joinable()) epThread_.join();
  }

  L4ProxyConfig Config(internal::PKey pinned = nullptr, bool insecure = false) {
    // Needs deviceKey_ and tb_.quicPort, so it is only valid after StartEndpoint or
    // SilentEndpoint. A null pin means the testbed endpoint's own key is trusted; insecure is
    // passed through unchanged.
    auto cert = internal::GenerateCert(deviceKey_);
    EXPECT_TRUE(cert.has_value());
    L4ProxyConfig cfg;
    cfg.TLSConfig = PrepareTlsConfig(deviceKey_, pinned ? pinned : tb_.endpointKey, *cert,
                                     "masque.testbed.invalid", insecure);
    cfg.Endpoint = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), tb_.quicPort);
    return cfg;
  }
  std::shared_ptr<L4Proxy> Proxy(L4ProxyConfig cfg) {
    // Proxies run on io_, the test thread's context, not on epIo_ where the endpoint lives.
    auto p = NewL4Proxy(io_.get_executor(), std::move(cfg));
    EXPECT_TRUE(p.has_value());
    return *p;
  }
  std::shared_ptr<L4Proxy> Proxy() { return Proxy(Config()); }
  // An endpoint that never answers: a bare UDP socket on the endpoint's port.
  asio::ip::udp::socket SilentEndpoint() {
    tb_.opts.dir = dir_.path();
    EXPECT_TRUE(testbed::InitPKI(tb_).has_value());
    deviceKey_ = NewECKey();
    // Port 0 picks a free port. The caller must keep the returned socket alive, or the port is no
    // longer bound; nothing ever reads from it, so no handshake answer comes back.
    asio::ip::udp::socket silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tb_.quicPort = silent.local_endpoint().port();
    return silent;
  }

  ravik::testing::TempDir dir_;
  testbed::Testbed tb_;
  asio::io_context epIo_;
  // Optional so that TearDown can release it and let epIo_ run out.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread epThread_;
  std::shared_ptr<testbed::TunnelEndpoint> endpoint_;
  internal::PKey deviceKey_;
  // Context for the proxy and every dial; tests run it through RunUntilDone on the test thread.
  asio::io_context io_;
};

// Writes all of data, then ends the sending side.
asio::awaitable<boost::system::error_code> SendAll(std::shared_ptr<l4TCPConn> c,
                                                   const std::vector<uint8_t>& data, size_t chunk) {
  // With 100 MiB and 32 KiB chunks this is 3200 writes. On a write error it returns at once,
  // without CloseWrite.
  for (size_t off = 0; off < data.size(); off += chunk) {
    auto [ec, n] = co_await asio::async_write(
        *c, asio::buffer(data.data() + off, std::min(chunk, data.size() - off)), nothrow);
    if (ec) co_return ec;
  }
  (void)c->CloseWrite();
  co_return boost::system::error_code{};
}

asio::awaitable<std::pair<boost::system::error_code, std::string>> ReadAll(
    std::shared_ptr<l4TCPConn> c, ravik::testing::Sha256* sha = nullptr) {
  std::string out;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    // n is used before ec is checked because a read that ends with an error can still have
    // delivered bytes. With sha set, bytes are only hashed and out stays empty; eof counts as
    // success.
    auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), nothrow);
    if (sha) {
      sha->Update(buf.data(), n);
    } else {
      out.append(reinterpret_cast<char*>(buf.data()), n);
    }
    if (ec == asio::error::eof) co_return std::pair{boost::system::error_code{}, out};
    if (ec) co_return std::pair{ec, out};
  }
}

TEST_F(L4ProxyTest, HundredMegabytesEachWayArriveIntact) {
  StartEndpoint();
  TcpServer echo(Echo);
  auto proxy = Proxy();
  constexpr size_t kSize = 100 * 1024 * 1024;
  std::vector<uint8_t> data(kSize);
  // A fixed seed makes the data repeatable. 100 MiB is a multiple of 8, so the loop fills every
  // byte.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= kSize; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  const ravik::testing::Digest want = ravik::testing::Sha256Of(data.data(), data.size());
  ravik::testing::Digest got{};

  auto ok = RunUntilDone(
      io_,
      [&]() -> asio::awaitable<bool> {
        auto c = co_await proxy->DialContext(echo.target());
        EXPECT_TRUE(c.has_value()) << c.error().message();
        if (!c) co_return false;
        ravik::testing::Sha256 sha;
        // Reading runs alongside writing: the echo sends everything back, so writing all of it
        // before reading would fill the return windows and stall the writes.
        auto [sent, read] = co_await (SendAll(*c, data, 32 * 1024) && ReadAll(*c, &sha));
        auto rec = read.first;
        got = sha.Final();
        EXPECT_FALSE(sent) << sent.message();
        EXPECT_FALSE(rec) << rec.message();
        (void)(*c)->Close();
        co_return true;
      }(),
      600s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(want, got);
  auto st = endpoint_->stats();
  // The endpoint counts each direction exactly once, so both totals must equal kSize: no byte lost
  // or duplicated on the way.
  EXPECT_EQ(st.bytesUp, kSize);
  EXPECT_EQ(st.bytesDown, kSize);
}

TEST_F(L4ProxyTest, HalfCloseEitherWay) {
  StartEndpoint();
  // The target answers after the client's FIN.
  TcpServer afterFin([](tcp::socket s) -> asio::awaitable<void> {
    std::string got;
    std::array<char, 1024> buf;
    for (;;) {
      // Collects everything until the client's FIN ends the read; only then does it reply. The
      // reply must still cross the tunnel after the client closed its write side.
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      got.append(buf.data(), n);
      if (ec) break;
    }
    co_await asio::async_write(s, asio::buffer("got " + got), nothrow);
    s.shutdown(tcp::socket::shutdown_send);
  });
  // The target ends its side first and keeps reading.
  auto late = std::make_shared<std::string>();
  auto lateDone = std::make_shared<std::atomic<bool>>(false);
  TcpServer finFirst([late, lateDone](tcp::socket s) -> asio::awaitable<void> {
    // The target sends its FIN first and keeps reading. The client must see eof and still be able
    // to write "still here".
    co_await asio::async_write(s, asio::buffer(std::string(100, 'x')), nothrow);
    s.shutdown(tcp::socket::shutdown_send);
    std::array<char, 1024> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      late->append(buf.data(), n);
      if (ec) break;
    }
    *lateDone = true;
  });
  auto proxy = Proxy();
  RunUntilDone(io_, [&]() -> asio::awaitable<int> {
    auto c = co_await proxy->DialContext(afterFin.target());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return 0;
    co_await asio::async_write(**c, asio::buffer(std::string("hello")), nothrow);
    EXPECT_TRUE((*c)->CloseWrite().has_value());
    auto [ec, text] = co_await ReadAll(*c);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(text, "got hello");
    (void)(*c)->Close();

    auto d = co_await proxy->DialContext(finFirst.target());
    EXPECT_TRUE(d.has_value());
    if (!d) co_return 0;
    auto [ec2, text2] = co_await ReadAll(*d);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(text2, std::string(100, 'x'));
    auto [wec, wn] =
        co_await asio::async_write(**d, asio::buffer(std::string("still here")), nothrow);
    EXPECT_FALSE(wec);
    (void)(*d)->Close();
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Waits up to 100 × 50 ms = 5 s for the target to see the late bytes and its end of stream.
    for (int i = 0; i < 100 && !*lateDone; ++i) {
      t.expires_after(50ms);
      co_await t.async_wait(nothrow);
    }
    co_return 0;
  }());
  EXPECT_TRUE(*lateDone);
  EXPECT_EQ(*late, "still here");
}

struct PinCase {
  const char* name;
  testbed::KeyType endpointKey;
  // true pins a fresh EC key instead of the endpoint's key.
  bool otherPin;
  bool insecure;
  // Compared verbatim with the dial's error message.
  const char* error;  // nullptr: the dial succeeds
};

class PinTest : public L4ProxyTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinTest, EndpointKeyDecides) {
  const PinCase& pc = GetParam();
  StartEndpoint(pc.endpointKey);
  TcpServer echo(Echo);
  L4ProxyConfig cfg = Config(pc.otherPin ? NewECKey() : nullptr, pc.insecure);
  cfg.ConnectRetryCount = 1;
  auto proxy = Proxy(std::move(cfg));
  auto res = RunUntilDone(io_, proxy->DialContext(echo.target()));
  if (pc.error == nullptr) {
    ASSERT_TRUE(res.has_value()) << res.error().message();
    (void)(*res)->Close();
  } else {
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), pc.error);
    // A failed handshake must leave no client behind for the next dial to reuse.
    EXPECT_EQ(proxy->currentClient(), nullptr);
  }
}

constexpr const char* kMismatch =
    "x509: no valid chains built: remote endpoint has a different public key than what we trust in "
    "config.json";
constexpr const char* kUnsupported = "x509: cannot verify signature: algorithm unimplemented";

// RSA and Ed25519 endpoints fail with kUnsupported before any pin comparison. insecure_other_key
// has both a foreign pin and an RSA key, yet succeeds, because the insecure flag skips that
// verification.
INSTANTIATE_TEST_SUITE_P(
    Keys, PinTest,
    ::testing::Values(PinCase{"pinned", testbed::KeyType::ECDSA, false, false, nullptr},
                      PinCase{"other_ecdsa", testbed::KeyType::ECDSA, true, false, kMismatch},
                      PinCase{"rsa", testbed::KeyType::RSA, true, false, kUnsupported},
                      PinCase{"ed25519", testbed::KeyType::Ed25519, true, false, kUnsupported},
                      PinCase{"insecure_other_key", testbed::KeyType::RSA, true, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(L4ProxyTest, RejectionIsRetriedOnceAndReported) {
  StartEndpoint();
  TcpServer echo(Echo);
  // 403 makes the default config try twice, and both tries are streams on the one connection:
  // streams 2, connections 1.
  endpoint_->SetStatusFor(echo.target(), 403);
  auto proxy = Proxy();
  auto res = RunUntilDone(io_, proxy->DialContext(echo.target()));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "CONNECT rejected with status 403");
  EXPECT_EQ(endpoint_->stats().streams, 2u);
  EXPECT_EQ(endpoint_->stats().connections, 1u);

  // 204 is not 200, yet the dial succeeds: this status counts as acceptance.
  endpoint_->SetStatusFor(echo.target(), 204);
  auto ok = RunUntilDone(io_, proxy->DialContext(echo.target()));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  (void)(*ok)->Close();
}

TEST_F(L4ProxyTest, CancelledDialMakesNoSecondAttemptAndKeepsConnection) {
  StartEndpoint();
  TcpServer echo(Echo);
  auto proxy = Proxy();
  int attempts = 0;
  proxy->setDialFn([&, p = proxy.get()](std::string t) {
    ++attempts;
    return p->dial(std::move(t));
  });
  // Hold every stream the endpoint allows, so the next open waits for MAX_STREAMS.
  std::vector<std::shared_ptr<l4TCPConn>> held;
  auto err = RunUntilDone(io_, [&]() -> asio::awaitable<std::string> {
    // Holds up to 100 tunnels open. Any failure returns its message, which the test then reports
    // through err.
    for (int i = 0; i < 100; ++i) {
      auto c = co_await proxy->DialContext(echo.target());
      if (!c) co_return c.error().message();
      held.push_back(*c);
    }
    // Reset here, so the final check counts only the dial that gets cancelled.
    attempts = 0;
    auto before = proxy->currentClient();
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    // Races the dial against a 300 ms timer. Index 1 means the timer won and the dial was
    // cancelled, which must trigger no retry and must leave the current client in place.
    auto r = co_await (proxy->DialContext(echo.target()) || t.async_wait(nothrow));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(proxy->currentClient(), before);
    for (auto& c : held) (void)c->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "");
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(endpoint_->stats().connections, 1u);
}

TEST_F(L4ProxyTest, ParallelFirstDialsEndOnOneConnection) {
  StartEndpoint();
  auto proxy = Proxy();
  auto [a, b] = RunUntilDone(
      io_,
      [&]() -> asio::awaitable<
                std::pair<std::shared_ptr<l4HTTP3Client>, std::shared_ptr<l4HTTP3Client>>> {
        // Both requests start before either handshake finishes. Both must end with the same
        // client, although the endpoint sees two connections.
        auto r = co_await (proxy->getOrCreateClientConn() && proxy->getOrCreateClientConn());
        EXPECT_TRUE(std::get<0>(r).has_value());
        EXPECT_TRUE(std::get<1>(r).has_value());
        co_return std::pair{*std::get<0>(r), *std::get<1>(r)};
      }());
  EXPECT_EQ(a, b);
  EXPECT_EQ(proxy->currentClient(), a);
  EXPECT_FALSE(a->quicConn->closed());
  // Both handshakes completed; the loser's connection is gone again.
  RunUntilDone(io_, [&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Waits up to 50 × 50 ms = 2.5 s for the losing connection to be closed on the endpoint.
    for (int i = 0; i < 50 && endpoint_->stats().activeConnections != 1; ++i) {
      t.expires_after(50ms);
      co_await t.async_wait(nothrow);
    }
    co_return 0;
  }());
  EXPECT_EQ(endpoint_->stats().connections, 2u);
  EXPECT_EQ(endpoint_->stats().activeConnections, 1u);
}

// After the endpoint ends a connection (GOAWAY, close, stateless reset), the next dial replaces
// it with a fresh one on a new socket.
class ReplaceTest : public L4ProxyTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReplaceTest, NextDialUsesFreshConnection) {
  StartEndpoint();
  TcpServer echo(Echo);
  auto proxy = Proxy();
  const std::string how = GetParam();
  // A weak_ptr, so the test can see when the old connection is freed without keeping it alive
  // itself.
  std::weak_ptr<QuicConn> replaced;
  RunUntilDone(io_, [&]() -> asio::awaitable<int> {
    auto c = co_await proxy->DialContext(echo.target());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return 0;
    auto first = proxy->currentClient();
    replaced = first->quicConn;
    const std::string firstLocal = (*c)->LocalAddr();
    if (how == "goaway") endpoint_->SendGoaway();
    if (how == "close") endpoint_->CloseAll();
    if (how == "reset") endpoint_->StatelessResetAll();
    // Gives the endpoint's ending 200 ms to reach the proxy before the next dial.
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    co_await t.async_wait(nothrow);
    if (how == "goaway") {
      // Streams opened before the GOAWAY carry on.
      co_await asio::async_write(**c, asio::buffer(std::string("ping")), nothrow);
      std::array<char, 4> buf;
      auto [ec, n] = co_await asio::async_read(**c, asio::buffer(buf), nothrow);
      EXPECT_FALSE(ec) << ec.message();
    }
    auto d = co_await proxy->DialContext(echo.target());
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    if (!d) co_return 0;
    EXPECT_NE(proxy->currentClient(), first);
    // A different local address shows that the new connection uses a new UDP socket, not just a
    // new connection ID.
    EXPECT_NE((*d)->LocalAddr(), firstLocal);
    co_await asio::async_write(**d, asio::buffer(std::string("pong")), nothrow);
    std::array<char, 4> buf;
    auto [ec, n] = co_await asio::async_read(**d, asio::buffer(buf), nothrow);
    EXPECT_FALSE(ec);
    (void)(*c)->Close();
    (void)(*d)->Close();
    co_return 0;
  }());
  EXPECT_EQ(endpoint_->stats().connections, 2u);
  // The replaced connection is freed once its last stream is closed, not kept for the process.
  RunUntilDone(io_, [&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Up to 40 × 50 ms = 2 s for the last reference to go after both tunnels were closed.
    for (int i = 0; i < 40 && !replaced.expired(); ++i) {
      t.expires_after(50ms);
      co_await t.async_wait(nothrow);
    }
    co_return 0;
  }());
  EXPECT_TRUE(replaced.expired()) << "still held " << replaced.use_count() << " times";
}

INSTANTIATE_TEST_SUITE_P(Endings, ReplaceTest, ::testing::Values("goaway", "close", "reset"));

TEST_F(L4ProxyTest, ThousandConcurrentStreamsShareOneConnection) {
  constexpr int kStreams = 1000;
  StartEndpoint();
  TcpServer echo(Echo);
  L4ProxyConfig cfg = Config();
  // Raised to 120 s, since a thousand dials share the connection's stream opens.
  cfg.ConnectTimeout = 120s;
  auto proxy = Proxy(std::move(cfg));
  int ok = 0;
  std::vector<std::string> errors;
  RunUntilDone(
      io_,
      [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        // One connection first; then every stream shares it.
        auto first = co_await proxy->getOrCreateClientConn();
        EXPECT_TRUE(first.has_value());
        auto one = [&](int i) -> asio::awaitable<void> {
          auto c = co_await proxy->DialContext(echo.target());
          if (!c) {
            errors.push_back(c.error().message());
            co_return;
          }
          std::string msg = "stream " + std::to_string(i);
          co_await asio::async_write(**c, asio::buffer(msg), nothrow);
          (void)(*c)->CloseWrite();
          auto [ec, text] = co_await ReadAll(*c);
          if (!ec && text == msg) {
            ++ok;
          } else {
            errors.push_back("stream " + std::to_string(i) + ": " + ec.message() + ", got \"" +
                             text + "\"");
          }
          (void)(*c)->Close();
        };
        // Each completion handler decrements left, and the last one notifies. The while loop
        // checks left again after every wake before the test goes on.
        auto group = std::make_shared<internal::AsyncEvent>(ex);
        int left = kStreams;
        for (int i = 0; i < kStreams; ++i) {
          asio::co_spawn(ex, one(i), [&, group](std::exception_ptr) {
            if (--left == 0) group->Notify();
          });
        }
        while (left > 0) co_await group->Wait();
        co_return 0;
      }(),
      300s);
  // Shows the first error only, which is enough to explain a shortfall.
  EXPECT_EQ(ok, kStreams) << (errors.empty() ? "" : errors.front());
  EXPECT_EQ(endpoint_->stats().connections, 1u);
}

// Counts this process's open sockets.
size_t OpenSockets() {
  // Reads the /proc/self/fd symlinks (Linux) and counts those that name a socket; an entry whose
  // link cannot be read is skipped.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

TEST_F(L4ProxyTest, DialBurstToSilentEndpointHoldsFewSockets) {
  auto silent = SilentEndpoint();
  L4ProxyConfig cfg = Config();
  cfg.ConnectRetryCount = 1;
  cfg.ConnectTimeout = 2s;
  auto proxy = Proxy(std::move(cfg));
  constexpr int kDials = 200;
  const size_t before = OpenSockets();
  size_t during = 0;
  int failed = 0;
  RunUntilDone(io_, [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<internal::AsyncEvent>(ex);
    int left = kDials;
    for (int i = 0; i < kDials; ++i) {
      asio::co_spawn(ex, proxy->DialContext("127.0.0.1:9"), [&, done](std::exception_ptr, auto r) {
        if (!r) ++failed;
        if (--left == 0) done->Notify();
      });
    }
    asio::steady_timer t(ex, 500ms);
    co_await t.async_wait(nothrow);
    // Sampled after 500 ms, while all dials are still waiting on handshakes that never finish.
    during = OpenSockets();
    while (left > 0) co_await done->Wait();
    co_return 0;
  }());
  // Every dial must fail. Their completion handler counts failures by testing the result r.
  EXPECT_EQ(failed, kDials);
  // Waiting dials share a few handshakes instead of a socket each.
  EXPECT_LE(during - before, 8u);
}

TEST_F(L4ProxyTest, SilentEndpointFailsTheHandshakeInTime) {
  auto silent = SilentEndpoint();
  L4ProxyConfig cfg = Config();
  cfg.ConnectRetryCount = 1;
  cfg.ConnectTimeout = 30s;
  auto proxy = Proxy(std::move(cfg));
  auto res = RunUntilDone(io_, proxy->DialContext("127.0.0.1:9"));
  ASSERT_FALSE(res.has_value());
  // Even with a 30 s timeout, the dial ends with the proxy's timeout message and does not wait
  // forever.
  EXPECT_EQ(res.error().message(), "timeout: handshake did not complete in time");
}

// A stale record (an earlier connection's, replaced since) or none at all never takes down the
// current connection; the current record itself does.
class CloseClientConnIfCurrent : public L4ProxyTest {};

TEST_F(CloseClientConnIfCurrent, LeavesOtherRecordsAlone) {
  StartEndpoint();
  TcpServer echo(Echo);
  auto proxy = Proxy();
  auto first = RunUntilDone(io_, proxy->getOrCreateClientConn());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::shared_ptr<l4HTTP3Client> stale = *first;
  // Closing the current record clears it, so the next request must build a second connection.
  proxy->closeClientConnIfCurrent(stale);
  ASSERT_EQ(proxy->currentClient(), nullptr);
  auto second = RunUntilDone(io_, proxy->getOrCreateClientConn());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  const std::shared_ptr<l4HTTP3Client> current = *second;
  ASSERT_NE(current, stale);

  // After the replacement, both the stale record and nullptr must be no-ops.
  proxy->closeClientConnIfCurrent(stale);
  proxy->closeClientConnIfCurrent(nullptr);
  EXPECT_EQ(proxy->currentClient(), current);
  auto c = RunUntilDone(io_, proxy->DialContext(echo.target()));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  (void)(*c)->Close();
  // Two in all: the first, now closed, and the current one. Had the stale close hit, the dial
  // would have made a third.
  EXPECT_EQ(endpoint_->stats().connections, 2u);  // the tunnel went over the current connection

  proxy->closeClientConnIfCurrent(current);
  EXPECT_EQ(proxy->currentClient(), nullptr);
}

// quic-go interleaves streams packet by packet, so many downloads each hold part of a DATA frame
// at once. A reader waiting for a whole frame must not wait while a small connection window is
// spent on such partial frames, or every download stops.
TEST(L4ProxyInterop, InterleavedDownloadsNeverStallOnASmallConnectionWindow) {
  // 16 tunnels × 2 MiB through a 64 KiB connection window: far more than the window, so credit
  // must keep coming back while frames are only partly received.
  constexpr int kTunnels = 16;
  constexpr size_t kBytes = 2 << 20;
  ravik::testing::TempDir dir;
  ravik::testing::KeyFiles endpointKey(dir, "endpoint"), device(dir, "device");
  ravik::testing::InteropEndpoint ep(
      {.keyPath = endpointKey.keyPath, .enrolledPath = device.pubPath});
  TcpServer source(Source(kBytes));

  // One thread, so every tunnel coroutine shares io and the counters need no locking.
  asio::io_context io{1};
  auto key = PrivateKey(device.privateDER);
  auto cert = internal::GenerateCert(key);
  ASSERT_TRUE(cert.has_value());
  L4ProxyConfig cfg;
  cfg.TLSConfig = PrepareTlsConfig(key, PublicKey(endpointKey.spki), *cert,
                                   ravik::testing::ProxyFiles::kSNI, false);
  cfg.Endpoint = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), ep.quicPort);
  QUICConfig quic;
  quic.initialConnectionReceiveWindow = quic.maxConnectionReceiveWindow = 64 * 1024;
  cfg.QUICConfig = quic;
  auto proxy = NewL4Proxy(io.get_executor(), std::move(cfg));
  ASSERT_TRUE(proxy.has_value());

  std::vector<size_t> got(kTunnels, 0);
  std::vector<std::string> errors;
  int ended = 0;
  for (int i = 0; i < kTunnels; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto c = co_await (*proxy)->DialContext(source.target());
          if (!c) {
            errors.push_back(c.error().message());
          } else {
            std::vector<char> buf(32 * 1024);
            for (;;) {
              auto [ec, n] = co_await (*c)->async_read_some(asio::buffer(buf), nothrow);
              // Bytes are counted before the error check, because the read that reports eof can
              // carry the last bytes.
              got[i] += n;
              if (ec) break;
            }
            (void)(*c)->Close();
          }
          // The last tunnel to finish stops io. Otherwise run_for returns after 90 s and the ended
          // check reports the stall.
          if (++ended == kTunnels) io.stop();
        },
        asio::detached);
  }
  io.run_for(90s);
  EXPECT_EQ(ended, kTunnels) << "downloads stalled";
  EXPECT_TRUE(errors.empty()) << errors.front();
  for (int i = 0; i < kTunnels; ++i) EXPECT_EQ(got[i], kBytes) << "tunnel " << i;
}

}  // namespace
}  // namespace ravik::api
