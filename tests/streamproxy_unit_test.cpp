// The stream proxy's decisions that need no endpoint: construction, target resolution, the
// reconnect rule, socket family, and the stream connection's one-time close.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <deque>

#include "api/streamproxy/l4_http3_client.hpp"
#include "api/streamproxy/l4_proxy.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "support/event_loop.hpp"

namespace ravik::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ravik::testing::RunUntilIdle;

// A default-constructed TLS config is enough here, because the tests only need one to be present.
TLSConfig SomeTLS() {
  return std::make_shared<TLSClientConfig>();
}
asio::ip::udp::endpoint SomeEndpoint() {
  return {asio::ip::make_address("192.0.2.1"), 443};
}

// Gives the same answer on every call and records each host it is asked for, so tests can tell
// whether resolution was attempted at all.
class FakeResolver : public DNSResolver {
 public:
  explicit FakeResolver(Result<asio::ip::address> answer) : answer_(std::move(answer)) {}
  asio::awaitable<Result<asio::ip::address>> Resolve(std::string host) override {
    asked.push_back(host);
    co_return answer_;
  }
  std::vector<std::string> asked;

 private:
  Result<asio::ip::address> answer_;
};

// A request stream stand-in that records what the connection does to it.
class RecordingStream : public l4Stream {
 public:
  explicit RecordingStream(asio::any_io_executor ex) : rw_(ex), ww_(ex) {}
  // The deadline is checked before the queue, so a passed deadline fails the read even while data
  // is waiting. An empty queue gives eof once fin is set, otherwise would_block, and a reader that
  // gets would_block waits on readEvent.
  std::size_t tryRead(std::span<const asio::mutable_buffer> bufs,
                      boost::system::error_code& ec) override {
    if (std::chrono::steady_clock::now() >= deadline) {
      ec = asio::error::timed_out;
      return 0;
    }
    if (in.empty()) {
      if (fin) {
        ec = asio::error::eof;
      } else {
        ec = asio::error::would_block;
      }
      return 0;
    }
    if (bufs.empty()) return 0;
    // One frame per read, never more.
    size_t n = asio::buffer_copy(bufs[0], asio::buffer(in.front()));
    in.front().erase(0, n);
    if (in.front().empty()) in.pop_front();
    return n;
  }
  // Writes are never held back, so write-side flow control is not exercised here.
  boost::system::error_code writeReady(std::size_t) override { return {}; }
  void writeFrame(std::vector<uint8_t> f) override { frames.emplace_back(f.begin(), f.end()); }
  internal::AsyncEvent& readEvent() override { return rw_; }
  internal::AsyncEvent& writeEvent() override { return ww_; }
  // Close and CancelRead only append to calls, which lets the close test check their order against
  // the close callback.
  Result<void> Close() override {
    calls.push_back("fin");
    return {};
  }
  void CancelRead(uint64_t code) override { calls.push_back("stop " + std::to_string(code)); }
  // The deadline is stored for tryRead's check and also set on the read event, so a reader already
  // waiting is woken when it passes.
  void SetReadDeadline(time_point t) override {
    deadline = t;
    rw_.SetDeadline(t);
  }
  void SetWriteDeadline(time_point t) override { ww_.SetDeadline(t); }
  // The frame is queued before the notify, so the woken reader finds data instead of would_block.
  void deliver(std::string s) {
    in.push_back(std::move(s));
    rw_.Notify();
  }

  std::deque<std::string> in;
  bool fin = false;
  time_point deadline = time_point::max();
  std::vector<std::string> frames, calls;

 private:
  internal::AsyncEvent rw_, ww_;
};

// The first loop's cases add one missing piece at a time, so each error names the first piece
// still missing. The fourth case shows that a resolver is needed only when ResolveLocally is set.
// The second loop shows that a zero or negative timeout or retry count becomes 15 s and 2, while
// positive values are kept.
TEST(NewL4Proxy, ValidatesInOrderAndAppliesDefaults) {
  asio::io_context io;
  struct Case {
    bool tls, endpoint, resolveLocally, resolver;
    const char* error;
  };
  for (const Case& c :
       {Case{false, false, true, false, "missing TLS config"},
        Case{true, false, true, false, "missing HTTP/3 UDP endpoint"},
        Case{true, true, true, false, "missing DNS resolver"},
        Case{true, true, false, false, nullptr}, Case{true, true, true, true, nullptr}}) {
    L4ProxyConfig cfg;
    if (c.tls) cfg.TLSConfig = SomeTLS();
    if (c.endpoint) cfg.Endpoint = SomeEndpoint();
    cfg.ResolveLocally = c.resolveLocally;
    if (c.resolver) cfg.DNSResolver = std::make_shared<FakeResolver>(asio::ip::address());
    auto p = NewL4Proxy(io.get_executor(), std::move(cfg));
    if (c.error) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), c.error);
    } else {
      ASSERT_TRUE(p.has_value());
    }
  }
  for (auto [timeout, count, wantTimeout, wantCount] :
       {std::tuple{Duration{0}, int64_t{0}, Duration{15s}, int64_t{2}},
        std::tuple{Duration{-1}, int64_t{-3}, Duration{15s}, int64_t{2}},
        std::tuple{Duration{3s}, int64_t{5}, Duration{3s}, int64_t{5}}}) {
    L4ProxyConfig cfg;
    cfg.TLSConfig = SomeTLS();
    cfg.Endpoint = SomeEndpoint();
    cfg.ConnectTimeout = timeout;
    cfg.ConnectRetryCount = count;
    auto p = NewL4Proxy(io.get_executor(), std::move(cfg));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)->connectTimeout(), wantTimeout);
    EXPECT_EQ((*p)->connectRetryCount(), wantCount);
  }
}

// Each case gives the target, the resolver's answer, whether to resolve locally, the expected text
// or error, and whether the resolver should have been asked.
TEST(ResolveTarget, ResolvesOnlyHostNames) {
  struct Case {
    const char* target;
    const char* answer;  // nullptr: the resolver fails
    bool local;
    const char* want;  // resolved text, or the error message
    bool ok;
    bool asks;
  };
  // Covered here: an IPv6 answer is bracketed, an IPv4-mapped answer is printed as plain IPv4, and
  // literal targets never reach the resolver. A target with no port fails before any lookup when
  // resolving locally, but is returned unchanged when not. A resolver failure is wrapped with the
  // host name.
  const Case cases[] = {
      {"example.com:443", "192.0.2.10", true, "192.0.2.10:443", true, true},
      {"example.com:443", "2001:db8::1", true, "[2001:db8::1]:443", true, true},
      {"example.com:443", "::ffff:192.0.2.7", true, "192.0.2.7:443", true, true},
      {"[2001:db8::1]:443", "192.0.2.10", true, "[2001:db8::1]:443", true, false},
      {"192.0.2.10:80", "192.0.2.99", true, "192.0.2.10:80", true, false},
      {"example.com", "192.0.2.10", true,
       "invalid target \"example.com\": address example.com: missing port in address", false,
       false},
      {"example.com", "192.0.2.10", false, "example.com", true, false},
      {"example.com:443", nullptr, true, "DNS resolution failed for example.com: no such host",
       false, true},
  };
  for (const Case& c : cases) {
    // A fresh io_context per case keeps one case's leftover work from running in the next.
    asio::io_context io;
    // Failure is the default answer and is replaced only when the case supplies an address.
    Result<asio::ip::address> answer = Error::New("no such host");
    if (c.answer) answer = asio::ip::make_address(c.answer);
    auto resolver = std::make_shared<FakeResolver>(answer);
    L4ProxyConfig cfg;
    cfg.TLSConfig = SomeTLS();
    cfg.Endpoint = SomeEndpoint();
    cfg.DNSResolver = resolver;
    cfg.ResolveLocally = c.local;
    auto p = *NewL4Proxy(io.get_executor(), std::move(cfg));
    auto r = RunUntilIdle(io, p->resolveTarget(c.target));
    SCOPED_TRACE(c.target);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(!resolver->asked.empty(), c.asks);
  }
}

// The dial function fails once and then succeeds, so one retry is needed. The connect and
// disconnect callbacks get the resolved address rather than the host name. Closing twice still
// yields a single disconnect event.
TEST(DialContext, CallbacksSeeResolvedTargetAndDisconnectRunsOnce) {
  asio::io_context io;
  L4ProxyConfig cfg;
  cfg.TLSConfig = SomeTLS();
  cfg.Endpoint = SomeEndpoint();
  cfg.ResolveLocally = true;
  cfg.DNSResolver = std::make_shared<FakeResolver>(asio::ip::make_address("192.0.2.10"));
  std::vector<std::string> events;
  cfg.OnConnect = [&](const std::string& t) { events.push_back("connect " + t); };
  cfg.OnDisconnect = [&](const std::string& t) { events.push_back("disconnect " + t); };
  auto p = *NewL4Proxy(io.get_executor(), std::move(cfg));
  int attempts = 0;
  // The dial function stands in for the real dial and builds the connection's address from the
  // target it is handed. RemoteAddr is therefore showing what the proxy passed in.
  p->setDialFn([&](std::string t) -> asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> {
    ++attempts;
    if (attempts == 1) co_return Error::New("CONNECT rejected with status 403");
    co_return std::make_shared<l4TCPConn>(io.get_executor(),
                                          std::make_shared<RecordingStream>(io.get_executor()),
                                          std::nullopt, l4Addr{t});
  });
  auto c = RunUntilIdle(io, p->DialContext("example.com:443"));
  ASSERT_TRUE(c.has_value());
  // Two attempts show that a rejected CONNECT is retried under the default retry count of 2.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ((*c)->RemoteAddr().String(), "192.0.2.10:443");
  EXPECT_EQ((*c)->RemoteAddr().Network(), "masque-l4-tcp");
  EXPECT_EQ((*c)->LocalAddr(), "l4");
  (void)(*c)->Close();
  (void)(*c)->Close();
  EXPECT_EQ(events,
            (std::vector<std::string>{"connect 192.0.2.10:443", "disconnect 192.0.2.10:443"}));
}

// Each attempt would wait an hour, so only the 50 ms connect timeout can end it. The timer coming
// back with operation_aborted shows the proxy cancelled the attempt rather than abandoning it.
TEST(DialContext, AnAttemptThatHangsEndsAtTheTimeoutAndIsTriedAgain) {
  asio::io_context io;
  L4ProxyConfig cfg;
  cfg.TLSConfig = SomeTLS();
  cfg.Endpoint = SomeEndpoint();
  cfg.ConnectTimeout = 50ms;
  cfg.ConnectRetryCount = 2;
  auto p = *NewL4Proxy(io.get_executor(), std::move(cfg));
  int attempts = 0, cancelled = 0;
  p->setDialFn([&](std::string) -> asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> {
    ++attempts;
    asio::steady_timer t(io, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) ++cancelled;
    co_return Error::New("the attempt's own error");
  });
  // An attempt that is not ended waits an hour: the limit tells that apart from 50 ms.
  auto r = RunUntilIdle(io, p->DialContext("192.0.2.1:443"), 60s);
  // The caller sees timed_out, not the error the attempt itself returns after being cancelled.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(boost::system::error_code(asio::error::timed_out)))
      << r.error().message();
  EXPECT_EQ(attempts, 2);
  // Both attempts were cancelled, so the retry count bounds the total to two attempts of about 50
  // ms each.
  EXPECT_EQ(cancelled, 2);
}

// No reconnect happens when the first argument is true, or for an aborted or timed-out error,
// including a timeout wrapped in another error. A graceful-shutdown error with false does
// reconnect.
TEST(ShouldReconnect, OnlyForFailuresOfTheConnection) {
  const Error aborted = Error::FromCode(boost::system::error_code(asio::error::operation_aborted));
  const Error timedOut = Error::FromCode(boost::system::error_code(asio::error::timed_out));
  EXPECT_FALSE(shouldReconnectOnOpenStreamError(false, aborted));
  EXPECT_FALSE(shouldReconnectOnOpenStreamError(false, Error::Wrap("open: timed out", timedOut)));
  EXPECT_FALSE(shouldReconnectOnOpenStreamError(true, Error::New("connection closed")));
  EXPECT_TRUE(
      shouldReconnectOnOpenStreamError(false, Error::New("connection in graceful shutdown")));
}

// The IPv4-mapped address shows that such an endpoint gets an IPv4 socket. Every socket is bound
// to the unspecified address on a nonzero port, so the port is chosen at bind time.
TEST(ListenUDPForEndpoint, FamilyFollowsTheEndpoint) {
  asio::io_context io;
  for (auto [ep, v4] : {std::pair{"192.0.2.1", true}, std::pair{"::ffff:192.0.2.1", true},
                        std::pair{"::1", false}}) {
    auto s = listenUDPForEndpoint(io.get_executor(), {asio::ip::make_address(ep), 443});
    ASSERT_TRUE(s.has_value()) << ep;
    auto local = s->local_endpoint();
    EXPECT_EQ(local.address().is_v4(), v4) << ep;
    EXPECT_TRUE(local.address().is_unspecified()) << ep;
    EXPECT_NE(local.port(), 0) << ep;
  }
}

// The first Close sends fin, then stops reading with code 256, then runs the close callback. The
// second Close still reports success but repeats none of these.
TEST(L4TCPConn, CloseRunsOnceInOrder) {
  asio::io_context io;
  auto st = std::make_shared<RecordingStream>(io.get_executor());
  auto c = std::make_shared<l4TCPConn>(io.get_executor(), st, std::nullopt, l4Addr{"x:1"});
  int disconnects = 0;
  c->setOnClose([&] {
    st->calls.push_back("onClose");
    ++disconnects;
  });
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(st->calls, (std::vector<std::string>{"fin", "stop 256", "onClose"}));
}

// The reads run in order: a read that waits for data arriving later, a second read taking the next
// frame, a read cancelled by a racing timer, a read failed by a deadline, and a read that sees
// eof.
TEST(L4TCPConn, ReadsWaitCancelAndStopAtDeadline) {
  asio::io_context io;
  auto st = std::make_shared<RecordingStream>(io.get_executor());
  auto c = std::make_shared<l4TCPConn>(io.get_executor(), st, std::nullopt, l4Addr{"x:1"});
  auto results = RunUntilIdle(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::string> out;
    std::array<char, 64> buf;
    auto tuple = asio::as_tuple(asio::use_awaitable);
    // Data that arrives later wakes the reader; one frame per read.
    asio::steady_timer t(io, 20ms);
    // Both frames arrive in one wakeup, yet the two reads return them separately because tryRead
    // hands back one frame per call.
    t.async_wait([&](auto) {
      st->deliver("first");
      st->deliver("second");
    });
    auto [ec1, n1] = co_await c->async_read_some(asio::buffer(buf), tuple);
    out.push_back(std::string(buf.data(), n1));
    auto [ec2, n2] = co_await c->async_read_some(asio::buffer(buf), tuple);
    out.push_back(std::string(buf.data(), n2));
    // Cancellation through the operation's slot.
    asio::steady_timer t2(io, 20ms);
    auto r = co_await (c->async_read_some(asio::buffer(buf), asio::use_awaitable) ||
                       t2.async_wait(asio::use_awaitable));
    // Index 1 means the 20 ms timer finished first and the pending read was cancelled through its
    // slot.
    out.push_back(r.index() == 1 ? "cancelled" : "read");
    // A passed deadline fails the read.
    c->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    auto [ec3, n3] = co_await c->async_read_some(asio::buffer(buf), tuple);
    out.push_back(ec3 == asio::error::timed_out ? "timed out" : ec3.message());
    // The deadline is cleared before setting fin, because tryRead checks the deadline first and
    // would otherwise report timed_out instead of eof.
    c->SetReadDeadline(std::chrono::steady_clock::time_point::max());
    st->fin = true;
    auto [ec4, n4] = co_await c->async_read_some(asio::buffer(buf), tuple);
    out.push_back(ec4 == asio::error::eof ? "eof" : ec4.message());
    co_return out;
  }());
  EXPECT_EQ(results,
            (std::vector<std::string>{"first", "second", "cancelled", "timed out", "eof"}));
}

}  // namespace
}  // namespace ravik::api
