// The proxy's listening side: the listen address, the listening sockets, and the accept loop
// that serves every client on a coroutine of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "frontend/session.hpp"
#include "internal/result.hpp"

namespace ravik::frontend {

// "bind:port", with brackets when bind has a colon.
std::string listenAddress(std::string_view bind, std::string_view port);

// Listening sockets for bind/port; an empty or unspecified bind listens on IPv4 and IPv6.
Result<std::vector<tcp::acceptor>> listenHTTPProxy(const asio::any_io_executor& ex,
                                                   std::string_view bind, std::string_view port);

// Whether any of the listening sockets takes connections from other hosts (an unspecified or
// non-loopback address).
bool reachableBeyondLoopback(const std::vector<tcp::acceptor>& acceptors);

// Whether accepting failed for a passing reason (out of descriptors or memory, a client that
// left before it was accepted), after which accepting goes on.
bool acceptErrorPasses(const boost::system::error_code& ec);

// Accepts clients on acc and serves each on a coroutine of its own, at most
// h->limits.maxClientConns at once over all acceptors sharing h. Returns only when accepting
// fails for good.
template <streamProxy Proxy>
asio::awaitable<Result<void>> serveL4HTTPProxy(tcp::acceptor& acc,
                                               std::shared_ptr<const L4HTTPProxyHandler<Proxy>> h) {
  using namespace std::chrono_literals;
  auto backoff = 5ms;
  for (;;) {
    // At the cap, clients wait in the kernel's backlog until a place is free.
    co_await h->slots->WaitForRoom(h->limits.maxClientConns);
    auto [ec, sock] = co_await acc.async_accept(httpNothrow);
    if (ec) {
      if (!acceptErrorPasses(ec)) co_return Error::FromCode(ec);
      asio::steady_timer t(acc.get_executor(), backoff);
      co_await t.async_wait(httpNothrow);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    boost::system::error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    sock.set_option(asio::socket_base::keep_alive(true), oec);
    co_await h->slots->Admit(h->limits.maxClientConns);
    asio::co_spawn(acc.get_executor(), HttpProxyConn<Proxy>::Serve(std::move(sock), h),
                   asio::detached);
  }
}

}  // namespace ravik::frontend
