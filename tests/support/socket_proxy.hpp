// The stream proxy's stand-in for the front end's tests and its fuzz target: a streamProxy whose
// connections are plain sockets. No test framework here: the fuzz target includes it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
#include <boost/asio/local/connect_pair.hpp>
#endif

#include "internal/host_port.hpp"
#include "internal/result.hpp"

namespace ravik::testing {

namespace asio = boost::asio;

// A socket (TCP, or one end of a socket pair) with the stream connection's close operations.
struct SocketConn {
  using executor_type = asio::any_io_executor;
  using socket_type = asio::generic::stream_protocol::socket;
  // Takes an asio::ip::tcp::socket or a local socket as well.
  explicit SocketConn(socket_type sock) : s(std::move(sock)) {}
  executor_type get_executor() { return s.get_executor(); }
  template <class B, class T>
  auto async_read_some(const B& b, T&& t) {
    return s.async_read_some(b, std::forward<T>(t));
  }
  template <class B, class T>
  auto async_write_some(const B& b, T&& t) {
    return s.async_write_some(b, std::forward<T>(t));
  }
  Result<void> CloseWrite() {
    boost::system::error_code ec;
    s.shutdown(socket_type::shutdown_send, ec);
    return {};
  }
  Result<void> Close() {
    boost::system::error_code ec;
    s.close(ec);
    closes++;
    return {};
  }
  socket_type s;
  std::atomic<int> closes{0};
};

// Stands in for the stream proxy. DialContext("host:port") connects to port on loopback over TCP
// (a host that is no address goes to 127.0.0.1), or, with origin set, makes a socket pair and
// spawns origin on the far end, so that a dial takes no port. Dialled targets are recorded. It
// can be told to fail every dial, to hang until cancelled, or (failure) to fail some targets the
// way a tunnel's dial does. Set ex and the functions before serving starts.
struct SocketProxy {
  asio::any_io_executor ex;
  std::function<std::optional<Error>(const std::string& target)> failure;
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  std::function<asio::awaitable<void>(asio::local::stream_protocol::socket)> origin;
#endif
  std::atomic<bool> fail{false};
  std::atomic<bool> hang{false};
  std::atomic<int> cancelled{0};

  asio::awaitable<Result<std::shared_ptr<SocketConn>>> DialContext(std::string target) {
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    if (fail) co_return Error::New("dial refused by test");
    if (failure) {
      if (auto e = failure(target)) co_return std::move(*e);
    }
    if (hang) {
      asio::steady_timer t(ex, asio::steady_timer::time_point::max());
      auto [ec] = co_await t.async_wait(nothrow);
      cancelled++;
      co_return Error::FromCode(ec);
    }
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
    if (origin) {
      asio::local::stream_protocol::socket near(ex), far(ex);
      asio::local::connect_pair(near, far);
      asio::co_spawn(ex, origin(std::move(far)), asio::detached);
      co_return std::make_shared<SocketConn>(std::move(near));
    }
#endif
    auto hp = internal::SplitHostPort(target);
    if (!hp) co_return hp.error();
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->first, ec);
    if (ec) addr = asio::ip::make_address("127.0.0.1");
    asio::ip::tcp::socket s(ex);
    auto [cec] = co_await s.async_connect(
        asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(std::stoi(hp->second))), nothrow);
    if (cec) co_return Error::FromCode(cec);
    co_return std::make_shared<SocketConn>(std::move(s));
  }

  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> targets_;
};

// The names the front end's tests use.
using TcpConn = SocketConn;
using TcpDialer = SocketProxy;

}  // namespace ravik::testing
