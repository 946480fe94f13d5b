/*
 * Resolves a host name to one address, either through the operating system's resolver or by
 * querying every configured DNS server in parallel and returning the first successful answer. Each
 * server lookup reports once into a shared channel, and the coroutine collects those reports until
 * one succeeds or all have failed. A deadline timer or the caller's cancellation cancels the
 * outstanding lookups, but their results are still collected before returning. The OS path keeps
 * its callback state in a shared block, so a late answer after a timeout still has somewhere valid
 * to land.
 */
#include "api/dns/tunnel_resolver.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/dns/ares_lookup.hpp"
#include "internal/async_event.hpp"

namespace ravik::api {
namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Go's texts, with Asio's codes for Is().
Error canceledError() {
  return Error("operation was canceled", asio::error::operation_aborted);
}
Error timeoutError() {
  return Error("i/o timeout", asio::error::timed_out);
}

}  // namespace

// UseOSResolver selects the path for the whole call; the configured servers are not consulted as a
// fallback.
asio::awaitable<Result<address>> TunnelDNSResolver::Resolve(std::string host) {
  if (UseOSResolver) co_return co_await resolveOS(std::move(host));
  co_return co_await resolveServers(std::move(host));
}

asio::awaitable<Result<address>> TunnelDNSResolver::resolveServers(std::string host) {
  if (DNSAddrs.empty()) co_return Error::New("no DNS servers configured");
  auto ex = co_await asio::this_coro::executor;

  // Room for every server's result, so no lookup ever waits to deliver.
  using Results = asio::experimental::channel<void(boost::system::error_code, LookupResult)>;
  // The channel is shared with every lookup callback, so a callback that fires after this
  // coroutine has returned still writes into live storage.
  auto results = std::make_shared<Results>(ex, DNSAddrs.size());
  std::vector<std::shared_ptr<AresLookup>> lookups;
  for (const address& a : DNSAddrs) {
    lookups.push_back(
        AresLookup::Start(ex, host, udp::endpoint(a, port), [results](LookupResult r) {
          // try_send is used because a plain callback cannot await; with one slot per server, it
          // succeeds for each first delivery.
          results->try_send(boost::system::error_code(), std::move(r));
        }));
  }
  // The reference to lookups is safe because the lambda is only called inside this coroutine
  // frame.
  auto cancelAll = [&lookups](const Error& why) {
    for (auto& l : lookups) l->Cancel(why);
  };

  // Timeout of zero or below means no deadline, so the loop waits on the channel alone.
  const bool limited = Timeout.count() > 0;
  asio::steady_timer deadline(ex);
  bool deadlineArmed = limited;
  if (limited) deadline.expires_after(Timeout);

  std::optional<Error> lastErr;
  // got counts only delivered results, so the loop ends only after every lookup has reported back,
  // or earlier on the first success.
  for (size_t got = 0; got < lookups.size();) {
    std::optional<LookupResult> r;
    if (deadlineArmed) {
      // Whichever of the two waits loses the race is cancelled; a receive cancelled this way
      // yields no result and simply loops again.
      auto which = co_await (results->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (which.index() == 0) {
        auto& [ec, res] = std::get<0>(which);
        if (!ec) r = std::move(res);
      } else if (!std::get<0>(std::get<1>(which))) {
        deadlineArmed = false;
        cancelAll(timeoutError());
      }
    } else {
      auto [ec, res] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
      if (!ec) r = std::move(res);
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      // The caller gave up: the lookups end with the cancellation, and are still collected.
      co_await asio::this_coro::reset_cancellation_state();
      deadlineArmed = false;
      cancelAll(canceledError());
    }
    if (!r) continue;
    ++got;
    if (!r->err) {
      // Without a limit of our own, the slower lookups run to their end and are dropped.
      if (limited) cancelAll(canceledError());
      co_return r->ip;
    }
    // Only the most recent failure is kept, so the final error reflects the last server that
    // reported.
    lastErr = std::move(r->err);
  }
  // Reached only when every lookup delivered an error, since a success returns and DNSAddrs is
  // non-empty; so lastErr is always set here.
  co_return Error::Wrap(fmt::format("all DNS servers failed: {}", lastErr->message()), *lastErr);
}

asio::awaitable<Result<address>> TunnelDNSResolver::resolveOS(std::string host) {
  auto ex = co_await asio::this_coro::executor;
  // getaddrinfo runs on Asio's resolver thread; its answer is handed back through this state,
  // which outlives an abandoned wait.
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : resolver(ex), signal(ex) {}
    asio::ip::tcp::resolver resolver;
    internal::AsyncEvent signal;
    bool done = false;
    boost::system::error_code ec;
    asio::ip::tcp::resolver::results_type found;
  };
  // The handler holds p, so a getaddrinfo answer arriving after this coroutine gave up writes into
  // live state, not a dead frame.
  auto p = std::make_shared<Pending>(ex);
  p->resolver.async_resolve(host, "", [p](boost::system::error_code ec, auto found) {
    p->ec = ec;
    p->found = std::move(found);
    p->done = true;
    p->signal.Notify();
  });

  bool timedOut = false;
  if (Timeout.count() > 0) {
    asio::steady_timer deadline(ex, Timeout);
    auto which =
        co_await (p->signal.Wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // This counts as a timeout only if the timer won the race and completed without an error code.
    timedOut = which.index() == 1 && !std::get<0>(std::get<1>(which));
  } else {
    co_await p->signal.Wait();
  }
  // done is still false on timeout, and also when the wait itself was cancelled by the caller.
  if (!p->done) {
    p->resolver.cancel();
    if (timedOut)
      co_return Error(fmt::format("lookup {}: i/o timeout", host), asio::error::timed_out);
    co_return Error(fmt::format("lookup {}: operation was canceled", host),
                    asio::error::operation_aborted);
  }
  if (p->ec) co_return Error::FromCode(p->ec);
  // Only the first resolved entry is returned; the loop body runs at most once.
  for (const auto& entry : p->found) co_return entry.endpoint().address();
  // A successful resolve that produced no entries is reported as an error.
  co_return Errorf("no IP address for {}", internal::Quote(host));
}

}  // namespace ravik::api
