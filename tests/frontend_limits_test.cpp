// The front end's limits against slow and idle clients: the request-head and keep-alive time
// limits, the cap on client connections, the silence limit of a half-closed tunnel, request
// bodies not waited for before authentication, and the number of header fields in a head. The
// limits are shortened here; the direct TCP dialer stands in for the stream proxy.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/auth.hpp"
#include "frontend/forward.hpp"
#include "frontend/http_read.hpp"
#include "frontend/listener.hpp"
#include "support/eventually.hpp"
#include "support/heap.hpp"
#include "support/http_fixtures.hpp"

namespace ravik {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::IoThread;
using testing::OriginServer;
using testing::TcpDialer;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace http = beast::http;

// A read that blocks longer than this fails the test instead of hanging it.
void BoundReads(Client& c, std::chrono::seconds limit = 20s) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Whether c has bytes or its end to read within 20 s. Asio's blocking reads wait again when
// SO_RCVTIMEO runs out, so a read that must not hang the test looks first.
bool Readable(Client& c) {
  pollfd p{c.socket().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 20000) > 0;
}

// Whether the proxy closed the connection (rather than the read running into its bound).
bool ClosedByProxy(Client& c) {
  char b;
  boost::system::error_code ec;
  for (;;) {
    if (!Readable(c)) return false;
    c.socket().read_some(asio::buffer(&b, 1), ec);
    if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

class FrontendLimits : public ::testing::Test {
 protected:
  void Start(frontend::ServerLimits limits, std::string authHeader = "") {
    dialer = std::make_shared<TcpDialer>();
    dialer->ex = iot.io.get_executor();
    handler = std::make_shared<frontend::L4HTTPProxyHandler<TcpDialer>>();
    handler->proxy = dialer;
    handler->limits = limits;
    handler->authHeader = std::move(authHeader);
    auto accs = frontend::listenHTTPProxy(iot.io.get_executor(), "127.0.0.1", "0");
    ASSERT_TRUE(accs);
    acceptors = std::move(*accs);
    port = acceptors[0].local_endpoint().port();
    asio::co_spawn(iot.io, frontend::serveL4HTTPProxy<TcpDialer>(acceptors[0], handler),
                   asio::detached);
  }
  void TearDown() override {
    iot.Call([&] {
      for (auto& a : acceptors) a.close();
      return 0;
    });
  }
  std::string Get(const std::string& url) { return "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

  IoThread iot;
  std::shared_ptr<TcpDialer> dialer;
  std::shared_ptr<frontend::L4HTTPProxyHandler<TcpDialer>> handler;
  std::vector<tcp::acceptor> acceptors;
  uint16_t port = 0;
};

TEST_F(FrontendLimits, SlowAndIdleClientsAreClosed) {
  Start({.requestHead = 400ms, .idle = 400ms, .maxClientConns = 64});
  OriginServer origin(iot.io, [](const OriginServer::Request&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/";
  struct Case {
    std::string name;
    std::function<void(Client&)> act;
  };
  const std::vector<Case> cases = {
      {"connects and sends nothing", [](Client&) {}},
      {"half a request head", [](Client& c) { c.Send("GET / HTTP/1.1\r\nHost: x\r\n"); }},
      {"a head trickled byte by byte",
       [](Client& c) {
         // Bytes keep coming, but the head as a whole takes longer than its limit.
         const std::string head = "GET http://example.com/ HTTP/1.1\r\nX-Slow: ";
         boost::system::error_code ec;
         for (int i = 0; i < 100 && !ec; ++i) {
           asio::write(c.socket(), asio::buffer(head.substr(i % head.size(), 1)), ec);
           std::this_thread::sleep_for(20ms);
         }
       }},
      {"idle after a request on a kept connection",
       [&](Client& c) {
         c.Send(Get(url));
         EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\nok"));
       }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Client c(port);
    BoundReads(c);
    cs.act(c);
    EXPECT_TRUE(ClosedByProxy(c));
  }
}

TEST_F(FrontendLimits, AtTheCapWaitingClientsMakeRoomAndServingOnesAreKept) {
  Start({.halfClosedTunnel = 200ms, .maxClientConns = 4});
  OriginServer origin(iot.io, [](const OriginServer::Request&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/";

  // Far more half-sent heads than places: each new client closes the longest-waiting one, and
  // a normal client is answered among them.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<Client>(port));
    slow.back()->Send("GET / HTTP/1.1\r\n");
  }
  for (int round = 0; round < 3; ++round) {
    Client normal(port);
    BoundReads(normal);
    normal.Send(Get(url));
    EXPECT_TRUE(normal.ReadResponse().ends_with("\r\n\r\nok")) << round;
  }
  BoundReads(*slow.front());
  EXPECT_TRUE(ClosedByProxy(*slow.front()));
  slow.clear();

  // Tunnels in use are never closed to make room: a client beyond them waits its turn.
  tcp::acceptor sink(iot.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "127.0.0.1:" + std::to_string(sink.local_endpoint().port());
  std::vector<std::unique_ptr<Client>> tunnels;
  for (int i = 0; i < 4; ++i) {
    tunnels.push_back(std::make_unique<Client>(port));
    BoundReads(*tunnels.back());
    tunnels.back()->Send("CONNECT " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tunnels.back()->ReadExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  }
  ASSERT_TRUE(testing::Eventually(
      [&] { return iot.Call([&] { return handler->slots->Active(); }) == 4; }, 30s));
  Client late(port);
  BoundReads(late);
  late.Send(Get(url));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(iot.Call([&] { return handler->slots->Active(); }), 4u);
  EXPECT_EQ(origin.connections, 3);  // the late request has not been taken
  // The client leaves; the half-closed tunnel then ends on its silence limit.
  tunnels.front()->Close();
  EXPECT_TRUE(late.ReadResponse().ends_with("\r\n\r\nok"));
}

TEST_F(FrontendLimits, HalfClosedTunnelEndsWhenTheOpenSideStaysSilent) {
  Start({.halfClosedTunnel = 400ms});
  tcp::acceptor dest(iot.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "127.0.0.1:" + std::to_string(dest.local_endpoint().port());

  // The client ends its sending side; the destination neither answers nor closes.
  Client c(port);
  BoundReads(c);
  c.Send("CONNECT " + target + " HTTP/1.1\r\n\r\n");
  tcp::socket peer = dest.accept();
  EXPECT_EQ(c.ReadExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  c.Send("hello");
  c.ShutdownWrite();
  // While bytes flow, the tunnel stays, well past the limit.
  for (int i = 0; i < 8; ++i) {
    asio::write(peer, asio::buffer(std::string("tick")));
    EXPECT_EQ(c.ReadExactly(4), "tick");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ClosedByProxy(c));
  std::string got(5, '\0');
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(got, "hello");
  char b;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// A head: the start line, then count fields named a with empty values.
std::string HeadWithFields(const std::string& startLine, std::size_t count) {
  std::string head = startLine + "\r\n";
  for (std::size_t i = 0; i < count; ++i) head += "a:\r\n";
  return head + "\r\n";
}

TEST_F(FrontendLimits, BodiesThatNeverComeHoldNoPlaceBeforeAuthentication) {
  Start({.maxClientConns = 4}, frontend::makeAuthHeader("u", "p"));
  OriginServer origin(iot.io, [](const OriginServer::Request&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/";

  // Three times as many clients as places, each announcing a body it never sends.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(std::make_unique<Client>(port));
    BoundReads(*waiting.back());
    waiting.back()->Send("POST " + url + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n");
  }
  for (int round = 0; round < 3; ++round) {
    Client authed(port);
    BoundReads(authed);
    authed.Send("GET " + url + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " +
                frontend::makeAuthHeader("u", "p") + "\r\n\r\n");
    ASSERT_TRUE(Readable(authed)) << round;
    ASSERT_TRUE(authed.ReadResponse().ends_with("\r\n\r\nok")) << round;
  }
  for (auto& c : waiting) {
    ASSERT_TRUE(Readable(*c));
    const std::string res = c->ReadResponse();
    ASSERT_TRUE(res.starts_with("HTTP/1.1 407 ")) << res;
    EXPECT_NE(res.find("\r\nConnection: close\r\n"), std::string::npos) << res;
    EXPECT_TRUE(ClosedByProxy(*c));
  }
}

TEST_F(FrontendLimits, ARefusedRequestKeepsItsConnectionOnlyWhenItsBodyIsAllThere) {
  Start({}, frontend::makeAuthHeader("u", "p"));
  OriginServer origin(iot.io, [](const OriginServer::Request&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/";
  const std::string authed = "GET " + url + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " +
                             frontend::makeAuthHeader("u", "p") + "\r\n\r\n";
  const std::string post = "POST " + url + " HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"no body", "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"a whole body", post + "Content-Length: 5\r\n\r\nhello", true},
      {"a whole chunked body", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       true},
      {"no byte of the body", post + "Content-Length: 1\r\n\r\n", false},
      {"part of the body", post + "Content-Length: 10\r\n\r\nhello", false},
      {"part of a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", false},
      {"a body held back for 100 Continue",
       post + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n", false},
      // Closed with most of it unread: the reply must still arrive whole, not be lost to a
      // reset.
      {"a body too large to skip",
       post + "Content-Length: 4194304\r\n\r\n" + std::string(4 << 20, 'x'), false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Client c(port);
    BoundReads(c);
    c.Send(cs.request);
    ASSERT_TRUE(Readable(c));
    const std::string res = c.ReadResponse();
    ASSERT_TRUE(res.starts_with("HTTP/1.1 407 ")) << res;
    EXPECT_TRUE(res.ends_with("\r\n\r\nProxy authentication required\n")) << res;
    EXPECT_EQ(res.find("\r\nConnection: close\r\n") == std::string::npos, cs.kept) << res;
    if (cs.kept) {
      c.Send(authed);
      ASSERT_TRUE(Readable(c));
      EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\nok"));
    } else {
      EXPECT_TRUE(ClosedByProxy(c));
    }
  }
}

TEST_F(FrontendLimits, HeadsWithTooManyFieldsAreRefused) {
  Start({});
  OriginServer origin(iot.io, [&](const OriginServer::Request& r) -> std::string {
    const std::string t(r.msg.target());
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Length: 2";
    if (t == "/over-the-cap") return HeadWithFields(status, frontend::kMaxHeaderFields) + "ok";
    if (t == "/at-the-cap") return HeadWithFields(status, frontend::kMaxHeaderFields - 1) + "ok";
    if (t == "/empty-fields") return HeadWithFields(status, 60000) + "ok";  // 240 KB
    if (t == "/300-KiB") {
      std::string head = status + "\r\n";
      for (int i = 0; i < 10; ++i) head += "X-Big: " + std::string(30 * 1024, 'v') + "\r\n";
      return head + "\r\nok";
    }
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  tcp::acceptor sink(iot.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string tunnel =
      "CONNECT 127.0.0.1:" + std::to_string(sink.local_endpoint().port()) + " HTTP/1.1";
  const std::string get = "GET http://127.0.0.1:" + std::to_string(origin.port);
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      // Clients.
      {"260,000 empty fields in a client's head", HeadWithFields(tunnel, 260000), "431"},
      {"a client's head one field over the cap",
       HeadWithFields(tunnel, frontend::kMaxHeaderFields + 1), "431"},
      {"a client's head at the cap", HeadWithFields(tunnel, frontend::kMaxHeaderFields), "200"},
      // Origins: any failure to get a usable answer head is the transport's 503.
      {"60,000 empty fields in an answer", get + "/empty-fields HTTP/1.1\r\nHost: x\r\n\r\n",
       "503"},
      {"an answer one field over the cap", get + "/over-the-cap HTTP/1.1\r\nHost: x\r\n\r\n",
       "503"},
      {"a 300 KiB answer head", get + "/300-KiB HTTP/1.1\r\nHost: x\r\n\r\n", "503"},
      {"an answer at the cap", get + "/at-the-cap HTTP/1.1\r\nHost: x\r\n\r\n", "200"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Client c(port);
    BoundReads(c);
    c.Send(cs.request);
    // The status line only: a tunnel's answer has no end but the tunnel's.
    ASSERT_TRUE(Readable(c));
    EXPECT_EQ(c.ReadExactly(13), "HTTP/1.1 " + cs.status + " ");
  }
}

TEST(FrontendHeadMemory, AParsedHeadCostsLittleMoreThanItsBytes) {
  struct Case {
    std::string name;
    bool request;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"a 1 MB request head of empty fields", true, HeadWithFields("GET / HTTP/1.1", 262000)},
      {"a request head at the field cap", true,
       HeadWithFields("GET / HTTP/1.1", frontend::kMaxHeaderFields)},
      {"an answer head of empty fields up to its size limit", false,
       HeadWithFields("HTTP/1.1 200 OK", frontend::kMaxResponseHead / 4 - 10)},
      {"an answer head at the field cap", false,
       HeadWithFields("HTTP/1.1 200 OK", frontend::kMaxHeaderFields)},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::size_t limit = cs.request ? frontend::kMaxRequestHead : frontend::kMaxResponseHead;
    long long held = 0;
    // Fed as reads from a socket would bring it, in pieces of 64 KiB.
    const auto parse = [&](auto& p) {
      p.header_limit(limit);
      beast::flat_buffer buf;
      frontend::limitBuffer(buf, limit + 4);
      frontend::HeadLines lines;
      const auto before = static_cast<long long>(testing::HeapInUse());
      for (std::size_t at = 0; at < cs.head.size() && !p.is_header_done();) {
        const std::size_t n =
            std::min<std::size_t>({65536, cs.head.size() - at, buf.max_size() - buf.size()});
        if (n == 0) break;
        buf.commit(asio::buffer_copy(buf.prepare(n), asio::buffer(cs.head.data() + at, n)));
        at += n;
        const auto ec = frontend::putBuffered(buf, p, lines);
        if (ec && ec != http::error::need_more) break;
      }
      held = static_cast<long long>(testing::HeapInUse()) - before -
             static_cast<long long>(buf.capacity());
    };
    if (cs.request) {
      http::request_parser<http::buffer_body> p;
      parse(p);
    } else {
      http::response_parser<http::buffer_body> p;
      parse(p);
    }
    // A parsed field costs its bytes and a bounded overhead; beyond the cap nothing is parsed.
    EXPECT_LT(held, static_cast<long long>(cs.head.size() + frontend::kMaxHeaderFields * 128))
        << held << " bytes held for a head of " << cs.head.size();
  }
}

}  // namespace
}  // namespace ravik
