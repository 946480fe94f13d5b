// Two-way byte relay between two stream connections, with half-close carried across.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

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

// Copies src to dst until src ends or either side fails, then half-closes dst. `first` goes out
// before anything read from src.
template <class Src, class Dst>
asio::awaitable<void> relayCopy(Src& src, Dst& dst, std::string first) {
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
      if (wec) break;
    }
    if (ec) break;
  }
  relayCloseWrite(dst);
}

// Relays a <-> b until both directions have ended, then closes a and then b. pendingAtoB holds
// bytes already read from a (a server's read-ahead) that b must get first.
template <class A, class B>
asio::awaitable<void> RelayTCP(A& a, B& b, std::string pendingAtoB = {}) {
  using namespace asio::experimental::awaitable_operators;
  co_await (relayCopy(b, a, std::string()) && relayCopy(a, b, std::move(pendingAtoB)));
  relayClose(a);
  relayClose(b);
}

}  // namespace ravik::frontend
