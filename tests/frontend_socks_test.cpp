// SOCKS5 and SOCKS4/4a on the HTTP proxy's port: raw handshakes against the front end in-process
// (the direct TCP dialer stands in for the stream proxy), then real clients (curl, a headless
// Chromium) through the real `ravik-cli l4-http-proxy` and the testbed's tunnel endpoint.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/auth.hpp"
#include "frontend/listener.hpp"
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
using testing::Echo;
using testing::FreePort;
using testing::IoThread;
using testing::OriginServer;
using testing::Sha256Hex;
using testing::TcpConn;
using testing::TcpDialer;
using testing::TcpServer;
using testing::TempDir;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Bytes from a list of values, for handshakes written out byte by byte.
std::string B(std::initializer_list<int> v) {
  // Tests SOCKS5 and SOCKS4/4a on the HTTP proxy's port in two layers. SocksFrontend runs two
  // in-process front ends, one open and one with credentials, whose shared dialer fails for a few
  // reserved host names and otherwise dials directly. It feeds them hand-built handshakes and
  // compares the replies byte by byte as hex. SocksTunnel starts the command-line proxy against
  // the registered testbed and drives curl and Chromium through it to origin servers on their own
  // loop, checking bodies, hashes and the proxy's hook and log output. Each fixture's TearDown
  // stops what its SetUp or StartProxy started.
  std::string s;
  for (int x : v) s.push_back(static_cast<char>(x));
  return s;
}

std::string Port16(uint16_t p) {
  // Big-endian port: Port16(443) gives {1, 187}, because 443 is 0x01BB.
  return B({p >> 8, p & 0xff});
}

// SOCKS5 replies and handshake pieces.
std::string Reply5(int code) {
  // SOCKS5 reply layout: version 5, the reply code, a reserved zero, address type 1 (IPv4), then
  // four zero address bytes and two zero port bytes, ten bytes in all.
  return B({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
}
const std::string kGreetNoAuth = B({5, 1, 0});
const std::string kChoseNoAuth = B({5, 0});
const std::string kChosePassword = B({5, 2});
std::string Login(const std::string& user, const std::string& pass) {
  // Username/password sub-negotiation: version 1, then the length-prefixed user and password.
  // Login("us:er", "pw") gives 01 05 "us:er" 02 "pw".
  return B({1, static_cast<int>(user.size())}) + user + B({static_cast<int>(pass.size())}) + pass;
}
std::string Connect5Domain(const std::string& host, uint16_t port, int cmd = 1) {
  // Command 1 is CONNECT; address type 3 is a host name preceded by its one-byte length.
  return B({5, cmd, 0, 3, static_cast<int>(host.size())}) + host + Port16(port);
}
std::string Connect5V4(uint16_t port, int cmd = 1) {
  // Address type 1 followed by the four bytes of 127.0.0.1.
  return B({5, cmd, 0, 1, 127, 0, 0, 1}) + Port16(port);
}
std::string Connect5V6Loopback(uint16_t port) {
  // Address type 4 followed by the sixteen bytes of ::1.
  return B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + Port16(port);
}
std::string Connect4(uint16_t port, const std::string& user, int cmd = 1) {
  return B({4, cmd}) + Port16(port) + B({127, 0, 0, 1}) + user + B({0});
}
std::string Connect4a(const std::string& host, uint16_t port) {
  return B({4, 1}) + Port16(port) + B({0, 0, 0, 7}) + "someone" + B({0}) + host + B({0});
}
// SOCKS4 replies start with version byte 0, then 0x5A for granted or 0x5B for rejected; the port
// and address are left zero.
const std::string kGranted4 = B({0, 0x5A, 0, 0, 0, 0, 0, 0});
const std::string kRejected4 = B({0, 0x5B, 0, 0, 0, 0, 0, 0});

// Makes failed comparisons show bytes readably: kChoseNoAuth becomes "05 00 ".
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) out += fmt::format("{:02x} ", ch);
  return out;
}

// The direct dialer, with host names that fail the way a tunnel's dial can.
struct FailingDialer {
  TcpDialer direct;
  asio::awaitable<Result<std::shared_ptr<TcpConn>>> DialContext(std::string target) {
    const std::string host = internal::SplitHostPort(target).value().first;
    auto fail = [](boost::system::error_code ec) { return Error::FromCode(ec); };
    // Each reserved name maps to one error, so each SOCKS5 reply code can be provoked on purpose;
    // only the host decides this, not the port.
    if (host == "refused.test") co_return fail(asio::error::connection_refused);
    if (host == "unreachable.test") co_return fail(asio::error::host_unreachable);
    if (host == "slow.test") co_return fail(asio::error::timed_out);
    if (host == "broken.test") co_return Error::New("CONNECT rejected with status 502");
    // A time-out of the resolver behind the dial is no dial time-out.
    if (host == "dns-slow.test") {
      // The wrapped error still carries timed_out, yet the case list expects the general failure
      // reply 1 for it, not the time-out reply 6.
      co_return Error::Wrap("DNS resolution failed for dns-slow.test: lookup: i/o timeout",
                            fail(asio::error::timed_out));
    }
    // Only this path reaches the direct dialer, whose Targets() the tests read, so the reserved
    // names never show up there.
    co_return co_await direct.DialContext(std::move(target));
  }
};

// A read that blocks longer than this fails the test instead of hanging it.
void BoundReads(Client& c, std::chrono::seconds limit = 20s) {
  // Whole seconds only: 20s becomes {20, 0}. The kernel then ends a blocking receive on this
  // socket once the limit passes.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Two front ends on the test's loop, one without and one with credentials (user "us:er",
// password "pw"), both with short limits for handshakes and idle openings.
class SocksFrontend : public ::testing::Test {
 protected:
  void SetUp() override {
    // One dialer serves both front ends, so its recorded targets accumulate across them and across
    // cases.
    dialer = std::make_shared<FailingDialer>();
    dialer->direct.ex = iot.io.get_executor();
    // Limits of 1s make the "never ends" and "never comes" cases close within about a second, well
    // before the 20s read bound.
    const frontend::ServerLimits limits{.requestHead = 1s, .idle = 1s};
    for (const bool withAuth : {false, true}) {
      auto h = std::make_shared<frontend::L4HTTPProxyHandler<FailingDialer>>();
      h->proxy = dialer;
      h->limits = limits;
      // Only the second front end gets credentials; the ports recorded below decide which one a
      // client reaches.
      if (withAuth) h->authHeader = frontend::makeAuthHeader("us:er", "pw");
      auto accs = frontend::listenHTTPProxy(iot.io.get_executor(), "127.0.0.1", "0");
      ASSERT_TRUE(accs);
      (withAuth ? authPort : openPort) = (*accs)[0].local_endpoint().port();
      acceptors.push_back(std::move((*accs)[0]));
      asio::co_spawn(iot.io, frontend::serveL4HTTPProxy<FailingDialer>(acceptors.back(), h),
                     asio::detached);
    }
  }
  void TearDown() override {
    // Acceptors are closed on the loop's thread, where their accept loops use them.
    iot.Call([&] {
      for (auto& a : acceptors) a.close();
      return 0;
    });
  }

  IoThread iot;
  std::shared_ptr<FailingDialer> dialer;
  std::list<tcp::acceptor> acceptors;  // stays where the accept loops hold it
  uint16_t openPort = 0, authPort = 0;
};

// Every case writes its bytes in one go (a pipelining client), optionally ends its side, and
// reads all the proxy sends until it closes. Tunnels reach an echo server, so bytes sent behind
// a request come back after the reply.
TEST_F(SocksFrontend, HandshakesRepliesAndTunnels) {
  // The second echo server gives the IPv6 case a ::1 listener to reach.
  TcpServer echo4(iot.io, Echo, "127.0.0.1");
  TcpServer echo6(iot.io, Echo, "::1");
  const uint16_t e = echo4.port();
  struct Case {
    std::string name;
    bool auth;                // the proxy has credentials
    std::string send;         // all the client's bytes, in one write
    bool endsSending;         // the client then ends its side
    std::string expect;       // everything the client receives until the proxy closes
    // When empty, the dial check after the case is skipped.
    std::string target = "";  // the dial's target, when one is expected
  };
  // As the names show, replies map as follows: 7 for bind, UDP associate and unknown commands, 8
  // for an unknown address type, 1 for a bad host name or other failures, 4 for unreachable, 5 for
  // refused and 6 for a dial time-out. A proxy without credentials still takes a password-only
  // offer and accepts any login.
  const std::vector<Case> cases = {
      // Tunnels, with the client's first bytes sent before the reply came.
      {"socks5 ipv4", false, kGreetNoAuth + Connect5V4(e) + "ping", true,
       kChoseNoAuth + Reply5(0) + "ping", "127.0.0.1:" + std::to_string(e)},
      {"socks5 ipv6", false, kGreetNoAuth + Connect5V6Loopback(echo6.port()) + "ping", true,
       kChoseNoAuth + Reply5(0) + "ping", "[::1]:" + std::to_string(echo6.port())},
      {"socks5 host name", false, kGreetNoAuth + Connect5Domain("echo.test", e) + "ping", true,
       kChoseNoAuth + Reply5(0) + "ping", "echo.test:" + std::to_string(e)},
      {"socks5 offering only a password to a proxy without credentials", false,
       B({5, 1, 2}) + Login("any", "thing") + Connect5V4(e) + "ping", true,
       kChosePassword + B({1, 0}) + Reply5(0) + "ping"},
      {"socks5 right credentials, user name with a colon", true,
       B({5, 2, 0, 2}) + Login("us:er", "pw") + Connect5V4(e) + "ping", true,
       kChosePassword + B({1, 0}) + Reply5(0) + "ping"},
      {"socks4", false, Connect4(e, "someone") + "ping", true, kGranted4 + "ping"},
      {"socks4 empty user id", false, Connect4(e, "") + "ping", true, kGranted4 + "ping"},
      {"socks4a", false, Connect4a("echo.test", e) + "ping", true, kGranted4 + "ping",
       "echo.test:" + std::to_string(e)},

      // Authentication.
      {"socks5 no acceptable method with credentials", true, kGreetNoAuth, false, B({5, 0xFF})},
      {"socks5 no method at all", false, B({5, 0}), false, B({5, 0xFF})},
      {"socks5 wrong password", true, B({5, 1, 2}) + Login("us:er", "pW") + Connect5V4(e), false,
       kChosePassword + B({1, 1})},
      {"socks5 credentials only one of which is set", true,
       B({5, 1, 2}) + Login("", "pw") + Connect5V4(e), false, kChosePassword + B({1, 1})},
      {"socks5 wrong sub-negotiation version", true, B({5, 1, 2, 5, 5}) + "us:er" + B({2}) + "pw",
       false, kChosePassword + B({1, 1})},
      {"socks4 with credentials on the proxy", true, Connect4(e, "us:er"), false, kRejected4},

      // Requests refused.
      {"socks5 bind", false, kGreetNoAuth + Connect5V4(e, 2), false, kChoseNoAuth + Reply5(7)},
      {"socks5 udp associate", false, kGreetNoAuth + Connect5V4(e, 3), false,
       kChoseNoAuth + Reply5(7)},
      {"socks5 unknown command", false, kGreetNoAuth + Connect5V4(e, 9), false,
       kChoseNoAuth + Reply5(7)},
      {"socks5 unknown address type", false, kGreetNoAuth + B({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}),
       false, kChoseNoAuth + Reply5(8)},
      {"socks5 empty host name", false, kGreetNoAuth + Connect5Domain("", 80), false,
       kChoseNoAuth + Reply5(1)},
      {"socks5 host name with a line feed", false, kGreetNoAuth + Connect5Domain("a\nb", 80), false,
       kChoseNoAuth + Reply5(1)},
      {"socks4 bind", false, Connect4(e, "", 2), false, kRejected4},
      {"socks4 user id without end", false, B({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(300, 'u'),
       false, kRejected4},
      {"socks4a host name without end", false,
       B({4, 1, 0, 80, 0, 0, 0, 1, 0}) + std::string(300, 'h'), false, kRejected4},

      // Dials that fail.
      {"socks5 refused", false, kGreetNoAuth + Connect5Domain("refused.test", 80), false,
       kChoseNoAuth + Reply5(5)},
      {"socks5 unreachable", false, kGreetNoAuth + Connect5Domain("unreachable.test", 80), false,
       kChoseNoAuth + Reply5(4)},
      {"socks5 dial time-out", false, kGreetNoAuth + Connect5Domain("slow.test", 80), false,
       kChoseNoAuth + Reply5(6)},
      {"socks5 resolver time-out", false, kGreetNoAuth + Connect5Domain("dns-slow.test", 80), false,
       kChoseNoAuth + Reply5(1)},
      {"socks5 other failure", false, kGreetNoAuth + Connect5Domain("broken.test", 80), false,
       kChoseNoAuth + Reply5(1)},
      {"socks4a refused", false, Connect4a("refused.test", 80), false, kRejected4},

      // Cut short, or not SOCKS any more.
      {"greeting of one byte", false, B({5}), true, ""},
      {"greeting missing a method", false, B({5, 2, 0}), true, ""},
      {"request cut in its address", false, kGreetNoAuth + B({5, 1, 0, 1, 127}), true,
       kChoseNoAuth},
      {"login cut in its password", true, B({5, 1, 2, 1, 5}) + "us:er" + B({2, 'p'}), true,
       kChosePassword},
      {"socks4 cut in its user id", false, B({4, 1, 0, 80, 127, 0, 0, 1, 'u'}), true, ""},
      {"wrong version in the request", false, kGreetNoAuth + B({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
       false, kChoseNoAuth},
      {"greeting that never ends", false, B({5, 5, 0}), false, ""},
      {"request that never ends", false, kGreetNoAuth + B({5, 1, 0, 3, 20}) + "abc", false,
       kChoseNoAuth},
      {"opening that never comes", false, "", false, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Counting dials first lets the check below see exactly the one dial this case caused.
    const size_t dialsBefore = dialer->direct.Targets().size();
    Client c(cs.auth ? authPort : openPort);
    BoundReads(c);
    // Everything goes out in one write, so the proxy must keep any bytes it reads past each
    // handshake step, such as the trailing "ping", and pass them into the tunnel.
    if (!cs.send.empty()) c.Send(cs.send);
    // Ending the sending side lets the echo server close after echoing, which ends the tunnel and
    // ReadToEnd. Cases that keep sending open rely on the proxy to close.
    if (cs.endsSending) c.ShutdownWrite();
    const std::string got = c.ReadToEnd();
    EXPECT_EQ(Hex(got), Hex(cs.expect));
    if (!cs.target.empty()) {
      const auto targets = dialer->direct.Targets();
      // Exactly one new dial: a proxy that dialed twice, or not at all, fails here.
      ASSERT_EQ(targets.size(), dialsBefore + 1);
      EXPECT_EQ(targets.back(), cs.target);
    }
  }
  // HTTP on the same port is as before.
  Client h(openPort);
  BoundReads(h);
  // An HTTP CONNECT with "ping" already behind the blank line, pipelined like the SOCKS cases.
  h.Send("CONNECT 127.0.0.1:" + std::to_string(e) + " HTTP/1.1\r\n\r\nping");
  // 43 bytes: the 39 bytes of status line and blank line, then the echoed "ping".
  EXPECT_EQ(h.ReadExactly(43), "HTTP/1.1 200 Connection Established\r\n\r\nping");
}

// The client speaks after each answer, as most clients do, and keeps the tunnel two-way.
TEST_F(SocksFrontend, StepByStepClientKeepsATwoWayTunnel) {
  TcpServer echo(iot.io, Echo);
  Client c(authPort);
  BoundReads(c);
  // Offers no-auth and password; with credentials set, the proxy chooses password.
  c.Send(B({5, 2, 0, 2}));
  EXPECT_EQ(Hex(c.ReadExactly(2)), Hex(kChosePassword));
  c.Send(Login("us:er", "pw"));
  EXPECT_EQ(Hex(c.ReadExactly(2)), Hex(B({1, 0})));
  c.Send(Connect5V4(echo.port()));
  // Reply5 is 10 bytes long; tunnel data flows only after it.
  EXPECT_EQ(Hex(c.ReadExactly(10)), Hex(Reply5(0)));
  // Each round reads the echo before sending the next, so the tunnel must carry both directions
  // turn after turn.
  for (int i = 0; i < 3; ++i) {
    const std::string msg = "round " + std::to_string(i);
    c.Send(msg);
    EXPECT_EQ(c.ReadExactly(msg.size()), msg);
  }
  c.ShutdownWrite();
  // The half close reaches the echo server, which closes; the proxy passes that on, and the read
  // ends with nothing left.
  EXPECT_EQ(c.ReadToEnd(), "");
}

// Deterministic bytes (xorshift), so both ends can produce and check them.
void FillPattern(char* p, size_t n, uint64_t& x) {
  // xorshift64 with shifts 13, 7 and 17. The state in x carries over between calls, so filling in
  // chunks from a seed gives the same bytes as filling one buffer from that seed.
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = static_cast<char>(x);
  }
}

// The testbed (PKI, registration API, tunnel endpoint) in-process, a registered configuration,
// origin servers, and the proxy process.
class SocksTunnel : public ::testing::Test, protected testing::RegisteredTestbed {
 protected:
  void SetUp() override {
    // A fatal failure during registration returns from SetUp here, before the TLS context is
    // built.
    ASSERT_NO_FATAL_FAILURE(Register());
    // HTTPS origins present the testbed's server certificate chain and key.
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(tb.serverCertPEM));
    tls->use_private_key(asio::buffer(tb.serverKeyPEM), asio::ssl::context::pem);
  }

  void StartProxy(std::vector<std::string> extra = {}) {
    // FreePort picks the port the child binds; the awaited log line names it.
    port = FreePort();
    std::vector<std::string> argv{RAVIK_CLI_PATH,   "--provider",
                                  provider,         "l4-http-proxy",
                                  "--config",       config,
                                  "--bind",         "127.0.0.1",
                                  "--port",         std::to_string(port),
                                  "--connect-port", std::to_string(tb.quicPort),
                                  "--system-dns"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proxy = std::make_unique<Child>(argv, Child::Options{.cwd = dir.path().string()});
    // Waits for the listening line, then polls up to 30s until connections are accepted; the
    // child's error output explains any failure.
    ASSERT_TRUE(proxy->WaitFor("L4 HTTP proxy listening on 127.0.0.1:" + std::to_string(port), 2))
        << proxy->Err();
    ASSERT_TRUE(testing::Eventually([&] { return testing::AcceptsConnections(port); }, 30s))
        << "proxy does not accept: " << proxy->Err();
  }

  // curl through the proxy with proxyArgs (which name the proxy and its kind).
  testing::RunResult Curl(std::vector<std::string> proxyArgs, std::vector<std::string> args) {
    // A --max-time of 250 seconds stays below the 280s given to Run, so curl's own time-out comes
    // first and is reported.
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "250",
                                  "--noproxy",     "",    "--cacert",   dir / "ca.pem"};
    argv.insert(argv.end(), proxyArgs.begin(), proxyArgs.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, {}, 280s);
  }
  std::string ProxyAddr() const { return "127.0.0.1:" + std::to_string(port); }

  void TearDown() override {
    if (proxy) {
      // Sends SIGTERM, then waits up to 30s for the proxy to exit.
      proxy->Signal(SIGTERM);
      proxy->Wait(30s);
    }
  }

  IoThread origins;  // origin servers of the test
  std::optional<asio::ssl::context> tls;
  uint16_t port = 0;
  std::unique_ptr<Child> proxy;
};

OriginServer::Handler Says(std::string body) {
  // The body is captured by value; Content-Length follows its size, for example 5 for "plain".
  return [body](const OriginServer::Request&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
}

TEST_F(SocksTunnel, CurlSocks5AndSocks4aBesideHttpWithHookAndLogLines) {
  // The hook prints RAVIK_TARGET, which the proxy logs as "hook[connect] stdout", naming each
  // tunnel's target.
  const std::string hook = dir / "on-connect.sh";
  testing::WriteFile(hook, "#!/bin/sh\necho \"$RAVIK_TARGET\"\n");
  ::chmod(hook.c_str(), 0755);
  StartProxy({"--on-connect", hook});
  OriginServer plain(origins.io, Says("plain"));
  OriginServer secure(origins.io, Says("secure"), &*tls);
  const std::string https = "https://127.0.0.1:" + std::to_string(secure.port) + "/";
  // localhost forces a name, which only the hostname variants and SOCKS4a pass on to the proxy.
  const std::string byName = "http://localhost:" + std::to_string(plain.port) + "/";
  struct Case {
    std::vector<std::string> proxyArgs;
    std::string url, body;
  };
  // --socks5 and --socks4 send an address that curl resolved, while --socks5-hostname, socks5h and
  // --socks4a send the name. The last case uses HTTP CONNECT on the same port.
  const std::vector<Case> cases = {
      {{"--socks5", ProxyAddr()}, https, "secure"},
      {{"--socks5-hostname", ProxyAddr()}, byName, "plain"},
      {{"-x", "socks5h://" + ProxyAddr()}, https, "secure"},
      {{"--socks4a", ProxyAddr()}, byName, "plain"},
      {{"--socks4", ProxyAddr()}, https, "secure"},
      {{"-x", "http://" + ProxyAddr()}, https, "secure"},  // HTTP on the same port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.proxyArgs, " "), c.url));
    auto r = Curl(c.proxyArgs, {c.url});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.body) << r.err;
  }
  // A host name reached the proxy as a name and was resolved there; the hook ran for it.
  EXPECT_TRUE(
      proxy->WaitFor("hook[connect] stdout: 127.0.0.1:" + std::to_string(plain.port), 2, 30s))
      << proxy->Err();

  // Nothing listens there: the endpoint answers the stream with an error, a general failure.
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  // FreePort gives a port nothing listens on: curl must fail, and the proxy must log the failed
  // connect for that target.
  auto r = Curl({"--socks5", ProxyAddr()}, {"http://" + closed + "/"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(proxy->WaitFor("l4 http proxy: connect " + closed + " failed: ", 2, 10s))
      << proxy->Err();
}

TEST_F(SocksTunnel, CurlWithProxyCredentials) {
  // The password contains a colon. curl splits --proxy-user at the first colon, so "user:pa:ss"
  // gives user "user" and password "pa:ss".
  StartProxy({"--username", "user", "--password", "pa:ss"});
  OriginServer secure(origins.io, Says("secure"), &*tls);
  const std::string https = "https://127.0.0.1:" + std::to_string(secure.port) + "/";
  struct Case {
    std::vector<std::string> proxyArgs;
    bool served;
  };
  // The wrong password differs only in letter case. SOCKS4a carries no password and is refused,
  // while HTTP with the same credentials is served.
  const std::vector<Case> cases = {
      {{"--socks5", ProxyAddr(), "--proxy-user", "user:pa:ss"}, true},
      {{"--socks5-hostname", ProxyAddr(), "--proxy-user", "user:pa:ss"}, true},
      {{"--socks5", ProxyAddr(), "--proxy-user", "user:pa:sS"}, false},
      {{"--socks5", ProxyAddr(), "--proxy-user", "resu:pa:ss"}, false},
      {{"--socks5", ProxyAddr()}, false},
      {{"--socks4a", ProxyAddr(), "--proxy-user", "user:pa:ss"}, false},
      {{"-x", "http://" + ProxyAddr(), "--proxy-user", "user:pa:ss"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.proxyArgs, " ")));
    auto r = Curl(c.proxyArgs, {https});
    if (c.served) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "secure") << r.err;
    } else {
      EXPECT_NE(r.status, 0);
      // A refused client must receive no body at all.
      EXPECT_EQ(r.out, "");
    }
  }
}

// With the local resolver off, the name travels to the endpoint, which resolves it.
TEST_F(SocksTunnel, HostNameTravelsToTheEndpointWithoutTheLocalResolver) {
  // With the proxy's own resolver off, "localhost" has to reach the endpoint as a name.
  StartProxy({"--local-dns=false"});
  OriginServer plain(origins.io, Says("plain"));
  auto r = Curl({"--socks5-hostname", ProxyAddr()},
                {"http://localhost:" + std::to_string(plain.port) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "plain") << r.err;
}

// 100 MB each way through SOCKS5 tunnels (https), checked by hash.
TEST_F(SocksTunnel, HundredMegabytesBothWays) {
  StartProxy();
  // 100 << 20 is 104857600 bytes, exactly 1600 chunks of 1 << 16, so the streamed pattern ends
  // where the buffer does.
  constexpr size_t kSize = 100 << 20;
  std::string expected;
  {
    // The whole pattern exists only in this block: it is hashed and written out as the upload
    // file, then freed.
    std::string all(kSize, '\0');
    uint64_t x = 0x2545f4914f6cdd1dull;
    FillPattern(all.data(), all.size(), x);
    expected = Sha256Hex(all);
    testing::WriteFile(dir / "up.bin", all);
  }
  // Streams the pattern without holding it.
  tcp::acceptor acc(origins.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // This origin serves the download, regenerating the pattern chunk by chunk from the same seed,
  // so its bytes match the hashed buffer.
  asio::co_spawn(
      origins.io,
      [&]() -> asio::awaitable<void> {
        auto raw = co_await acc.async_accept(asio::use_awaitable);
        asio::ssl::stream<tcp::socket> s(std::move(raw), *tls);
        co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        boost::beast::flat_buffer b;
        http::request<http::empty_body> req;
        // Only the request head is read; the same response follows whatever the path.
        co_await http::async_read(s, b, req, asio::use_awaitable);
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
        std::vector<char> chunk(1 << 16);
        uint64_t x = 0x2545f4914f6cdd1dull;
        for (size_t sent = 0; sent < kSize; sent += chunk.size()) {
          FillPattern(chunk.data(), chunk.size(), x);
          co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
        }
      },
      asio::detached);
  // socks5h passes the name to the proxy; -w prints only the status code, because the body goes to
  // down.bin.
  auto down = Curl({"-x", "socks5h://" + ProxyAddr()},
                   {"-o", dir / "down.bin", "-w", "%{http_code}",
                    "https://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/big"});
  ASSERT_EQ(down.out, "200") << down.err;
  EXPECT_EQ(Sha256Hex(testing::ReadFile(dir / "down.bin")), expected);

  OriginServer secure(
      origins.io,
      [](const OriginServer::Request& r) {
        // The origin answers with the hash of the body it received, so the upload is checked by
        // comparing hashes.
        const std::string h = Sha256Hex(r.msg.body());
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(h.size()) + "\r\n\r\n" + h;
      },
      &*tls);
  // -T uploads up.bin; --socks5 sends the address that curl resolved.
  auto up =
      Curl({"--socks5", ProxyAddr()},
           {"-T", dir / "up.bin", "https://127.0.0.1:" + std::to_string(secure.port) + "/up"});
  EXPECT_EQ(up.out, expected) << up.err;
}

TEST_F(SocksTunnel, ChromiumLoadsAnHttpsPageOverSocks5) {
  const auto chromium = testing::FindChromium();
  if (!chromium) RAVIK_SKIP_OUTSIDE_CI() << "chromium is not on PATH (or set RAVIK_CHROMIUM)";
  // The hook names each tunnel's target: the page came through the proxy, not around it.
  const std::string hook = dir / "on-connect.sh";
  testing::WriteFile(hook, "#!/bin/sh\necho \"$RAVIK_TARGET\"\n");
  ::chmod(hook.c_str(), 0755);
  StartProxy({"--on-connect", hook});
  const std::string body = "<html><body><p id=m>SOCKS-TLS-PAGE-OK</p></body></html>";
  OriginServer secure(
      origins.io,
      [body](const OriginServer::Request&) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
      },
      &*tls);
  TempDir profile;
  // Chromium gets a fresh profile, the SOCKS5 proxy and the testbed's server certificate, then
  // loads the page.
  auto r = testing::LoadPage(*chromium, profile.path(), "socks5://" + ProxyAddr(), tb.serverCertPEM,
                             "https://127.0.0.1:" + std::to_string(secure.port) + "/");
  EXPECT_NE(r.out.find("SOCKS-TLS-PAGE-OK"), std::string::npos) << r.err;
  // The origin must have seen a connection, and the hook log must name its port, which shows the
  // page came through the proxy.
  EXPECT_GE(secure.connections, 1);
  EXPECT_TRUE(
      proxy->WaitFor("hook[connect] stdout: 127.0.0.1:" + std::to_string(secure.port), 2, 30s))
      << proxy->Err();
}

}  // namespace
}  // namespace ravik
