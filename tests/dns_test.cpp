// The local resolver against real UDP DNS servers on loopback: a tiny server that answers A and
// AAAA questions after a set delay, or never.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#ifdef _WIN32
#include <regex>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/dns/tunnel_resolver.hpp"

namespace ravik {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

#ifdef _WIN32
// GoogleTest's own regular expressions on Windows have no bracket expressions.
MATCHER_P(MatchesRegex, pattern, "matches regular expression \"" + std::string(pattern) + "\"") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}
// Windows names a zone by its interface index; 1 is the loopback interface.
constexpr const char* kLoopbackWithZone = "::1%1";
#else
using ::testing::MatchesRegex;
constexpr const char* kLoopbackWithZone = "::1%lo";
#endif

// Two servers on one port: IPv4 and IPv6 loopback. Wine binds a loopback address as the
// interface's wildcard address, so a server on 127.0.0.2 would answer from 127.0.0.1, which the
// resolver's connected socket drops; these two answer from their own address everywhere.
const std::vector<std::string> kTwoServers{"127.0.0.1", "::1"};
// A server's name in a failure text.
constexpr const char* kEitherServer = "(127\\.0\\.0\\.1|\\[::1\\]):[0-9]+";
// c-ares gives up on a silent server after 0.8 + 1.6 + 3.2 s: a resolution that waited for one
// takes at least that long. The bounds below sit between that and the normal time, far from both.
constexpr auto kAresGivesUp = 5600ms;

struct Records {
  std::vector<address> a, aaaa;
};

class TestDNSServer {
 public:
  TestDNSServer(asio::io_context& io, udp::endpoint at) : socket_(io, at) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  void Stop() { socket_.close(); }

  std::map<std::string, Records> names;
  std::chrono::milliseconds delay{0};
  bool silent = false;
  int queries = 0;

 private:
  asio::awaitable<void> serve() {
    std::array<uint8_t, 1500> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
      if (ec || n < 12) continue;
      ++queries;
      if (silent) continue;
      asio::co_spawn(socket_.get_executor(),
                     answer(std::vector<uint8_t>(buf.begin(), buf.begin() + n), from),
                     asio::detached);
    }
  }

  asio::awaitable<void> answer(std::vector<uint8_t> q, udp::endpoint to) {
    if (delay.count() > 0) {
      asio::steady_timer t(socket_.get_executor(), delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The question: labels up to the root, then type and class.
    size_t pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
      const size_t len = q[pos];
      if (!name.empty()) name += '.';
      for (size_t i = 1; i <= len && pos + i < q.size(); ++i)
        name += static_cast<char>(std::tolower(q[pos + i]));
      pos += len + 1;
    }
    const size_t qend = pos + 5;
    if (qend > q.size()) co_return;
    const uint16_t qtype = static_cast<uint16_t>(q[pos + 1] << 8 | q[pos + 2]);

    std::vector<address> found;
    uint8_t rcode = 3;  // NXDOMAIN
    if (auto it = names.find(name); it != names.end()) {
      rcode = 0;
      found = qtype == 1 ? it->second.a : qtype == 28 ? it->second.aaaa : std::vector<address>{};
    }
    std::vector<uint8_t> r(q.begin(), q.begin() + qend);
    r[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01));  // QR, RD copied
    r[3] = static_cast<uint8_t>(0x80 | rcode);          // RA
    r[4] = 0, r[5] = 1;
    r[6] = 0, r[7] = static_cast<uint8_t>(found.size());
    r[8] = r[9] = r[10] = r[11] = 0;
    for (const auto& a : found) {
      const bool v4 = a.is_v4();
      const uint8_t head[] = {0xc0, 0x0c, 0, static_cast<uint8_t>(v4 ? 1 : 28), 0, 1, 0, 0,
                              0,    60,   0, static_cast<uint8_t>(v4 ? 4 : 16)};
      r.insert(r.end(), std::begin(head), std::end(head));
      if (v4) {
        auto b = a.to_v4().to_bytes();
        r.insert(r.end(), b.begin(), b.end());
      } else {
        auto b = a.to_v6().to_bytes();
        r.insert(r.end(), b.begin(), b.end());
      }
    }
    co_await socket_.async_send_to(asio::buffer(r), to, asio::as_tuple(asio::use_awaitable));
  }

  udp::socket socket_;
};

// Servers on several loopback addresses sharing one port number, since the resolver has one
// port for all its servers.
std::vector<std::unique_ptr<TestDNSServer>> MakeServers(asio::io_context& io,
                                                        const std::vector<std::string>& addrs) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::unique_ptr<TestDNSServer>> out;
    try {
      uint16_t port = 0;
      for (const auto& a : addrs) {
        out.push_back(std::make_unique<TestDNSServer>(io, udp::endpoint(make_address(a), port)));
        port = out.front()->port();
      }
      return out;
    } catch (const boost::system::system_error&) {
      for (auto& s : out) s->Stop();
      io.run();  // let the stopped servers' loops end
      io.restart();
    }
  }
  ADD_FAILURE() << "no common free port";
  return {};
}

struct Outcome {
  Result<address> result = Error::New("not run");
  std::chrono::milliseconds took{};
};

// Runs one Resolve to its end; the servers stop afterwards so that the loop runs dry, which
// also shows that no lookup was left behind.
Outcome RunResolve(asio::io_context& io, api::TunnelDNSResolver& r, const std::string& name,
                   const std::vector<std::unique_ptr<TestDNSServer>>& servers,
                   std::optional<std::chrono::milliseconds> callerLimit = {}) {
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        if (callerLimit) {
          asio::steady_timer limit(co_await asio::this_coro::executor, *callerLimit);
          auto which =
              co_await (r.Resolve(name) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
          out.result = which.index() == 0 ? std::get<0>(which)
                                          : Result<address>(Error::New("caller gave up"));
        } else {
          out.result = co_await r.Resolve(name);
        }
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        for (auto& s : servers) s->Stop();
      },
      asio::detached);
  io.run();
  io.restart();
  return out;
}

std::string Text(const Result<address>& r) {
  return r ? r->to_string() : "error: " + r.error().message();
}

class DNSTest : public ::testing::Test {
 protected:
  void Use(const std::vector<std::unique_ptr<TestDNSServer>>& servers,
           const std::vector<std::string>& addrs) {
    ASSERT_FALSE(servers.empty());
    resolver.DNSAddrs.clear();
    for (const auto& a : addrs) resolver.DNSAddrs.push_back(make_address(a));
    resolver.port = servers.front()->port();
  }
  asio::io_context io;
  api::TunnelDNSResolver resolver;
};

TEST_F(DNSTest, FastestAnsweringServerWinsNextToASilentOne) {
  auto servers = MakeServers(io, kTwoServers);
  Use(servers, kTwoServers);
  servers[0]->silent = true;
  servers[1]->delay = 50ms;
  servers[1]->names["example.test"] = {{make_address("192.0.2.10")}, {}};
  resolver.Timeout = 60s;
  auto out = RunResolve(io, resolver, "example.test", servers);
  std::printf("silent + 50 ms server: %s after %lld ms\n", Text(out.result).c_str(),
              static_cast<long long>(out.took.count()));
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(*out.result, make_address("192.0.2.10"));
  EXPECT_GE(out.took, 50ms);
  EXPECT_LT(out.took, kAresGivesUp * 2 / 3);  // the silent server is not waited for
  EXPECT_GE(servers[0]->queries, 1);
}

TEST_F(DNSTest, AllSilentFailsAtTheBudgetWithTheLastError) {
  auto servers = MakeServers(io, kTwoServers);
  Use(servers, kTwoServers);
  for (auto& s : servers) s->silent = true;
  resolver.Timeout = 100ms;
  auto out = RunResolve(io, resolver, "example.test", servers);
  std::printf("two silent servers, 100 ms budget: %s after %lld ms\n", Text(out.result).c_str(),
              static_cast<long long>(out.took.count()));
  ASSERT_FALSE(out.result);
  EXPECT_THAT(out.result.error().message(),
              MatchesRegex(std::string("all DNS servers failed: lookup example\\.test on ") +
                           kEitherServer + ": i/o timeout"));
  EXPECT_TRUE(out.result.error().Is(boost::system::error_code(asio::error::timed_out)));
  EXPECT_GE(out.took, 100ms);
  EXPECT_LT(out.took, kAresGivesUp * 2 / 3);  // the budget ended it, not c-ares
}

TEST_F(DNSTest, FailingAnswersFromEveryServerEndTheResolution) {
  auto servers = MakeServers(io, kTwoServers);
  Use(servers, kTwoServers);
  resolver.Timeout = 60s;
  auto out = RunResolve(io, resolver, "missing.test", servers);
  ASSERT_FALSE(out.result);
  EXPECT_THAT(out.result.error().message(),
              MatchesRegex(std::string("all DNS servers failed: lookup missing\\.test on ") +
                           kEitherServer + ": no such host"));
  EXPECT_LT(out.took, 20s);  // NXDOMAIN answers end it, not the budget
}

TEST_F(DNSTest, NameWithOnlyAnAAAARecordResolvesToIPv6) {
  const std::vector<std::string> addrs{"127.0.0.1"};
  auto servers = MakeServers(io, addrs);
  Use(servers, addrs);
  servers[0]->names["v6only.test"] = {{}, {make_address("2001:db8::1")}};
  auto out = RunResolve(io, resolver, "v6only.test", servers);
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(*out.result, make_address("2001:db8::1"));
}

TEST_F(DNSTest, IPv6ServerAddressWithAndWithoutZone) {
  for (const std::string server : {"::1", kLoopbackWithZone}) {
    const std::vector<std::string> addrs{"::1"};
    auto servers = MakeServers(io, addrs);
    Use(servers, {server});
    servers[0]->names["example.test"] = {{make_address("192.0.2.20")}, {}};
    auto out = RunResolve(io, resolver, "example.test", servers);
    ASSERT_TRUE(out.result) << server << ": " << out.result.error().message();
    EXPECT_EQ(*out.result, make_address("192.0.2.20")) << server;
    EXPECT_GE(servers[0]->queries, 1) << server;
  }
}

TEST_F(DNSTest, FailureTextNamesAnIPv6ServerInBrackets) {
  const std::vector<std::string> addrs{"::1"};
  auto servers = MakeServers(io, addrs);
  Use(servers, addrs);
  const auto port = std::to_string(servers[0]->port());
  auto out = RunResolve(io, resolver, "missing.test", servers);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(),
            "all DNS servers failed: lookup missing.test on [::1]:" + port + ": no such host");
}

TEST_F(DNSTest, CallerCancellationAbandonsTheLookupsAtOnce) {
  // With and without a limit of the resolver's own, only the caller ends it here.
  for (const auto budget : {internal::Duration::zero(), internal::Duration(60s)}) {
    auto servers = MakeServers(io, kTwoServers);
    Use(servers, kTwoServers);
    for (auto& s : servers) s->silent = true;
    resolver.Timeout = budget;
    auto out = RunResolve(io, resolver, "example.test", servers, 100ms);
    std::printf("caller gave up after 100 ms (budget %s); Resolve returned after %lld ms\n",
                internal::FormatDuration(budget).c_str(), static_cast<long long>(out.took.count()));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), "caller gave up");
    EXPECT_LT(out.took, kAresGivesUp * 2 / 3);
  }
}

TEST_F(DNSTest, HostsFileIsAnsweredWithoutAQuery) {
  const std::vector<std::string> addrs{"127.0.0.2"};
  auto servers = MakeServers(io, addrs);
  Use(servers, addrs);
  auto out = RunResolve(io, resolver, "localhost", servers);
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(out.result->is_loopback()) << out.result->to_string();
  EXPECT_EQ(servers[0]->queries, 0);
}

TEST_F(DNSTest, NoServersConfigured) {
  std::vector<std::unique_ptr<TestDNSServer>> none;
  auto out = RunResolve(io, resolver, "example.test", none);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "no DNS servers configured");
}

TEST_F(DNSTest, OperatingSystemResolverAnswersFromTheHostsFile) {
  resolver.UseOSResolver = true;
  resolver.Timeout = 2s;
  std::vector<std::unique_ptr<TestDNSServer>> none;
  auto out = RunResolve(io, resolver, "localhost", none);
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(out.result->is_loopback());
}

}  // namespace
}  // namespace ravik
