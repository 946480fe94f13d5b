// The HTTP proxy front end on plain TCP: helpers, the byte relay, and the server with a direct
// TCP dialer standing in for the stream proxy (the real tunnel is driven in
// http_proxy_integration_test.cpp).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/auth.hpp"
#include "frontend/connect.hpp"
#include "frontend/content_type.hpp"
#include "frontend/forward_target.hpp"
#include "frontend/gzip_decoder.hpp"
#include "frontend/headers.hpp"
#include "frontend/listener.hpp"
#include "frontend/relay.hpp"
#include "frontend/reply.hpp"
#include "internal/logger.hpp"
#include "support/eventually.hpp"
#include "support/http_fixtures.hpp"
#include "support/process.hpp"

namespace ravik {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::IoThread;
using testing::MaskDate;
using testing::OriginServer;
using testing::TcpConn;
using testing::TcpDialer;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TEST(HttpProxyHelpers, AuthorityWithPort) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"example.com:8443", "example.com:8443"},
      {"example.com", "example.com:443"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"[2001:db8::1]", "[2001:db8::1]:443"},
      {"2001:db8::1", "[2001:db8::1]:443"},
      {"example.com:", "example.com:"},
      {":443", ":443"},
      {"[::1]:80:90", "[[::1]:80:90]:443"},  // failed split: the default port is added
  };
  for (const auto& c : cases) {
    auto r = frontend::authorityWithPort(c.in, "443");
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  auto empty = frontend::authorityWithPort("", "443");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty authority");
}

TEST(HttpProxyHelpers, AuthHeaderAndListenAddress) {
  EXPECT_EQ(frontend::makeAuthHeader("user", "pass"), "Basic dXNlcjpwYXNz");
  // The user name's own colon stays inside the encoded text.
  EXPECT_EQ(frontend::makeAuthHeader("a:b", "c"), "Basic YTpiOmM=");
  EXPECT_EQ(frontend::makeAuthHeader("user", ""), "");
  EXPECT_EQ(frontend::makeAuthHeader("", "pass"), "");

  EXPECT_TRUE(frontend::constantTimeEqual("Basic dXNlcjpwYXNz", "Basic dXNlcjpwYXNz"));
  EXPECT_FALSE(frontend::constantTimeEqual("basic dXNlcjpwYXNz", "Basic dXNlcjpwYXNz"));
  EXPECT_FALSE(frontend::constantTimeEqual("Basic dXNlcjpwYXN", "Basic dXNlcjpwYXNz"));
  EXPECT_FALSE(frontend::constantTimeEqual("", "Basic dXNlcjpwYXNz"));

  EXPECT_EQ(frontend::listenAddress("0.0.0.0", "28000"), "0.0.0.0:28000");
  EXPECT_EQ(frontend::listenAddress("::1", "28000"), "[::1]:28000");
  EXPECT_EQ(frontend::listenAddress("", "28000"), ":28000");
}

TEST(HttpProxyHelpers, CopyHeaderCanonicalInOrderAndAdditive) {
  http::fields src;
  src.insert("set-cookie", "a=1");
  src.insert("content-type", "text/plain");
  src.insert("SET-COOKIE", "b=2");
  src.insert("x-weird header", "v");  // not a token: left as it is
  http::fields dst;
  dst.insert("Set-Cookie", "z=0");
  frontend::copyHeader(dst, src);
  std::vector<std::string> got;
  for (const auto& f : dst)
    got.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  EXPECT_EQ(got, (std::vector<std::string>{"Set-Cookie: z=0", "Set-Cookie: a=1", "Set-Cookie: b=2",
                                           "Content-Type: text/plain", "x-weird header: v"}));
  EXPECT_EQ(frontend::canonicalHeaderKey("x-content-type-OPTIONS"), "X-Content-Type-Options");
}

TEST(HttpProxyHelpers, HeaderTokenLists) {
  const std::pair<const char*, bool> cases[] = {
      {"keep-alive", true},
      {"Upgrade, KEEP-ALIVE", true},
      {" ,, keep-alive\t,", true},
      {"keep-alived", false},
      {"", false},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(frontend::headerHasToken(value, "keep-alive"), want) << value;
  }
}

// IMF-fixdate in GMT, whatever the local zone.
TEST(HttpProxyHelpers, DateFieldValue) {
  const std::pair<long long, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4133980799, "Fri, 31 Dec 2100 23:59:59 GMT"},
  };
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "<+0545>-5:45", 1);
  tzset();
  for (const auto& [secs, want] : cases) {
    EXPECT_EQ(frontend::httpDate(std::chrono::system_clock::from_time_t(secs)), want) << secs;
  }
  oldTz != nullptr ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
}

TEST(HttpProxyHelpers, GzipDecoderStreamsMembersInBoundedSlicesAndDetectsTruncation) {
  // Everything decoded from what was fed, checking that no slice passes the bound.
  auto drain = [](frontend::GzipDecoder& d, std::string& out) -> bool {
    for (;;) {
      auto slice = d.Next();
      if (!slice) return false;
      if (slice->empty()) return true;
      EXPECT_LE(slice->size(), frontend::GzipDecoder::kSlice);
      out += *slice;
    }
  };
  // The second member is 4 MiB of zeros in a few KiB: one piece of input, many slices.
  const std::string a(100000, 'a'), b = "second member", zeros(4 << 20, '\0');
  const std::string z =
      testing::GzipCompress(a) + testing::GzipCompress(b) + testing::GzipCompress(zeros);
  for (size_t step : {size_t{7}, z.size()}) {
    frontend::GzipDecoder d;
    std::string out;
    for (size_t i = 0; i < z.size(); i += step) {
      d.Feed(std::string_view(z).substr(i, step));
      ASSERT_TRUE(drain(d, out));
    }
    EXPECT_TRUE(d.Finish());
    EXPECT_TRUE(out == a + b + zeros) << "pieces of " << step << ": " << out.size() << " bytes";
  }

  frontend::GzipDecoder cut;
  std::string partial;
  cut.Feed(std::string_view(z).substr(0, z.size() / 3));
  ASSERT_TRUE(drain(cut, partial));
  EXPECT_FALSE(cut.Finish());

  frontend::GzipDecoder bad;
  std::string junk;
  bad.Feed("this is not gzip at all");
  EXPECT_FALSE(drain(bad, junk));
}

TEST(HttpProxyHelpers, ForwardTarget) {
  struct Case {
    std::string target, host, dial, uri, hostHeader, log;
  } cases[] = {
      {"http://example.com/a?b=1", "", "example.com:80", "/a?b=1", "example.com",
       "http://example.com/a?b=1"},
      {"/x", "example.com:8080", "example.com:8080", "/x", "example.com:8080",
       "http://example.com:8080/x"},
      {"https://example.com", "other", "example.com:443", "/", "example.com",
       "https://example.com/"},
      {"HTTP://[2001:db8::1]:8080/p", "", "[2001:db8::1]:8080", "/p", "[2001:db8::1]:8080",
       "http://[2001:db8::1]:8080/p"},
      {"http://user:secret@example.com/", "", "example.com:80", "/", "example.com",
       "http://user:xxxxx@example.com/"},
  };
  for (const auto& c : cases) {
    auto ft = frontend::makeForwardTarget(c.target, c.host);
    ASSERT_TRUE(ft) << c.target;
    EXPECT_FALSE(ft->err) << c.target;
    EXPECT_EQ(ft->dialAddr, c.dial);
    EXPECT_EQ(ft->requestURI, c.uri);
    EXPECT_EQ(ft->hostHeader, c.hostHeader);
    EXPECT_EQ(ft->logURL, c.log);
  }
  auto withUser = frontend::makeForwardTarget("http://user:secret@example.com/", "");
  EXPECT_EQ(withUser->authorization, "Basic dXNlcjpzZWNyZXQ=");

  auto ftp = frontend::makeForwardTarget("ftp://example.com/f", "");
  ASSERT_TRUE(ftp && ftp->err);
  EXPECT_EQ(ftp->err->message(), "unsupported protocol scheme \"ftp\"");
  auto opaque = frontend::makeForwardTarget("mailto:a@example.com", "");
  ASSERT_TRUE(opaque && opaque->err);
  EXPECT_EQ(opaque->logURL, "mailto:a@example.com");
  auto noHost = frontend::makeForwardTarget("/x", "");
  ASSERT_TRUE(noHost && noHost->err);
  EXPECT_EQ(noHost->err->message(), "http: no Host in request URL");
  // Found by fuzzing: the URL parser's own assertion aborted the proxy on these (an empty path
  // after the scheme with more behind it).
  for (const char* t : {"http:?", "http:?a", "http:#", "ftp:|", "http:<x>", "a: "}) {
    auto bad = frontend::makeForwardTarget(t, "p");
    ASSERT_FALSE(bad) << t;
    EXPECT_EQ(bad.error().message(), fmt::format("malformed request URI \"{}\"", t));
  }
}

TEST(HttpProxyHelpers, DetectContentType) {
  EXPECT_EQ(frontend::detectContentType("  <!DOCTYPE html><p>x"), "text/html; charset=utf-8");
  EXPECT_EQ(frontend::detectContentType("<html>"), "text/html; charset=utf-8");
  EXPECT_EQ(frontend::detectContentType("hello\nworld"), "text/plain; charset=utf-8");
  EXPECT_EQ(frontend::detectContentType(std::string("\x00\x01\x02", 3)),
            "application/octet-stream");
}

// --- byte relay ---

struct SocketPair {
  explicit SocketPair(asio::io_context& io) : a(io), b(io) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.connect(acc.local_endpoint());
    b = acc.accept();
  }
  tcp::socket a, b;
};

std::string readAll(tcp::socket& s) {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) return out;
  }
}

TEST(RelayTCP, HalfCloseBothWaysAndPendingBytesFirst) {
  asio::io_context io;
  SocketPair client(io), dest(io);  // relay between client.b and dest.a
  TcpConn destConn(std::move(dest.a));
  bool done = false;
  asio::co_spawn(io, frontend::RelayTCP(client.b, destConn, "early"),
                 [&](std::exception_ptr) { done = true; });
  std::thread t([&] { io.run(); });

  // The destination answers 100 bytes and finishes while the client still sends.
  asio::write(client.a, asio::buffer(std::string("ping")));
  asio::write(dest.b, asio::buffer(std::string(100, 'x')));
  dest.b.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(client.a), std::string(100, 'x'));  // then end of stream
  asio::write(client.a, asio::buffer(std::string("after")));
  client.a.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(dest.b), "earlypingafter");
  t.join();  // returns once both directions ended and the relay closed both sides
  EXPECT_TRUE(done);
  EXPECT_FALSE(client.b.is_open());
  EXPECT_EQ(destConn.closes, 1);
}

TEST(RelayTCP, IdleTunnelsHoldNoBuffer) {
  constexpr int kTunnels = 50;
  asio::io_context io;
  std::vector<std::unique_ptr<SocketPair>> clients, dests;
  int ended = 0;
  for (int i = 0; i < kTunnels; ++i) {
    clients.push_back(std::make_unique<SocketPair>(io));
    dests.push_back(std::make_unique<SocketPair>(io));
    asio::co_spawn(io, frontend::RelayTCP(clients[i]->b, dests[i]->a),
                   [&](std::exception_ptr) { ++ended; });
  }
  std::thread t([&] { io.run(); });
  // Bytes both ways through every tunnel, then silence.
  for (int i = 0; i < kTunnels; ++i) {
    std::string got(4, 0);
    asio::write(clients[i]->a, asio::buffer(std::string("ping")));
    asio::read(dests[i]->b, asio::buffer(got));
    EXPECT_EQ(got, "ping");
    asio::write(dests[i]->b, asio::buffer(std::string("pong")));
    asio::read(clients[i]->a, asio::buffer(got));
    EXPECT_EQ(got, "pong");
  }
  // The pool is the loop thread's: ask there.
  auto inUse = [&] {
    return asio::post(io,
                      asio::use_future([] { return frontend::RelayBufferPool::local().inUse(); }))
        .get();
  };
  size_t held = inUse();
  testing::Eventually([&] { return (held = inUse()) == 0; }, 30s);
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < kTunnels; ++i) {
    clients[i]->a.shutdown(tcp::socket::shutdown_send);
    dests[i]->b.shutdown(tcp::socket::shutdown_send);
  }
  t.join();
  EXPECT_EQ(ended, kTunnels);
}

// --- the server with a direct TCP dialer ---

class ProxyServer : public ::testing::Test {
 protected:
  void Start(std::string authHeader = "") {
    dialer = std::make_shared<TcpDialer>();
    dialer->ex = iot.io.get_executor();
    auto h = std::make_shared<frontend::L4HTTPProxyHandler<TcpDialer>>();
    h->authHeader = std::move(authHeader);
    h->proxy = dialer;
    auto accs = frontend::listenHTTPProxy(iot.io.get_executor(), "127.0.0.1", "0");
    ASSERT_TRUE(accs);
    acceptors = std::move(*accs);
    port = acceptors[0].local_endpoint().port();
    asio::co_spawn(iot.io, frontend::serveL4HTTPProxy<TcpDialer>(acceptors[0], h), asio::detached);
  }
  void CaptureLog() {
    logFile = std::tmpfile();
    log::SetOutputFd(fileno(logFile));
  }
  std::string Log() {
    std::fflush(logFile);
    std::string out;
    std::rewind(logFile);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, logFile)) > 0) out.append(buf, n);
    return out;
  }
  void TearDown() override {
    iot.Call([&] {
      for (auto& a : acceptors) a.close();
      return 0;
    });
    if (logFile) log::SetOutputFd(2);
  }

  IoThread iot;
  std::shared_ptr<TcpDialer> dialer;
  std::vector<tcp::acceptor> acceptors;
  uint16_t port = 0;
  FILE* logFile = nullptr;
};

TEST_F(ProxyServer, AuthenticationRepliesAndKeepAlive) {
  Start(frontend::makeAuthHeader("user", "pass"));
  OriginServer origin(iot.io, [](const OriginServer::Request&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/";
  const std::string want407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Proxy-Authenticate: Basic realm=\"Proxy\"\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: DATE\r\n"
      "Content-Length: 30\r\n\r\n"
      "Proxy authentication required\n";
  Client c(port);
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"", 407},
      {"Proxy-Authorization: basic dXNlcjpwYXNz\r\n", 407},
      {"Proxy-Authorization: Basic dXNlcjpw\r\n YXNz\r\n", 407},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz\r\n", 200},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: x\r\n", 200},
      {"Proxy-Authorization: x\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n", 407},
  };
  // All on one client connection: a rejected request leaves it usable.
  for (const auto& cs : cases) {
    c.Send("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cs.header + "\r\n");
    std::string raw = c.ReadResponse();
    EXPECT_EQ(c.last.result_int(), cs.status) << cs.header;
    if (cs.status == 407) {
      EXPECT_EQ(MaskDate(raw), want407);
    }
  }
  // CONNECT is checked too; a request body of a rejected request is skipped.
  c.Send("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  EXPECT_EQ(MaskDate(c.ReadResponse()), want407);
  c.Send("POST " + url + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(MaskDate(c.ReadResponse()), want407);
  c.Send("GET " + url + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  c.ReadResponse();
  EXPECT_EQ(c.last.body(), "ok");
  EXPECT_EQ(origin.Requests().size(), 3u);
  EXPECT_EQ(dialer->Targets().size(), 3u);  // nothing dialled for rejected requests
}

TEST_F(ProxyServer, ConnectTunnelRepliesAndPipelinedBytes) {
  Start();
  CaptureLog();
  // An echo server as the destination.
  tcp::acceptor echo(iot.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      iot.io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await echo.async_accept(asio::use_awaitable);
        char buf[1024];
        for (;;) {
          auto [ec, n] =
              co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (n) co_await asio::async_write(s, asio::buffer(buf, n), asio::use_awaitable);
          if (ec) break;
        }
        s.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  const std::string target = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());

  Client c(port);
  // The TLS hello of an eager client may travel right behind the CONNECT head.
  c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nearly bytes|");
  EXPECT_EQ(c.ReadExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  c.Send("more");
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadToEnd(), "early bytes|more");

  // Failures: no host at all, then a failing dial; both keep the connection.
  Client d(port);
  d.Send("CONNECT / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(MaskDate(d.ReadResponse()),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 13\r\n\r\n"
            "Invalid host\n");
  dialer->fail = true;
  d.Send("CONNECT example.com HTTP/1.1\r\n\r\n");
  EXPECT_EQ(MaskDate(d.ReadResponse()),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 33\r\n\r\n"
            "Unable to connect to destination\n");
  d.Send("CONNECT [2001:db8::1] HTTP/1.1\r\n\r\nCONNECT 2001:db8::1 HTTP/1.1\r\n\r\n");
  d.ReadResponse();
  d.ReadResponse();
  EXPECT_EQ(dialer->Targets(),
            (std::vector<std::string>{target, "example.com:443", "[2001:db8::1]:443",
                                      "[2001:db8::1]:443"}));
  EXPECT_NE(Log().find("l4 http proxy: connect example.com:443 failed: dial refused by test"),
            std::string::npos);
}

TEST_F(ProxyServer, ClientLeavingDuringDialCancelsIt) {
  Start();
  dialer->hang = true;
  Client c(port);
  c.Send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(testing::Eventually([&] { return !dialer->Targets().empty(); }, 30s));
  c.Close();
  testing::Eventually([&] { return dialer->cancelled != 0; }, 30s);
  EXPECT_EQ(dialer->cancelled, 1);
}

TEST_F(ProxyServer, ForwardsPlainRequests) {
  Start();
  CaptureLog();
  const std::string big(200000, 'z');
  OriginServer origin(iot.io, [&](const OriginServer::Request& r) -> std::string {
    const auto target = std::string(r.msg.target());
    if (target == "/cookies") {
      return "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Other: y\r\nSet-Cookie: b=2\r\n"
             "Content-Length: 0\r\n\r\n";
    }
    if (target == "/missing") return "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope";
    if (target == "/gzip") {
      std::string z = testing::GzipCompress(big);
      return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
             "Content-Length: " +
             std::to_string(z.size()) + "\r\n\r\n" + z;
    }
    if (target == "/redirect") {
      return "HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n";
    }
    if (target == "/echo") {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(r.msg.body().size()) + "\r\n\r\n" + r.msg.body();
    }
    if (target == "/sniff")
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html><p>hi</p></html>";
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  const std::string hostPort = "127.0.0.1:" + std::to_string(origin.port);
  const std::string base = "http://" + hostPort;

  Client c(port);
  // Several requests on one client connection, each on a fresh upstream connection.
  c.Send("GET " + base +
         "/a?b=1 HTTP/1.1\r\nHost: ignored.example\r\nProxy-Authorization: x\r\n"
         "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nX-Custom: 1\r\n"
         "TE: trailers\r\nTrailer: X-Sum\r\nUpgrade: h2c\r\nKeep-Alive: timeout=5\r\n\r\n");
  c.ReadResponse();
  EXPECT_EQ(c.last.body(), "ok");
  const std::string head = origin.Requests().at(0).head;
  EXPECT_TRUE(head.starts_with("GET /a?b=1 HTTP/1.1\r\nHost: " + hostPort + "\r\n")) << head;
  EXPECT_EQ(head.find("Proxy-"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Custom: 1\r\n"), std::string::npos) << head;
  // Hop-by-hop fields of the client go on as they are.
  for (const char* f : {"Te: trailers\r\n", "Trailer: X-Sum\r\n", "Upgrade: h2c\r\n",
                        "Keep-Alive: timeout=5\r\n"}) {
    EXPECT_NE(head.find(f), std::string::npos) << f << head;
  }
  EXPECT_NE(head.find("Accept-Encoding: gzip\r\n"), std::string::npos) << head;

  c.Send("GET " + base + "/cookies HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string raw = c.ReadResponse();
  EXPECT_NE(raw.find("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos) << raw;

  c.Send("GET " + base + "/missing HTTP/1.1\r\nHost: x\r\n\r\n");
  c.ReadResponse();
  EXPECT_EQ(c.last.result_int(), 404);
  EXPECT_EQ(c.last.body(), "nope");

  c.Send("GET " + base + "/gzip HTTP/1.1\r\nHost: x\r\n\r\n");
  raw = c.ReadResponse();
  EXPECT_EQ(c.last.body(), big);
  EXPECT_EQ(raw.find("Content-Encoding"), std::string::npos);
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos);

  // A client that asks for gzip itself gets the encoded body as it is.
  c.Send("GET " + base + "/gzip HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
  raw = c.ReadResponse();
  EXPECT_NE(raw.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_EQ(c.last.body(), testing::GzipCompress(big));

  c.Send("GET " + base + "/redirect HTTP/1.1\r\nHost: x\r\n\r\n");
  c.ReadResponse();
  EXPECT_EQ(c.last.result_int(), 301);
  EXPECT_EQ(c.last[http::field::location], "/elsewhere");

  // Bodies both ways: fixed length and chunked from the client.
  const std::string body(1 << 20, 'b');
  c.Send("POST " + base + "/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  c.ReadResponse();
  EXPECT_EQ(c.last.body(), body);
  c.Send("POST " + base +
         "/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  c.ReadResponse();
  EXPECT_EQ(c.last.body(), "hello world");

  // Origin-form request: the Host field names the destination.
  c.Send("GET /plain HTTP/1.1\r\nHost: localhost:" + std::to_string(origin.port) + "\r\n\r\n");
  c.ReadResponse();
  EXPECT_EQ(c.last.body(), "ok");

  // HEAD: the head only, its Content-Length passed on.
  c.Send("HEAD " + base + "/missing HTTP/1.1\r\nHost: x\r\n\r\n");
  raw = c.ReadResponse(true);
  EXPECT_NE(raw.find("Content-Length: 4\r\n"), std::string::npos) << raw;

  // A body ended by the origin's close, without a type: sniffed and sent chunked.
  c.Send("GET " + base + "/sniff HTTP/1.1\r\nHost: x\r\n\r\n");
  raw = c.ReadResponse();
  EXPECT_NE(raw.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << raw;
  EXPECT_EQ(c.last.body(), "<html><p>hi</p></html>");

  // The origin's "Connection: close" reaches the client, and the proxy closes after it.
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  EXPECT_EQ(c.ReadToEnd(), "");

  // Lower-case connect is not a tunnel; it is forwarded (and refused by the transport).
  Client c2(port);
  c2.Send("connect example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  raw = c2.ReadResponse();
  EXPECT_EQ(c2.last.result_int(), 503) << raw;
  EXPECT_EQ(origin.connections, 11);
  EXPECT_NE(Log().find("l4 http proxy: request to example.com:443 failed: unsupported protocol "
                       "scheme \"example.com\""),
            std::string::npos)
      << Log();
}

TEST_F(ProxyServer, ForwardFailuresAndMaskedPassword) {
  Start();
  CaptureLog();
  Client c(port);
  const std::string want503 =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 28\r\n\r\n"
      "Failed to reach destination\n";
  c.Send("GET ftp://example.com/file HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(MaskDate(c.ReadResponse()), want503);
  dialer->fail = true;
  c.Send("GET http://user:secret@example.com/p HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(MaskDate(c.ReadResponse()), want503);
  // The origin closes without an answer.
  dialer->fail = false;
  tcp::acceptor silent(iot.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      iot.io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await silent.async_accept(asio::use_awaitable);
        char buf[1024];
        co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
        s.close();
      },
      asio::detached);
  c.Send("GET http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
         "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(c.ReadResponse()), want503);

  const std::string log = Log();
  EXPECT_NE(log.find("l4 http proxy: request to ftp://example.com/file failed: unsupported "
                     "protocol scheme \"ftp\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("l4 http proxy: request to http://user:xxxxx@example.com/p failed: dial "
                     "refused by test"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_NE(log.find("/ failed: EOF"), std::string::npos) << log;
}

TEST_F(ProxyServer, MalformedAndHTTP10Requests) {
  Start();
  OriginServer origin(iot.io, [](const OriginServer::Request&) {
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  });
  {
    Client c(port);
    c.Send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.ReadToEnd(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request: missing required Host header");
  }
  {
    Client c(port);
    c.Send("NOT A REQUEST\r\n\r\n");
    EXPECT_TRUE(c.ReadToEnd().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  {
    // HTTP/1.0 without a length: the body runs to the close.
    Client c(port);
    c.Send("GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.0\r\n\r\n");
    std::string raw = c.ReadToEnd();
    EXPECT_EQ(raw.find("chunked"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\nok")) << raw;
  }
}

// Oversized or malformed input from either side ends that request only: the proxy answers or
// cuts the reply short, and the next client is served as usual.
TEST_F(ProxyServer, HostileInputEndsOnlyItsRequest) {
  Start();
  const std::string longLine(1 << 20, 'a');
  const std::string longField(70000, 'b');
  OriginServer origin(iot.io, [&](const OriginServer::Request& r) -> std::string {
    const auto target = std::string(r.msg.target());
    if (target == "/endless-extension")
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + longLine;
    if (target == "/long-trailer")
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\nX-T: " +
             longField + "\r\n\r\n";
    if (target == "/long-field")
      return "HTTP/1.1 200 OK\r\nX-Big: " + longField + "\r\nContent-Length: 2\r\n\r\nok";
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port);
  const std::string post = "POST " + base + "/echo HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, request, replyStart;
    bool cutShort;  // a reply head went out and the body must not look complete
  };
  const std::vector<Case> cases = {
      {"origin: endless chunk extension",
       "GET " + base + "/endless-extension HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", true},
      {"origin: trailer over 64 KiB",
       "GET " + base + "/long-trailer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", true},
      {"origin: header field over 64 KiB",
       "GET " + base + "/long-field HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n", false},
      {"client: header field over 64 KiB",
       "GET " + base + "/ HTTP/1.1\r\nHost: x\r\nX-Big: " + longField + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", false},
      {"client: endless chunk extension", post + "Transfer-Encoding: chunked\r\n\r\n1;" + longLine,
       "HTTP/1.1 400 Bad Request\r\n", false},
      {"client: trailer over 64 KiB",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: " + longField + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client client(port);
      boost::system::error_code ec;
      asio::write(client.socket(), asio::buffer(c.request), ec);  // the proxy may stop reading
      const std::string raw = client.ReadToEnd();
      EXPECT_TRUE(raw.starts_with(c.replyStart)) << raw.substr(0, 200);
      if (c.cutShort) {
        EXPECT_FALSE(raw.ends_with("0\r\n\r\n")) << raw.substr(0, 200);
      }
    }
    Client normal(port);
    normal.Send("GET " + base + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(normal.ReadResponse().ends_with("\r\n\r\nok"));
  }
}

// Transfer-Encoding other than plain chunked is never read as something else: a client is
// refused (400 when the body's end cannot be known, 501 for a coding before a final chunked),
// an origin's answer becomes 502, and nothing of the body reaches the other side as a message.
TEST_F(ProxyServer, TransferCodingsOtherThanChunkedAreRefused) {
  Start();
  CaptureLog();
  std::string teSent;  // the origin answers with this Transfer-Encoding
  OriginServer origin(iot.io, [&](const OriginServer::Request& r) -> std::string {
    if (std::string(r.msg.target()) == "/coded") {
      return "HTTP/1.1 200 OK\r\n" + teSent + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    }
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port);
  struct Case {
    std::string fields;  // Transfer-Encoding lines as sent
    std::string clientReply, originReply;
  };
  const std::string r400 = "HTTP/1.1 400 Bad Request\r\n",
                    r501 = "HTTP/1.1 501 Not Implemented\r\n",
                    r502 = "HTTP/1.1 502 Bad Gateway\r\n", r200 = "HTTP/1.1 200 OK\r\n";
  const std::vector<Case> cases = {
      {"Transfer-Encoding: chunked\r\n", r200, r200},
      {"Transfer-Encoding: CHUNKED\r\n", r200, r200},
      {"Transfer-Encoding: gzip, chunked\r\n", r501, r502},
      {"Transfer-Encoding: x-unknown, chunked\r\n", r501, r502},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", r501, r502},
      {"Transfer-Encoding: chunked, gzip\r\n", r400, r502},
      {"Transfer-Encoding: x-unknown\r\n", r400, r502},
      {"Transfer-Encoding: chunked, chunked\r\n", r400, r502},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", r400, "503"},
      {"Transfer-Encoding: identity\r\n", r400, r502},
      {"Transfer-Encoding: chunked;ext=1\r\n", r400, r502},
      // Not token lists: the parser stops at the ';' or the space and never sees the chunked.
      {"Transfer-Encoding: gzip;q=1, chunked\r\n", r400, r502},
      {"Transfer-Encoding: x y, chunked\r\n", r400, r502},
      {"Transfer-Encoding:\r\n", r400, r502},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.fields);
    {
      // The rest is a request of its own if the body were misread as empty.
      Client c(port);
      c.Send("POST " + base + "/echo HTTP/1.1\r\nHost: x\r\n" + cs.fields +
             "\r\n5\r\nhello\r\n0\r\n\r\nGET " + base + "/smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
      if (cs.clientReply == r200) {
        EXPECT_TRUE(c.ReadResponse().starts_with(r200));
        EXPECT_TRUE(c.ReadResponse().starts_with(r200));  // the request behind it
      } else {
        const std::string raw = c.ReadToEnd();  // and the proxy closes
        EXPECT_TRUE(raw.starts_with(cs.clientReply)) << raw.substr(0, 200);
      }
    }
    {
      teSent = cs.fields.substr(0, cs.fields.size() - 2);
      Client c(port);
      c.Send("GET " + base + "/coded HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      const std::string raw = c.ReadToEnd();
      if (cs.originReply == "503") {
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 503 ")) << raw.substr(0, 200);
      } else {
        EXPECT_TRUE(raw.starts_with(cs.originReply)) << raw.substr(0, 200);
      }
      if (cs.originReply == r200) {
        EXPECT_TRUE(raw.ends_with("5\r\nhello\r\n0\r\n\r\n")) << raw;
      }
    }
  }
  // HTTP/1.0 has no transfer codings: a chunked 1.0 request is refused.
  Client old(port);
  old.Send("POST " + base +
           "/echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_TRUE(old.ReadToEnd().starts_with(r400));
  // Only the two plain chunked requests carried a second request behind their body.
  int second = 0;
  for (const auto& r : origin.Requests()) second += std::string(r.msg.target()) == "/smuggled";
  EXPECT_EQ(second, 2);
  EXPECT_NE(Log().find("failed: unsupported Transfer-Encoding \"gzip, chunked\""),
            std::string::npos)
      << Log();
}

TEST(HttpProxyListen, AllAddressesAndBusyPort) {
  asio::io_context io;
  auto accs = frontend::listenHTTPProxy(io.get_executor(), "0.0.0.0", "0");
  ASSERT_TRUE(accs);
  const uint16_t port = (*accs)[0].local_endpoint().port();
  for (const char* host : {"127.0.0.1", "::1"}) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
    EXPECT_FALSE(ec) << host << ": " << ec.message();
  }
  auto busy = frontend::listenHTTPProxy(io.get_executor(), "127.0.0.1", std::to_string(port));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
  auto badPort = frontend::listenHTTPProxy(io.get_executor(), "127.0.0.1", "no-such-port");
  ASSERT_FALSE(badPort);
}

}  // namespace
}  // namespace ravik
