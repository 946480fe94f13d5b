// The testbed's tunnel endpoint driven by the real stream proxy client over loopback: relaying
// with half-close both ways, flow control, device key checks, target rules, the test controls
// and hostile datagrams.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "api/quic/tls_config.hpp"
#include "api/streamproxy/l4_proxy.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "internal/base64.hpp"
#include "internal/c_handles.hpp"
#include "internal/client_cert.hpp"
#include "internal/keys.hpp"
#include "support/process.hpp"
#include "support/tcp_server.hpp"
#include "testbed/components.hpp"
#include "testbed/endpoint.hpp"

namespace {

using namespace ravik;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using ravik::testing::TcpServer;
using testbed::KeyType;
using testbed::TunnelEndpoint;
using ConnPtr = std::shared_ptr<api::l4TCPConn>;

// ECDSA, and any type not listed, falls to the default: a P-256 key.
internal::PKey NewKey(KeyType type) {
  switch (type) {
    case KeyType::RSA:
      return internal::AdoptPKey(EVP_RSA_gen(2048));
    case KeyType::Ed25519:
      return internal::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    default:
      return internal::AdoptPKey(EVP_EC_gen("P-256"));
  }
}

// The key's SubjectPublicKeyInfo DER, the form Enroll is given throughout.
internal::Bytes Spki(const internal::PKey& k) {
  return internal::MarshalPKIXPublicKey(k).value();
}

// Deterministic bytes from a xorshift generator. The same n and seed always give the same string,
// so an echo can be compared byte for byte; a different seed starts from a different state.
std::string Pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the low 8 bits of the state after one step.
    c = static_cast<char>(x);
  }
  return s;
}

asio::awaitable<void> WriteAll(ConnPtr c, std::string data) {
  // data lives in the coroutine frame, so the buffer stays valid until the write completes.
  co_await asio::async_write(*c, asio::buffer(data), asio::use_awaitable);
}

// Reads until the endpoint's FIN; a connection error ends the string with "<error>".
asio::awaitable<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto [ec, n] =
        co_await c->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes are kept before the error is looked at, so a read that returns data together with an
    // error loses nothing.
    out.append(buf.data(), n);
    if (ec == asio::error::eof) co_return out;
    // Marking the error in the string, instead of throwing, lets a test tell a reset from a clean
    // end.
    if (ec) co_return out + "<error>";
  }
}

// Echoes every byte; after the client's FIN it sends "END" and closes.
asio::awaitable<void> EchoThenEnd(tcp::socket s) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Echoing before checking ec keeps a final chunk that arrived along with an error.
    if (n) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return;
  }
  // END goes out only after the client's FIN, so it always follows the whole echo.
  co_await asio::async_write(s, asio::buffer(std::string_view("END")),
                             asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  // Wait for the endpoint to close its side.
  char c;
  // One read keeps the socket open until the endpoint closes its side, so the target never closes
  // before the stream has carried END.
  co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
}

class EndpointTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh P-256 endpoint key; tests set any other tb_ options before
  // Start.
  void SetUp() override { tb_.endpointKey = NewKey(KeyType::ECDSA); }

  // The loop thread must be running before StartEndpoint, which waits on a future that only the
  // loop can fulfil.
  void Start() {
    thread_ = std::thread([this] { io_.run(); });
    ep_ = StartEndpoint(tb_);
    ASSERT_TRUE(ep_);
    EXPECT_EQ(tb_.quicPort, ep_->port());
  }

  // Starts one more endpoint on the loop; it lives until the end of the test.
  std::shared_ptr<TunnelEndpoint> StartEndpoint(testbed::Testbed& tb) {
    // The endpoint is created on the loop thread while the test thread blocks on the future.
    auto ep = Run([&]() -> asio::awaitable<Result<std::shared_ptr<TunnelEndpoint>>> {
      co_return TunnelEndpoint::Start(io_, tb);
    }());
    EXPECT_TRUE(ep) << ep.error().message();
    if (!ep) return nullptr;
    endpoints_.push_back(*ep);
    return *ep;
  }

  void TearDown() override {
    if (thread_.joinable()) {
      // Targets and proxies were made on the loop, so they are dropped there before it stops.
      Run([this]() -> asio::awaitable<void> {
        targets_.clear();
        proxies_.clear();
        co_return;
      }());
      work_.reset();
      io_.stop();
      thread_.join();
    }
    // The loop has stopped, so the endpoints stop right here.
    endpoints_.clear();
    ep_.reset();
  }

  template <class T>
  T Run(asio::awaitable<T> a) {
    // use_future hands the coroutine's value, or its exception, to the blocked test thread. Run
    // must not be called on the loop thread itself, which would then wait on its own work.
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

  // A stream proxy for this device key, pinned to the endpoint's key, with the client's windows.
  std::shared_ptr<api::L4Proxy> Proxy(internal::PKey device, bool insecure = false,
                                      uint16_t port = 0, internal::PKey pinned = nullptr) {
    api::L4ProxyConfig cfg;
    // With no pinned key the client pins tb_.endpointKey; insecure is passed on as given.
    cfg.TLSConfig = api::PrepareTlsConfig(device, pinned ? pinned : tb_.endpointKey,
                                          internal::GenerateCert(device).value(),
                                          "masque.testbed.invalid", insecure);
    // Port 0 means the port of ep_.
    cfg.Endpoint = udp::endpoint(asio::ip::make_address("127.0.0.1"), port ? port : ep_->port());
    api::QUICConfig q;
    // Stream windows of 1,000,000 bytes, connection windows of 10,000,000 and at most 100 incoming
    // streams of each kind.
    q.initialStreamReceiveWindow = q.maxStreamReceiveWindow = 1000000;
    q.initialConnectionReceiveWindow = q.maxConnectionReceiveWindow = 10000000;
    q.maxIncomingStreams = q.maxIncomingUniStreams = 100;
    cfg.QUICConfig = q;
    cfg.ConnectTimeout = std::chrono::duration_cast<internal::Duration>(5s);
    auto p = api::NewL4Proxy(io_.get_executor(), cfg);
    EXPECT_TRUE(p) << p.error().message();
    // Kept in proxies_ so each proxy lives until TearDown drops it on the loop.
    proxies_.push_back(*p);
    return *p;
  }

  std::shared_ptr<api::L4Proxy> EnrolledProxy() {
    // A fresh key is enrolled with the testbed before the proxy is made, so its handshake is
    // accepted.
    auto key = NewKey(KeyType::ECDSA);
    tb_.Enroll(Spki(key));
    return Proxy(key);
  }

  TcpServer& NewTarget(TcpServer::Handler h) {
    std::promise<TcpServer*> made;
    // The server is made on the loop thread, where a TcpServer on a shared io_context must also be
    // destroyed. The promise hands it back, and h and made stay alive because the test thread
    // waits on the future.
    asio::post(io_, [&] {
      targets_.push_back(std::make_unique<TcpServer>(io_, std::move(h)));
      made.set_value(targets_.back().get());
    });
    return *made.get_future().get();
  }

  Result<ConnPtr> Dial(const std::shared_ptr<api::L4Proxy>& p, std::string target) {
    return Run(p->DialContext(std::move(target)));
  }

  // Sends data, ends the upload, and returns all that came back.
  std::string RoundTrip(ConnPtr c, std::string data) {
    return Run([](ConnPtr c, std::string data) -> asio::awaitable<std::string> {
      auto upload = [](ConnPtr c, std::string data) -> asio::awaitable<void> {
        co_await WriteAll(c, std::move(data));
        EXPECT_TRUE(c->CloseWrite());
      };
      // Upload and download run at once: with 1,000,000-byte stream windows, a multi-megabyte
      // upload would stall if the echo coming back were not being read. && waits for both and
      // yields ReadAll's string.
      co_return co_await (upload(c, std::move(data)) && ReadAll(c));
    }(c, std::move(data)));
  }

  std::deque<std::unique_ptr<testbed::Testbed>> testbeds_;  // outlive the loop's objects
  testbed::Testbed tb_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::shared_ptr<TunnelEndpoint>> endpoints_;
  std::shared_ptr<TunnelEndpoint> ep_;
  std::thread thread_;
  std::vector<std::unique_ptr<TcpServer>> targets_;
  std::vector<std::shared_ptr<api::L4Proxy>> proxies_;
};

TEST_F(EndpointTest, RelaysBothWaysWithHalfCloseAndCounts) {
  Start();
  auto& target = NewTarget(EchoThenEnd);
  auto proxy = EnrolledProxy();
  auto conn = Dial(proxy, target.target());
  ASSERT_TRUE(conn) << conn.error().message();

  // The client's FIN reaches the target as EOF while the target's bytes keep flowing back;
  // the target's close comes back as the stream's end.
  std::string data = Pattern(3 << 20, 1);
  // 3 << 20 is 3,145,728 bytes, more than three times the stream window, so the transfer needs
  // window updates both ways.
  std::string back = RoundTrip(*conn, data);
  // The echo plus the three bytes of END.
  ASSERT_EQ(back.size(), data.size() + 3);
  // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of bytes.
  EXPECT_TRUE(back == data + "END");
  (*conn)->Close();

  auto s = ep_->stats();
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(s.streams, 1u);
  // bytesUp counts what reached the target, and bytesDown what came back, END included.
  EXPECT_EQ(s.bytesUp, data.size());
  EXPECT_EQ(s.bytesDown, data.size() + 3);

  // A second stream rides the same connection.
  auto again = Dial(proxy, target.target());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(RoundTrip(*again, "ping"), "pingEND");
  // Still one connection: the second stream reuses the first dial's QUIC connection.
  EXPECT_EQ(ep_->stats().connections, 1u);
}

TEST_F(EndpointTest, TargetThatClosesFirstStillReceivesUpload) {
  Start();
  // The target says hello and ends its sending side at once, then reads the whole upload.
  std::promise<std::string> got;
  // The target ends its write side before the client sends anything, so the download ends first
  // and the upload must still get through.
  auto& target = NewTarget([&got](tcp::socket s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(std::string_view("hello")), asio::use_awaitable);
    s.shutdown(tcp::socket::shutdown_send);
    std::string in;
    // async_read into a dynamic buffer runs until EOF; as_tuple keeps the eof error from throwing.
    co_await asio::async_read(s, asio::dynamic_buffer(in), asio::as_tuple(asio::use_awaitable));
    got.set_value(in);
  });
  auto conn = Dial(EnrolledProxy(), target.target());
  ASSERT_TRUE(conn) << conn.error().message();
  // The download holds only hello and then ends, before any upload has started.
  EXPECT_EQ(Run(ReadAll(*conn)), "hello");
  std::string data = Pattern(1 << 20, 2);
  Run(WriteAll(*conn, data));
  EXPECT_TRUE((*conn)->CloseWrite());
  auto fut = got.get_future();
  // The target fulfils the promise only after reading the whole upload up to the client's FIN.
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get() == data);
}

TEST_F(EndpointTest, ReadsFromTargetOnlyAsFastAsTheClientTakes) {
  Start();
  // 48 << 20 is 50,331,648 bytes, sent by the target in 48 chunks of 1 MiB.
  constexpr size_t kTotal = 48 << 20;
  auto& target = NewTarget([](tcp::socket s) -> asio::awaitable<void> {
    std::string chunk = Pattern(1 << 20, 3);
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      auto [ec, n] =
          co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  });
  auto conn = Dial(EnrolledProxy(), target.target());
  ASSERT_TRUE(conn) << conn.error().message();
  // Nothing reads for a second, so the endpoint can have fetched from the target only what the
  // windows allow.
  std::this_thread::sleep_for(1s);
  // Client window (1 MB) plus the endpoint's own bound (1 MiB) plus slack; nowhere near 48 MiB.
  EXPECT_LT(ep_->stats().bytesDown, 6u << 20);
  // Reading everything afterwards shows that the pause dropped nothing.
  std::string all = Run(ReadAll(*conn));
  EXPECT_EQ(all.size(), kTotal);
  EXPECT_EQ(ep_->stats().bytesDown, kTotal);
}

TEST_F(EndpointTest, AcceptsOnlyEnrolledDeviceKeys) {
  ravik::testing::TempDir dir;
  auto pemKey = NewKey(KeyType::ECDSA);
  auto b64Key = NewKey(KeyType::ECDSA);
  {
    // The key file holds a comment line, the Base64 SPKI of one key, a blank line and the PEM
    // public key of another.
    internal::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), pemKey.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    ravik::testing::WriteFile(dir / "keys", "# extra devices\n" +
                                                internal::Base64Encode(Spki(b64Key)) + "\n\n" +
                                                std::string(p, static_cast<size_t>(n)));
  }
  // The key file must be named before Start, because the endpoint starts there.
  tb_.opts.enrolledKeysFile = dir / "keys";
  Start();
  auto& target = NewTarget(EchoThenEnd);

  auto apiKey = NewKey(KeyType::ECDSA);
  // A third key, enrolled through the API and not through the file.
  tb_.Enroll(Spki(apiKey));
  struct Case {
    const char* name;
    internal::PKey key;
    bool accepted;
  } cases[] = {
      {"enrolled through the API", apiKey, true},
      {"Base64 line of the key file", b64Key, true},
      {"PEM entry of the key file", pemKey, true},
      {"unknown key", NewKey(KeyType::ECDSA), false},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters are compared before and after each dial, because earlier cases have already moved
    // them.
    auto before = ep_->stats();
    auto conn = Dial(Proxy(c.key), target.target());
    EXPECT_EQ(bool(conn), c.accepted) << (conn ? "" : conn.error().message());
    auto after = ep_->stats();
    EXPECT_EQ(after.connections - before.connections, c.accepted ? 1u : 0u);
    // A rejected key must raise rejectedHandshakes and add no connection; an accepted one must do
    // the opposite.
    EXPECT_EQ(after.rejectedHandshakes > before.rejectedHandshakes, !c.accepted);
    if (conn) {
      // An accepted dial must also carry data.
      EXPECT_EQ(RoundTrip(*conn, "x"), "xEND");
    }
  }
}

TEST_F(EndpointTest, AnswersRejectionsWithStatus) {
  Start();
  auto& target = NewTarget(EchoThenEnd);
  // A port nothing listens on: bind, note it, close.
  uint16_t closedPort = Run([this]() -> asio::awaitable<uint16_t> {
    // The acceptor closes when the coroutine returns, so nothing listens on that port and the dial
    // gets 502.
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_return a.local_endpoint().port();
  }());
  // A rule set before dialling replaces the normal answer for that target with 503.
  ep_->SetStatusFor("127.0.0.1:9", 503);
  auto proxy = EnrolledProxy();

  struct Case {
    std::string target;
    std::string error;  // empty: connected
  } cases[] = {
      {"127.0.0.1:9", "CONNECT rejected with status 503"},
      {"192.0.2.1:443", "CONNECT rejected with status 403"},
      {"[2001:db8::1]:443", "CONNECT rejected with status 403"},
      {"0.0.0.0:" + std::to_string(target.port()), "CONNECT rejected with status 403"},
      {"127.0.0.1:" + std::to_string(closedPort), "CONNECT rejected with status 502"},
      {"127.0.0.1:0", "CONNECT rejected with status 400"},
      {"no-port", "CONNECT rejected with status 400"},
      {"localhost:" + std::to_string(target.port()), ""},
      {target.target(), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    // All cases share one proxy, and so one connection.
    auto conn = Dial(proxy, c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(RoundTrip(*conn, "ok"), "okEND");
    } else {
      // The rejection reaches the client as an error whose message carries the status.
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.error);
    }
  }
  // Rejections leave the connection usable, and removing the rule lets the dial through.
  EXPECT_EQ(ep_->stats().connections, 1u);
  // A rule on the working target refuses it with 429; setting the status to 0 removes the rule
  // again.
  ep_->SetStatusFor(target.target(), 429);
  auto refused = Dial(proxy, target.target());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "CONNECT rejected with status 429");
  ep_->SetStatusFor(target.target(), 0);
  EXPECT_TRUE(Dial(proxy, target.target()));
}

TEST_F(EndpointTest, AllowAnyTargetLetsNonLoopbackThrough) {
  // Must be set before Start.
  tb_.opts.allowAnyTarget = true;
  Start();
  auto& target = NewTarget(EchoThenEnd);
  // 0.0.0.0 is not a loopback address, yet Linux delivers a connect to it locally.
  auto conn = Dial(EnrolledProxy(), "0.0.0.0:" + std::to_string(target.port()));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(RoundTrip(*conn, "any"), "anyEND");
}

TEST_F(EndpointTest, ServesWithEveryEndpointKeyType) {
  Start();
  auto& target = NewTarget(EchoThenEnd);
  struct Case {
    KeyType type;
    bool insecure;
    std::string error;  // empty: connected
  } cases[] = {
      {KeyType::ECDSA, false, ""},
      {KeyType::RSA, true, ""},
      {KeyType::Ed25519, true, ""},
      // The pinning client sees the key the endpoint presents.
      {KeyType::RSA, false, "x509: cannot verify signature: algorithm unimplemented"},
      {KeyType::Ed25519, false, "x509: cannot verify signature: algorithm unimplemented"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // Each case gets its own testbed, kept in testbeds_ so it outlives its endpoint, which
    // StartEndpoint keeps until TearDown.
    auto& tb = *testbeds_.emplace_back(std::make_unique<testbed::Testbed>());
    tb.endpointKey = NewKey(c.type);
    auto ep = StartEndpoint(tb);
    ASSERT_TRUE(ep);
    auto device = NewKey(KeyType::ECDSA);
    tb.Enroll(Spki(device));
    // The proxy pins this case's endpoint key and dials this endpoint's port; insecure is passed
    // through as the case says.
    auto conn = Dial(Proxy(device, c.insecure, ep->port(), tb.endpointKey), target.target());
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(RoundTrip(*conn, "key"), "keyEND");
    } else {
      ASSERT_FALSE(conn);
      // Only part of the message is matched, with find.
      EXPECT_NE(conn.error().message().find(c.error), std::string::npos) << conn.error().message();
    }
  }
}

TEST_F(EndpointTest, ExtendsTheStreamLimitAsStreamsEnd) {
  Start();
  auto& target = NewTarget(EchoThenEnd);
  auto proxy = EnrolledProxy();
  // Three rounds of 80 concurrent streams: 240 in all against an initial limit of 100.
  for (int round = 0; round < 3; ++round) {
    // Each round dials 80 streams before closing any, under the limit of 100 at any one time.
    // Rounds two and three succeed only if ended streams free up room, since 240 is more than 100.
    auto ok = Run([&]() -> asio::awaitable<int> {
      std::vector<ConnPtr> conns;
      for (int i = 0; i < 80; ++i) {
        auto c = co_await proxy->DialContext(target.target());
        // Returns how many dials succeeded before the first failure, so the assertion shows where
        // the limit stopped the round.
        if (!c) co_return i;
        conns.push_back(*c);
      }
      // Each stream ends both ways (FIN up, the target's close down) before it is dropped.
      for (auto& c : conns) {
        c->CloseWrite();
        // -1 marks a stream whose reply was anything but END.
        if (co_await ReadAll(c) != "END") co_return -1;
        c->Close();
      }
      co_return 80;
    }());
    ASSERT_EQ(ok, 80) << "round " << round;
  }
  // All 240 streams ran over a single connection.
  EXPECT_EQ(ep_->stats().streams, 240u);
  EXPECT_EQ(ep_->stats().connections, 1u);
}

TEST_F(EndpointTest, ControlsThroughAdminTable) {
  // The admin entries are what a test driving the real testbed process posts to.
  Start();
  // A second testbed sharing the endpoint key, started through StartTunnelEndpoint, which also
  // fills in its admin table.
  auto& tb = *testbeds_.emplace_back(std::make_unique<testbed::Testbed>());
  tb.endpointKey = tb_.endpointKey;
  auto started = Run([&]() -> asio::awaitable<Result<void>> {
    co_return testbed::StartTunnelEndpoint(io_, tb);
  }());
  ASSERT_TRUE(started) << started.error().message();
  for (auto name : {"endpoint-status", "endpoint-goaway", "endpoint-close", "endpoint-reset",
                    "endpoint-stats"}) {
    EXPECT_TRUE(tb.admin.count(name)) << name;
  }
  // The status entry takes "target status"; text it cannot parse gets an answer other than ok.
  EXPECT_EQ(tb.admin["endpoint-status"]("127.0.0.1:9 403"), "ok");
  EXPECT_NE(tb.admin["endpoint-status"]("garbage"), "ok");
  EXPECT_EQ(tb.admin["endpoint-goaway"](""), "ok");
  EXPECT_EQ(tb.admin["endpoint-close"](""), "ok");
  EXPECT_EQ(tb.admin["endpoint-reset"](""), "ok");
  // endpoint-stats answers with JSON holding the counters checked below.
  auto stats = nlohmann::json::parse(tb.admin["endpoint-stats"](""));
  for (auto key : {"connections", "active_connections", "rejected_handshakes", "streams",
                   "active_streams", "bytes_up", "bytes_down"}) {
    EXPECT_TRUE(stats.contains(key)) << key;
  }

  // The status rule set through the table applies to that endpoint only.
  auto device = NewKey(KeyType::ECDSA);
  tb.Enroll(Spki(device));
  // The 403 rule set through the table refuses this dial at the second endpoint.
  auto conn = Dial(Proxy(device, false, tb.quicPort), "127.0.0.1:9");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "CONNECT rejected with status 403");
  stats = nlohmann::json::parse(tb.admin["endpoint-stats"](""));
  // One connection at the second endpoint, while ep_ saw none.
  EXPECT_EQ(stats["connections"], 1);
  EXPECT_EQ(stats["streams"], 2);  // two attempts
  EXPECT_EQ(ep_->stats().connections, 0u);
}

// GOAWAY, CONNECTION_CLOSE and stateless reset each end the client's connection in its own
// way; the client's next dial must land on a fresh connection.
TEST_F(EndpointTest, ConnectionLevelControls) {
  Start();
  auto& target = NewTarget(EchoThenEnd);
  auto proxy = EnrolledProxy();
  auto first = Dial(proxy, target.target());
  ASSERT_TRUE(first) << first.error().message();

  // After GOAWAY the open stream carries on...
  ep_->SendGoaway();
  // The stream opened before GOAWAY still completes a full round trip.
  EXPECT_EQ(RoundTrip(*first, "still here"), "still hereEND");
  (*first)->Close();
  // ...and the next one goes to a new connection.
  auto second = Dial(proxy, target.target());
  ASSERT_TRUE(second) << second.error().message();
  // A second connection counted after GOAWAY shows that the next dial did not reuse the old one.
  EXPECT_EQ(ep_->stats().connections, 2u);

  ep_->CloseAll();
  // CloseAll has taken effect by the time it returns: no connection or stream is left active.
  EXPECT_EQ(ep_->stats().activeConnections, 0u);
  EXPECT_EQ(ep_->stats().activeStreams, 0u);
  // The open stream ends with an error rather than a clean end.
  EXPECT_NE(Run(ReadAll(*second)).find("<error>"), std::string::npos);
  auto third = Dial(proxy, target.target());
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(ep_->stats().connections, 3u);

  // The endpoint drops its connections without telling the client; the client learns of it only
  // through its next packet.
  ep_->StatelessResetAll();
  EXPECT_EQ(ep_->stats().activeConnections, 0u);
  // The stream's next packet is answered with a stateless reset.
  Run([](ConnPtr c) -> asio::awaitable<void> {
    co_await asio::async_write(*c, asio::buffer(std::string_view("x")),
                               asio::as_tuple(asio::use_awaitable));
  }(*third));
  EXPECT_NE(Run(ReadAll(*third)).find("<error>"), std::string::npos);
  auto fourth = Dial(proxy, target.target());
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_EQ(RoundTrip(*fourth, "4"), "4END");
  EXPECT_EQ(ep_->stats().connections, 4u);
  // Four connections over the test, of which only the newest is active.
  EXPECT_EQ(ep_->stats().activeConnections, 1u);
}

TEST_F(EndpointTest, SurvivesHostileDatagrams) {
  Start();
  // A blocking socket on io_ is used synchronously from the test thread; SO_RCVTIMEO bounds each
  // receive at two seconds.
  udp::socket s(io_, udp::endpoint(udp::v4(), 0));
  timeval tv{2, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), ep_->port());
  std::array<uint8_t, 2048> reply;
  udp::endpoint from;
  // Zero stands for a time-out or an error, so a missing reply fails the size checks.
  auto receive = [&]() -> size_t {
    boost::system::error_code ec;
    size_t n = s.receive_from(asio::buffer(reply), from, 0, ec);
    return ec ? 0 : n;
  };

  // An unknown version in a full-size Initial gets Version Negotiation listing QUIC v1.
  std::vector<uint8_t> pkt(1200, 0);
  uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  std::copy(std::begin(head), std::end(head), pkt.begin());
  // The datagram is padded with zeros to 1,200 bytes, the least a QUIC client's Initial may be, so
  // size gives no reason to drop it.
  s.send_to(asio::buffer(pkt), to);
  size_t n = receive();
  ASSERT_GE(n, 11u);
  // A Version Negotiation packet carries version 0 in bytes 1 to 4 and lists the supported
  // versions at its end.
  EXPECT_EQ(reply[1] | reply[2] | reply[3] | reply[4], 0);  // version 0: negotiation
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + n - 4, reply.begin() + n),
            (std::vector<uint8_t>{0, 0, 0, 1}));

  // A short-header packet for no connection gets a (smaller) stateless reset.
  std::vector<uint8_t> shortPkt(80, 0x5a);
  shortPkt[0] = 0x40;
  s.send_to(asio::buffer(shortPkt), to);
  n = receive();
  // A stateless reset must be smaller than the packet that prompted it, which keeps two endpoints
  // from resetting each other in a loop; the upper bound checks that.
  EXPECT_GT(n, 20u);
  EXPECT_LT(n, shortPkt.size());

  // Garbage of every length, truncated and corrupted Initials: silence, no crash.
  auto noise = Pattern(1500, 9);
  // Each length sends a prefix of the noise and a truncated Initial. A length of 0 sends an empty
  // datagram, and 1500 is capped at 1200 for the Initial.
  for (size_t len : {0, 1, 5, 20, 60, 1199, 1200, 1500}) {
    s.send_to(asio::buffer(noise.data(), len), to);
    std::vector<uint8_t> initial(1200, 0);
    uint8_t v1[] = {0xc0, 0, 0, 0, 1, 8, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0x44, 0xb0};
    std::copy(std::begin(v1), std::end(v1), initial.begin());
    // The Initial's header is followed by noise in place of a valid payload.
    std::copy(noise.begin(), noise.begin() + 1200 - sizeof v1, initial.begin() + sizeof v1);
    s.send_to(asio::buffer(initial.data(), std::min<size_t>(len, initial.size())), to);
  }

  // Still serving.
  auto& target = NewTarget(EchoThenEnd);
  // A normal dial and round trip afterwards show that the endpoint survived the noise.
  auto conn = Dial(EnrolledProxy(), target.target());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(RoundTrip(*conn, "alive"), "aliveEND");
}

}  // namespace
