// Two-way byte relay between two stream connections, with half-close carried across.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "internal/async_event.hpp"

namespace ravik::frontend {

namespace asio = boost::asio;

// A connection that can end its sending direction while still receiving.
template <class T>
concept closeWriter = requires(T& t) {
  t.CloseWrite();
};

template <class T>
concept closer = requires(T& t) {
  t.Close();
};

inline void relayCloseWrite(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}
template <class T>
void relayCloseWrite(T& t) {
  if constexpr (closeWriter<T>) (void)t.CloseWrite();
}

inline void relayClose(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}
template <closer T>
void relayClose(T& t) {
  (void)t.Close();
}

inline constexpr std::size_t kRelayBufferSize = 32 * 1024;
// How long the open direction of a half-closed tunnel may move no byte.
inline constexpr std::chrono::seconds kHalfClosedTunnelIdle{60};

// What the two directions of a relay share: bytes moved, and which have ended.
struct relayProgress {
  explicit relayProgress(const asio::any_io_executor& ex) : changed(ex) {}
  std::uint64_t moved = 0;
  int ended = 0;
  internal::AsyncEvent changed;  // a direction ended
};

// Copies src to dst until src ends or either side fails, then half-closes dst. `first` goes out
// before anything read from src.
template <class Src, class Dst>
asio::awaitable<void> relayCopy(Src& src, Dst& dst, std::string first, relayProgress& p) {
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  bool ok = true;
  if (!first.empty()) {
    auto [ec, n] = co_await asio::async_write(dst, asio::buffer(first), nothrow);
    ok = !ec;
  }
  auto buf = std::make_unique<char[]>(kRelayBufferSize);
  while (ok) {
    auto [ec, n] = co_await src.async_read_some(asio::buffer(buf.get(), kRelayBufferSize), nothrow);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(dst, asio::buffer(buf.get(), n), nothrow);
      p.moved += wn;
      if (wec) break;
    }
    if (ec) break;
  }
  relayCloseWrite(dst);
  ++p.ended;
  p.changed.Notify();
}

// Returns once one direction has ended and the other has then moved no byte for `limit`.
inline asio::awaitable<void> halfClosedWatch(relayProgress& p,
                                             std::chrono::steady_clock::duration limit) {
  while (p.ended == 0) {
    co_await p.changed.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (std::uint64_t seen = p.moved - 1; seen != p.moved;) {
    seen = p.moved;
    t.expires_after(limit);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Relays a <-> b until both directions have ended, then closes a and then b. pendingAtoB holds
// bytes already read from a (a server's read-ahead) that b must get first. A tunnel with one
// direction ended also ends when the other stays silent for halfClosedIdle.
template <class A, class B>
asio::awaitable<void> RelayTCP(
    A& a, B& b, std::string pendingAtoB = {},
    std::chrono::steady_clock::duration halfClosedIdle = kHalfClosedTunnelIdle) {
  using namespace asio::experimental::awaitable_operators;
  relayProgress p(co_await asio::this_coro::executor);
  co_await ((relayCopy(b, a, std::string(), p) && relayCopy(a, b, std::move(pendingAtoB), p)) ||
            halfClosedWatch(p, halfClosedIdle));
  relayClose(a);
  relayClose(b);
}

}  // namespace ravik::frontend
