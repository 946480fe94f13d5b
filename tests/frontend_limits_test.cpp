// The front end's limits against slow and idle clients: the request-head and keep-alive time
// limits, the cap on client connections, and the silence limit of a half-closed tunnel. The
// limits are shortened here; the direct TCP dialer stands in for the stream proxy.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/listener.hpp"
#include "support/http_fixtures.hpp"

namespace ravik {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::IoThread;
using testing::OriginServer;
using testing::tcpDialer;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A read that blocks longer than this fails the test instead of hanging it.
void BoundReads(Client& c, std::chrono::seconds limit = 20s) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Whether the proxy closed the connection (rather than the read running into its bound).
bool ClosedByProxy(Client& c) {
  char b;
  boost::system::error_code ec;
  for (;;) {
    c.socket().read_some(asio::buffer(&b, 1), ec);
    if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

class FrontendLimits : public ::testing::Test {
 protected:
  void Start(frontend::serverLimits limits) {
    dialer = std::make_shared<tcpDialer>();
    dialer->ex = iot.io.get_executor();
    handler = std::make_shared<frontend::l4HTTPProxyHandler<tcpDialer>>();
    handler->proxy = dialer;
    handler->limits = limits;
    auto accs = frontend::listenHTTPProxy(iot.io.get_executor(), "127.0.0.1", "0");
    ASSERT_TRUE(accs);
    acceptors = std::move(*accs);
    port = acceptors[0].local_endpoint().port();
    asio::co_spawn(iot.io, frontend::serveL4HTTPProxy<tcpDialer>(acceptors[0], handler),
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
  std::shared_ptr<tcpDialer> dialer;
  std::shared_ptr<frontend::l4HTTPProxyHandler<tcpDialer>> handler;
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
  for (int i = 0; i < 200 && iot.Call([&] { return handler->slots->Active(); }) < 4; ++i) {
    std::this_thread::sleep_for(10ms);
  }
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

}  // namespace
}  // namespace ravik
