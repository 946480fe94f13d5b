// The real `ravik-cli l4-http-proxy` process, registered against the in-process testbed and
// tunnelling through its QUIC endpoint to origin servers of the test, driven by curl and by a
// headless Chromium.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/chromium.hpp"
#include "support/ci.hpp"
#include "support/eventually.hpp"
#include "support/http_fixtures.hpp"
#include "support/process.hpp"
#include "support/registered_testbed.hpp"
#include "support/sha256.hpp"
#include "support/tcp_server.hpp"
#include "testbed/components.hpp"

namespace ravik {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Client;
using testing::FreePort;
using testing::IoThread;
using testing::MaskDate;
using testing::OriginServer;
using testing::Sha256Hex;
using testing::TempDir;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Deterministic bytes (xorshift), so both ends can produce and check them.
void FillPattern(char* p, size_t n, uint64_t& x) {
  // Each byte takes one xorshift64 step and keeps the low byte of the state. The state x is
  // carried across calls, so one pass over 100 MB and a run of 64 KiB chunks from the same seed
  // give the same byte stream.
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = static_cast<char>(x);
  }
}

// Testbed (PKI, registration API, tunnel endpoint) in-process, a registered configuration,
// origin servers, and the proxy process.
class HttpProxyTunnel : public ::testing::Test, protected testing::RegisteredTestbed {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs against a configuration
    // that was never registered.
    ASSERT_NO_FATAL_FAILURE(Register());

    // asio::ssl::context has no default constructor, hence the optional filled here. It carries
    // the testbed server certificate and key and is shared by every https origin of a test.
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(tb.serverCertPEM));
    tls->use_private_key(asio::buffer(tb.serverKeyPEM), asio::ssl::context::pem);
  }

  // Picks a free port, launches the CLI, and returns once the port accepts connections. Tests that
  // need no proxy process never call it, which leaves proxy null.
  void StartProxy(std::vector<std::string> extra = {}) {
    port = FreePort();
    std::vector<std::string> argv{RAVIK_CLI_PATH,   "--provider",
                                  provider,         "l4-http-proxy",
                                  "--config",       config,
                                  "--bind",         "127.0.0.1",
                                  "--port",         std::to_string(port),
                                  "--connect-port", std::to_string(tb.quicPort),
                                  "--system-dns"};
    // Extra flags such as credentials go after the fixed ones, so they reach the l4-http-proxy
    // subcommand.
    argv.insert(argv.end(), extra.begin(), extra.end());
    // https origins are checked against the testbed CA, which the proxy takes as system roots.
    proxy = std::make_unique<Child>(
        argv,
        Child::Options{.cwd = dir.path().string(), .env = {"SSL_CERT_FILE=" + (dir / "ca.pem")}});
    // An ASSERT in this helper only returns from StartProxy, so the calling test keeps running
    // after a failure here. The log line alone is not proof of a working socket, hence the connect
    // polling that follows.
    ASSERT_TRUE(proxy->WaitFor("L4 HTTP proxy listening on 127.0.0.1:" + std::to_string(port), 2))
        << proxy->Err();
    // Polls for up to 30 s until a TCP connect to the proxy port succeeds.
    ASSERT_TRUE(testing::Eventually([&] { return testing::AcceptsConnections(port); }, 30s))
        << "proxy does not accept: " << proxy->Err();
  }

  // Runs curl through the proxy with -x. The empty --noproxy list overrides any no_proxy setting
  // in the environment, so loopback origins still go through the proxy. --cacert trusts the
  // testbed CA for https origins.
  testing::RunResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/curl",
                                  "-sS",
                                  "--max-time",
                                  "250",
                                  "--noproxy",
                                  "",
                                  "-x",
                                  "http://127.0.0.1:" + std::to_string(port),
                                  "--cacert",
                                  dir / "ca.pem"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Waits at most 180 s for curl to exit and returns its status, stdout and stderr.
    return testing::Run(argv, {}, 180s);
  }

  // SIGTERM, then a wait of up to 30 s, so the proxy process does not outlive the test. This is
  // skipped when StartProxy was never called.
  void TearDown() override {
    if (proxy) {
      proxy->Signal(SIGTERM);
      proxy->Wait(30s);
    }
  }

  // Test-local origin servers and the coroutines spawned in tests run on this thread's io context.
  IoThread origins;  // origin servers of the test
  std::optional<asio::ssl::context> tls;
  // Stays 0 until StartProxy picks the listening port.
  uint16_t port = 0;
  std::unique_ptr<Child> proxy;
};

// Canned origin replies, chosen by exact request target and written as raw bytes so tests control
// every header. /upload answers with the hex SHA-256 of the body, which lets large uploads be
// checked without echoing them. /headers echoes the request head as the origin received it. Any
// other target gets "ok".
std::string Respond(const OriginServer::Request& r) {
  const std::string t(r.msg.target());
  if (t == "/cookies") {
    return "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 2\r\n\r\nck";
  }
  if (t == "/missing") return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n";
  if (t == "/gzip") {
    // Static, so the compressed body is built once and reused by every call.
    static const std::string z = testing::GzipCompress("hello gzip\n");
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(z.size()) + "\r\n\r\n" + z;
  }
  if (t == "/upload") {
    const std::string h = Sha256Hex(r.msg.body());
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(h.size()) + "\r\n\r\n" + h;
  }
  if (t == "/headers") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.head.size()) + "\r\n\r\n" +
           r.head;
  }
  return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
}

TEST_F(HttpProxyTunnel, CurlPlainAndConnectWithKeepAlive) {
  // One plain origin that answers "/" itself and delegates other targets to Respond, and one TLS
  // origin that always answers "secure".
  StartProxy();
  OriginServer plain(origins.io, [](const OriginServer::Request& r) {
    if (std::string(r.msg.target()) == "/") {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain");
    }
    return Respond(r);
  });
  OriginServer secure(
      origins.io,
      [](const OriginServer::Request& r) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
      },
      &*tls);
  const std::string http = "http://127.0.0.1:" + std::to_string(plain.port);
  const std::string https = "https://127.0.0.1:" + std::to_string(secure.port);

  // One curl run, four transfers: curl keeps its proxy connection, so the later plain requests
  // reuse it (num_connects 0), and the https one goes through a CONNECT tunnel.
  auto r = Curl({"-w", "|%{http_code}|%{num_connects}\\n", http + "/", http + "/missing",
                 http + "/gzip", https + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each body runs straight into its -w line. "not here\n" supplies its own newline before
  // "|404|0". The https transfer shows 1 new connect because the CONNECT tunnel opens its own
  // proxy connection.
  EXPECT_EQ(r.out, "plain|200|1\nnot here\n|404|0\nhello gzip\n|200|0\nsecure|200|1\n") << r.err;

  // -D - writes the response headers to stdout and the body is discarded. Both Set-Cookie fields
  // must arrive separately and in order, not merged into one.
  auto cookies = Curl({"-D", "-", "-o", "/dev/null", http + "/cookies"});
  EXPECT_NE(cookies.out.find("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos)
      << cookies.out;

  // What the origin saw of a plain request: origin form, no proxy fields.
  auto headers = Curl({"-H", "Proxy-Authorization: Basic eDp5", http + "/headers"});
  // The request line is in origin form ("/headers"), not the absolute URL that curl sent to the
  // proxy.
  EXPECT_TRUE(headers.out.starts_with("GET /headers HTTP/1.1\r\nHost: 127.0.0.1:")) << headers.out;
  // The Proxy-Authorization header sent by curl must not reach the origin, and neither must any
  // other Proxy- field.
  EXPECT_EQ(headers.out.find("Proxy-"), std::string::npos) << headers.out;
}

TEST_F(HttpProxyTunnel, AuthenticationAndErrorRepliesByteForByte) {
  // The password contains a colon. Basic credentials split at the first colon, so this checks that
  // the rest of the string, colon included, is kept as the password.
  StartProxy({"--username", "user", "--password", "pa:ss"});
  OriginServer plain(origins.io, Respond);
  const std::string http = "http://127.0.0.1:" + std::to_string(plain.port);

  // A raw client allows byte-exact comparison of the replies. The same connection carries all four
  // requests, so the proxy must keep it open after the 407, 400 and 503 replies.
  Client c(port);
  c.Send("GET " + http + "/missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // MaskDate replaces the Date value with DATE. Content-Length 30 is "Proxy authentication
  // required" (29 bytes) plus the line feed.
  EXPECT_EQ(MaskDate(c.ReadResponse()),
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Proxy-Authenticate: Basic realm=\"Proxy\"\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: DATE\r\n"
            "Content-Length: 30\r\n\r\n"
            "Proxy authentication required\n");
  const std::string auth = "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n";
  // "/" is no host:port, so the CONNECT is rejected with 400 before any tunnel is attempted. The
  // body is "Invalid host\n", 13 bytes.
  c.Send("CONNECT / HTTP/1.1\r\n" + auth + "\r\n");
  EXPECT_EQ(MaskDate(c.ReadResponse()),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 13\r\n\r\n"
            "Invalid host\n");
  // Nothing listens on this port: the endpoint refuses the stream.
  const uint16_t closed = FreePort();
  // A CONNECT to a port with no listener gets a 503 whose body is "Unable to connect to
  // destination\n", 33 bytes.
  c.Send("CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n" + auth + "\r\n");
  EXPECT_EQ(MaskDate(c.ReadResponse()),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 33\r\n\r\n"
            "Unable to connect to destination\n");
  // A plain forwarded request to the same closed port gets a different 503 body, "Failed to reach
  // destination\n", 28 bytes.
  c.Send("GET http://127.0.0.1:" + std::to_string(closed) + "/ HTTP/1.1\r\nHost: x\r\n" + auth +
         "\r\n");
  EXPECT_EQ(MaskDate(c.ReadResponse()),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 28\r\n\r\n"
            "Failed to reach destination\n");
  // Both failures must also be logged with their target, and the log must appear within 10 s.
  EXPECT_TRUE(proxy->WaitFor(
      "l4 http proxy: connect 127.0.0.1:" + std::to_string(closed) + " failed: ", 2, 10s));
  EXPECT_TRUE(proxy->WaitFor(
      "l4 http proxy: request to http://127.0.0.1:" + std::to_string(closed) + "/ failed: ", 2,
      10s));

  // curl -U also splits at the first colon, so it sends the password "pa:ss" and the request goes
  // through.
  auto ok = Curl({"-U", "user:pa:ss", http + "/missing"});
  EXPECT_EQ(ok.out, "not here\n");
  // With a wrong password only the status code is printed, because the body goes to /dev/null.
  auto wrong = Curl({"-U", "user:nope", "-w", "%{http_code}", "-o", "/dev/null", http + "/"});
  EXPECT_EQ(wrong.out, "407");
}

// A destination that sends 100 bytes and ends its side at once, then records what the client
// keeps sending until the client ends too.
TEST_F(HttpProxyTunnel, HalfCloseBothWaysInATunnel) {
  StartProxy();
  // Port 0 lets the kernel choose a port, which is read back from local_endpoint() for the
  // CONNECT.
  tcp::acceptor acc(origins.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::promise<std::string> received;
  asio::co_spawn(
      origins.io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await acc.async_accept(asio::use_awaitable);
        // Sends the 100 bytes first, then half-closes the sending side. The proxy must pass that
        // end-of-stream to the client while keeping the other direction open.
        co_await asio::async_write(s, asio::buffer(std::string(100, 'd')), asio::use_awaitable);
        s.shutdown(tcp::socket::shutdown_send);
        std::string got;
        char buf[4096];
        for (;;) {
          auto [ec, n] =
              co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          // Appends before the error check. Bytes that come back together with an error are kept,
          // and at end of stream n adds nothing.
          got.append(buf, n);
          if (ec) break;
        }
        received.set_value(got);
      },
      asio::detached);
  Client c(port);
  c.Send("CONNECT 127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + " HTTP/1.1\r\n\r\n");
  // 39 is the exact length of the established reply. Reading exactly that much leaves the
  // tunnelled bytes for ReadToEnd.
  EXPECT_EQ(c.ReadExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  // ReadToEnd only returns once the proxy has forwarded the destination's end of stream.
  EXPECT_EQ(c.ReadToEnd(), std::string(100, 'd'));  // then end of stream from the destination
  c.Send("still sending after the destination finished");
  c.ShutdownWrite();
  auto fut = received.get_future();
  // ASSERT on a 30 s wait, so get() below never blocks on a destination that was never reached.
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "still sending after the destination finished");
}

// 100 MB each way through CONNECT tunnels (https), and 8 MB up as a plain request body.
TEST_F(HttpProxyTunnel, HundredMegabytesBothWays) {
  StartProxy();
  // 100 << 20 = 104,857,600 bytes, which is exactly 1600 chunks of 64 KiB.
  constexpr size_t kSize = 100 << 20;
  std::string expectedDown;
  {
    // The whole pattern is built once to get its hash and to write up.bin. The block scope frees
    // the 100 MB string afterwards.
    std::string all(kSize, '\0');
    // This must be the same seed as the origin's on the other side, so both produce identical
    // bytes.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    FillPattern(all.data(), all.size(), x);
    expectedDown = Sha256Hex(all);
    testing::WriteFile(dir / "up.bin", all);
  }
  // Streams the pattern without holding it.
  tcp::acceptor acc(origins.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      origins.io,
      [&]() -> asio::awaitable<void> {
        auto raw = co_await acc.async_accept(asio::use_awaitable);
        // TLS is layered on the accepted socket in the server role, using the fixture's shared
        // context.
        asio::ssl::stream<tcp::socket> s(std::move(raw), *tls);
        co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        boost::beast::flat_buffer b;
        http::request<http::empty_body> req;
        // Only the request head is read; the GET has no body.
        co_await http::async_read(s, b, req, asio::use_awaitable);
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
        std::vector<char> chunk(1 << 16);
        uint64_t x = 0x9e3779b97f4a7c15ull;
        // Because kSize is a whole number of chunks, this sends exactly kSize bytes, matching the
        // Content-Length sent before it.
        for (size_t sent = 0; sent < kSize; sent += chunk.size()) {
          FillPattern(chunk.data(), chunk.size(), x);
          co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
        }
      },
      asio::detached);
  auto down = Curl({"-o", dir / "down.bin", "-w", "%{http_code}",
                    "https://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/big"});
  ASSERT_EQ(down.out, "200") << down.err;
  EXPECT_EQ(Sha256Hex(testing::ReadFile(dir / "down.bin")), expectedDown);

  OriginServer secure(origins.io, Respond, &*tls);
  auto up =
      Curl({"-T", dir / "up.bin", "https://127.0.0.1:" + std::to_string(secure.port) + "/upload"});
  // up.bin holds the same bytes that were streamed down, so the origin's hash must equal
  // expectedDown.
  EXPECT_EQ(up.out, expectedDown) << up.err;

  // A plain request body streams through the forwarding path.
  OriginServer plain(origins.io, Respond);
  // The first 8 << 20 = 8,388,608 bytes of the same pattern, sent as a plain PUT body instead of
  // through a CONNECT tunnel.
  const std::string part = testing::ReadFile(dir / "up.bin").substr(0, 8 << 20);
  testing::WriteFile(dir / "part.bin", part);
  auto plainUp =
      Curl({"-T", dir / "part.bin", "http://127.0.0.1:" + std::to_string(plain.port) + "/upload"});
  EXPECT_EQ(plainUp.out, Sha256Hex(part)) << plainUp.err;
}

TEST_F(HttpProxyTunnel, ChromiumLoadsPagesThroughTheTunnel) {
  const auto chromium = testing::FindChromium();
  if (!chromium) RAVIK_SKIP_OUTSIDE_CI() << "chromium is not on PATH (or set RAVIK_CHROMIUM)";
  StartProxy();
  // Builds one handler per marker. The page text is what gets searched for in LoadPage's output.
  auto page = [](const std::string& marker) {
    return [marker](const OriginServer::Request&) {
      const std::string body = "<html><body><p id=m>" + marker + "</p></body></html>";
      return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    };
  };
  OriginServer plain(origins.io, page("PLAIN-PAGE-OK"));
  OriginServer secure(origins.io, page("TLS-PAGE-OK"), &*tls);
  // A fresh browser profile directory for this test only.
  TempDir profile;
  // Passes the proxy URL and the testbed server certificate PEM to LoadPage with each page URL.
  auto load = [&](const std::string& url) {
    return testing::LoadPage(*chromium, profile.path(), "http://127.0.0.1:" + std::to_string(port),
                             tb.serverCertPEM, url);
  };
  auto p = load("http://127.0.0.1:" + std::to_string(plain.port) + "/");
  EXPECT_NE(p.out.find("PLAIN-PAGE-OK"), std::string::npos) << p.err;
  auto s = load("https://127.0.0.1:" + std::to_string(secure.port) + "/");
  EXPECT_NE(s.out.find("TLS-PAGE-OK"), std::string::npos) << s.err;
  // The connection counters confirm that both origins were actually reached through the proxy.
  EXPECT_GE(plain.connections, 1);
  EXPECT_GE(secure.connections, 1);
}

TEST_F(HttpProxyTunnel, ListenFailureKeepsRunning) {
  // A taken port: the listening line, then the failure message; the command returns normally.
  asio::io_context io;
  // Holding this port open makes the proxy's bind fail. The command is run to completion with Run
  // instead of through StartProxy.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string p = std::to_string(taken.local_endpoint().port());
  auto r = testing::Run({RAVIK_CLI_PATH, "--provider", provider, "l4-http-proxy", "--config",
                         config, "--bind", "127.0.0.1", "--port", p},
                        {.cwd = dir.path().string()}, 60s);
  // The exit status is 0 even though listening failed.
  EXPECT_EQ(r.status, 0);
  // The listening line is printed before the bind is attempted, so both lines must appear in
  // stderr.
  EXPECT_NE(r.err.find("L4 HTTP proxy listening on 127.0.0.1:" + p + "\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Failed to start HTTP proxy: listen tcp 127.0.0.1:" + p +
                       ": bind: Address already in use\n"),
            std::string::npos)
      << r.err;
}

// The default bind (all interfaces) stays, but without credentials it is an open proxy for the
// network: the command says so.
TEST_F(HttpProxyTunnel, WarnsWhenReachableBeyondLoopbackWithoutCredentials) {
  struct Case {
    std::vector<std::string> args;
    bool warns;
  };
  const std::vector<Case> cases = {
      {{}, true},  // the default bind, 0.0.0.0
      {{"--bind", "::"}, true},
      {{"--bind", "127.0.0.1"}, false},
      {{"--bind", "::1"}, false},
      {{"--bind", "localhost"}, false},
      {{"--username", "u", "--password", "p"}, false},
      {{"--username", "u"}, true},  // one of the two is no authentication
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const std::string p = std::to_string(FreePort());
    std::vector<std::string> argv{RAVIK_CLI_PATH, "--provider", provider, "l4-http-proxy",
                                  "--config",     config,       "--port", p};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The base argv has no --bind, so the case with no extra args uses the default bind address.
    Child proxy(argv, {.cwd = dir.path().string()});
    ASSERT_TRUE(proxy.WaitFor("L4 HTTP proxy listening on ", 2)) << proxy.Err();
    // Once a request is answered, the warning (printed before serving starts) is there or not.
    std::string answer;
    for (int i = 0; i < 500 && answer.empty(); ++i) {
      try {
        // Whichever loopback address the bind took.
        Client cl(std::stoi(p), i % 2 == 0 ? "127.0.0.1" : "::1");
        // A request with no Host is enough: any reply starting with "HTTP/1.1 " proves that
        // serving has started.
        cl.Send("GET / HTTP/1.1\r\n\r\n");
        answer = cl.ReadToEnd();
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
    const bool warned = proxy.Err().find("WARNING: listening on ") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << proxy.Err();
    if (c.warns) {
      EXPECT_NE(proxy.Err().find(" beyond loopback without --username/--password: anyone who can "
                                 "reach this address can use the proxy\n"),
                std::string::npos)
          << proxy.Err();
    }
    // Each case stops its own proxy before the next one starts on a new port.
    proxy.Signal(SIGTERM);
    proxy.Wait(30s);
  }
}

}  // namespace
}  // namespace ravik
