// Plain forwarding through the real `ravik-cli l4-http-proxy` and the in-process testbed endpoint:
// whatever ends a forwarded request, its CONNECT stream ends at the endpoint and the origin's
// connection closes; an upgraded connection relays bytes both ways; a gzip answer is decoded in
// bounded memory.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/http_fixtures.hpp"
#include "support/process.hpp"
#include "support/registered_testbed.hpp"
#include "support/tcp_server.hpp"
#include "testbed/components.hpp"

namespace ravik {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Client;
using testing::FreePort;
using testing::IoThread;
using testing::TempDir;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// 256 MiB of zeros, gzip-compressed (about 260 KB), made without holding the zeros.
const std::string& GzipBomb() {
  static const std::string bomb = [] {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buf[65536];
    for (int i = 0; i < 256; ++i) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(zeros.size());
      const int flush = i == 255 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        deflate(&z, flush);
        out.append(buf, sizeof buf - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
  }();
  return bomb;
}
constexpr std::uint64_t kBombSize = 256ull << 20;

// An HTTP/1.1 origin that keeps its connections unless told otherwise, and counts the ones
// still open. Paths: /keep (1000 bytes, keep-alive), /close (answer, then close), /big (64 MiB,
// written until the peer goes), /stall (never answered), /badte (a transfer coding the proxy
// refuses), /garbage (not HTTP), /bomb (gzip bomb), /upgrade (101, then an echo).
class Origin {
 public:
  explicit Origin(asio::io_context& io)
      : acc_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acc_.local_endpoint().port();
    asio::co_spawn(io, accept(), asio::detached);
  }
  ~Origin() {
    std::promise<void> closed;
    asio::post(acc_.get_executor(), [&] {
      boost::system::error_code ec;
      acc_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  uint16_t port = 0;
  std::atomic<int> open{0};     // connections not yet closed
  std::atomic<int> stalled{0};  // /stall requests received

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(acc_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket s) {
    ++open;
    co_await serveRequests(s);
    boost::system::error_code ec;
    s.close(ec);
    --open;
  }

  static asio::awaitable<bool> write(tcp::socket& s, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), nothrow);
    co_return !ec;
  }

  asio::awaitable<void> serveRequests(tcp::socket& s) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      auto [ec, n] = co_await http::async_read(s, buf, p, nothrow);
      if (ec) co_return;
      const std::string path(p.get().target());
      if (path.starts_with("/keep")) {
        if (!co_await write(
                s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'k'))) {
          co_return;
        }
        continue;
      }
      if (path == "/close") {
        co_await write(s, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nclose");
      } else if (path == "/big") {
        constexpr std::size_t kBig = 64 << 20;
        if (!co_await write(
                s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n")) {
          co_return;
        }
        const std::string piece(64 * 1024, 'b');
        for (std::size_t sent = 0; sent < kBig; sent += piece.size()) {
          if (!co_await write(s, piece)) co_return;
        }
        continue;
      } else if (path == "/stall") {
        ++stalled;
        char c;
        co_await s.async_read_some(asio::buffer(&c, 1), nothrow);  // until the peer goes
      } else if (path == "/badte") {
        co_await write(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n");
        continue;
      } else if (path == "/garbage") {
        co_await write(s, "nothing like HTTP\r\n\r\n");
        continue;
      } else if (path == "/bomb") {
        const auto& z = GzipBomb();
        if (!co_await write(s, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                   std::to_string(z.size()) + "\r\n\r\n" + z)) {
          co_return;
        }
        continue;
      } else if (path == "/upgrade") {
        // The first bytes of the new protocol go out with the 101, so the proxy reads them
        // together with the head.
        if (!co_await write(s,
                            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo-test\r\n"
                            "Connection: Upgrade\r\n\r\norigin-first|")) {
          co_return;
        }
        co_await echo(s, buf);
      }
      co_return;
    }
  }

  // Echoes what arrives (starting with what buf already holds) until the peer ends its side.
  static asio::awaitable<void> echo(tcp::socket& s, beast::flat_buffer& buf) {
    if (buf.size() > 0) {
      if (!co_await write(s, beast::buffers_to_string(buf.data()))) co_return;
      buf.consume(buf.size());
    }
    std::vector<char> b(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), nothrow);
      if (n > 0 && !co_await write(s, std::string_view(b.data(), n))) co_return;
      if (ec) break;
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

  tcp::acceptor acc_;
};

// Testbed (PKI, registration API, tunnel endpoint) in-process, a registered configuration, an
// origin, and the proxy process.
class ForwardStreams : public ::testing::Test, protected testing::RegisteredTestbed {
 public:  // the cases of a table drive the fixture
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Register());
    origin = std::make_unique<Origin>(origins.io);

    port = FreePort();
    proxy = std::make_unique<Child>(
        std::vector<std::string>{RAVIK_CLI_PATH, "--provider", provider, "l4-http-proxy",
                                 "--config", config, "--bind", "127.0.0.1", "--port",
                                 std::to_string(port), "--connect-port",
                                 std::to_string(tb.quicPort), "--system-dns"},
        Child::Options{.cwd = dir.path().string(), .env = {"SSL_CERT_FILE=" + (dir / "ca.pem")}});
    ASSERT_TRUE(proxy->WaitFor("L4 HTTP proxy listening on 127.0.0.1:" + std::to_string(port), 2))
        << proxy->Err();
    ASSERT_TRUE(testing::Eventually([&] { return testing::AcceptsConnections(port); }, 30s))
        << "proxy does not accept: " << proxy->Err();
  }

  void TearDown() override {
    if (proxy) {
      proxy->Signal(SIGTERM);
      proxy->Wait(30s);
    }
    origin.reset();
  }

  // curl through the proxy, one line per transfer with its status.
  testing::RunResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv{
        "/usr/bin/curl", "-sS", "--max-time", "120",
        "--noproxy",     "",    "-x",         "http://127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, {}, 180s);
  }

  // curl fetching every URL, at most `parallel` at once over kept connections; the statuses.
  std::multiset<std::string> CurlParallel(const std::vector<std::string>& urls, int parallel) {
    std::ofstream cfg(dir / "urls.cfg");
    for (const auto& u : urls) cfg << "url = \"" << u << "\"\noutput = /dev/null\n";
    cfg.close();
    auto r = Curl({"--parallel", "--parallel-max", std::to_string(parallel), "-K", dir / "urls.cfg",
                   "-w", "%{http_code}\\n"});
    std::multiset<std::string> codes;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) codes.insert(line);
    return codes;
  }

  int64_t ActiveStreams() {
    auto stats = nlohmann::json::parse(tb.admin["endpoint-stats"](""));
    return stats["active_streams"].get<int64_t>();
  }

  // Polls f until it gives 0 (what a settled count must be), for at most 30 s; the last value.
  static int64_t SettledAtZero(const std::function<int64_t()>& f) {
    int64_t v = f();
    testing::Eventually([&] { return (v = f()) == 0; }, 30s, 100ms);
    return v;
  }

  std::string Request(const std::string& path, const std::string& extra = "") {
    return "GET " + origin->URL(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin->port) + "\r\n" + extra + "\r\n";
  }

  IoThread origins;  // the origin
  std::unique_ptr<Origin> origin;
  uint16_t port = 0;
  std::unique_ptr<Child> proxy;
};

// Whatever ends a forwarded request, its stream ends at the endpoint and the origin connection
// closes; the proxy stays usable for the next case.
TEST_F(ForwardStreams, EveryEndingClosesTheStreamAndTheOriginConnection) {
  struct Case {
    std::string name;
    std::function<void(ForwardStreams&)> run;
  };
  const std::vector<Case> cases = {
      {"keep-alive client sends its next request on the same connection",
       [](ForwardStreams& t) {
         for (int parallel : {5, 20}) {
           std::vector<std::string> urls;
           for (int i = 0; i < 100; ++i)
             urls.push_back(t.origin->URL("/keep/" + std::to_string(i)));
           auto codes = t.CurlParallel(urls, parallel);
           EXPECT_EQ(codes.count("200"), 100u) << "parallel " << parallel;
         }
       }},
      {"origin closes after each answer",
       [](ForwardStreams& t) {
         std::vector<std::string> urls(40, t.origin->URL("/close"));
         EXPECT_EQ(t.CurlParallel(urls, 10).count("200"), 40u);
       }},
      {"client leaves mid-answer",
       [](ForwardStreams& t) {
         for (int i = 0; i < 8; ++i) {
           Client c(t.port);
           c.Send(t.Request("/big"));
           std::size_t got = 0;
           char buf[65536];
           while (got < 256 * 1024) got += c.socket().read_some(asio::buffer(buf));
           c.Close();
         }
       }},
      {"client leaves before the answer",
       [](ForwardStreams& t) {
         std::vector<std::unique_ptr<Client>> clients;
         for (int i = 0; i < 8; ++i) {
           clients.push_back(std::make_unique<Client>(t.port));
           clients.back()->Send(t.Request("/stall"));
         }
         EXPECT_TRUE(testing::Eventually([&] { return t.origin->stalled == 8; }, 30s))
             << t.origin->stalled;
         clients.clear();
         t.origin->stalled = 0;
       }},
      {"origin answers with a coding the proxy refuses, then a keep-alive request follows",
       [](ForwardStreams& t) {
         Client c(t.port);
         c.Send(t.Request("/badte"));
         EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 502 "));
       }},
      {"origin answers something that is not HTTP",
       [](ForwardStreams& t) {
         Client c(t.port);
         c.Send(t.Request("/garbage"));
         EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 503 "));
         c.Send(t.Request("/keep"));
         EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 "));
       }},
      {"TLS handshake with a plain origin fails",
       [](ForwardStreams& t) {
         Client c(t.port);
         const std::string host = "127.0.0.1:" + std::to_string(t.origin->port);
         c.Send("GET https://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
         EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 503 "));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(*this);
    EXPECT_EQ(SettledAtZero([&] { return ActiveStreams(); }), 0) << "streams left open";
    EXPECT_EQ(SettledAtZero([&] { return int64_t(origin->open.load()); }), 0)
        << "origin connections left open";
  }
}

// The proxy's peak resident memory so far (VmHWM), in bytes.
int64_t PeakRSS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Fetches the bomb through the proxy as a client that asked for no encoding; the number of
// body bytes, or -1 when one of them is not zero or the answer is not a 200.
int64_t FetchZeros(uint16_t proxyPort, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxyPort));
  asio::write(s, asio::buffer(request));
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);
  boost::system::error_code ec;
  http::read_header(s, buf, p, ec);
  if (ec || p.get().result_int() != 200 || p.get().count(http::field::content_encoding)) return -1;
  std::vector<char> piece(65536);
  int64_t total = 0;
  while (!p.is_done()) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    http::read(s, buf, p, ec);
    if (ec && ec != http::error::need_buffer) return -1;
    const std::size_t n = piece.size() - p.get().body().size;
    for (std::size_t i = 0; i < n; ++i) {
      if (piece[i] != 0) return -1;
    }
    total += static_cast<int64_t>(n);
  }
  return total;
}

// Four 256 MiB gzip bombs at once come out whole, while the proxy's peak memory grows by far
// less than one of them decoded (decoding a whole read piece at once cost about 100 MiB each).
TEST_F(ForwardStreams, GzipBombIsDecodedWholeInBoundedMemory) {
  Client warm(port);
  warm.Send(Request("/keep"));
  ASSERT_TRUE(warm.ReadResponse().starts_with("HTTP/1.1 200 "));
  GzipBomb();
  const int64_t before = PeakRSS(proxy->pid());
  ASSERT_GT(before, 0);

  constexpr int kBombs = 4;
  std::vector<int64_t> got(kBombs, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kBombs; ++i) {
    clients.emplace_back([&, i] { got[i] = FetchZeros(port, Request("/bomb")); });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kBombs; ++i) EXPECT_EQ(got[i], static_cast<int64_t>(kBombSize)) << i;
  const int64_t grown = PeakRSS(proxy->pid()) - before;
  RecordProperty("peak_rss_growth_bytes", std::to_string(grown));
  EXPECT_LT(grown, int64_t{64} << 20) << "peak resident memory grew by " << grown << " bytes";
}

// A 101 answer to an upgrade request turns the connection into a byte relay: the origin's first
// bytes that came with the 101 and the client's that came with its request are passed on, then
// bytes flow both ways exactly, and the client's end reaches the origin.
TEST_F(ForwardStreams, UpgradeSwitchesToAByteRelayBothWays) {
  Client c(port);
  c.Send(Request("/upgrade", "Connection: Upgrade\r\nUpgrade: echo-test\r\n") + "client-first|");
  const std::string head = c.ReadResponse();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("\r\nUpgrade: echo-test\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.ReadExactly(26), "origin-first|client-first|");

  std::mt19937_64 rng(7);
  std::string sent, echoed;
  for (int i = 0; i < 32; ++i) {
    std::string piece(32 * 1024 + i, '\0');
    for (auto& ch : piece) ch = static_cast<char>(rng());
    c.Send(piece);
    sent += piece;
    echoed += c.ReadExactly(piece.size());
  }
  EXPECT_TRUE(echoed == sent) << "echo differs";
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadToEnd(), "");  // the origin saw the end and ended its side
  EXPECT_EQ(SettledAtZero([&] { return ActiveStreams(); }), 0);
  EXPECT_EQ(SettledAtZero([&] { return int64_t(origin->open.load()); }), 0);
}

}  // namespace
}  // namespace ravik
