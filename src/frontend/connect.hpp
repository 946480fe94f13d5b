// CONNECT requests: the target from the request's authority, the dial through the proxy, and
// the hand-over of the client connection to the byte relay.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "frontend/local_client.hpp"
#include "frontend/proxy_concepts.hpp"
#include "frontend/relay.hpp"
#include "frontend/reply.hpp"
#include "internal/cancel_source.hpp"
#include "internal/logger.hpp"
#include "internal/result.hpp"
#include "internal/text.hpp"

namespace ravik::frontend {

inline constexpr std::string_view kConnectEstablished =
    "HTTP/1.1 200 Connection Established\r\n\r\n";

// The CONNECT authority as host:port, defaultPort filled in when none is given.
Result<std::string> authorityWithPort(std::string_view authority, std::string_view defaultPort);

// The host a CONNECT request names: its request-target, or the Host field when that is empty
// or a path.
std::string connectHost(const http::request_header<>& req);

// Opens a tunnel for the CONNECT request of c through proxy and relays it to the end (a
// half-closed tunnel also when its open side is silent for halfClosedIdle). Returns whether the
// connection can carry another request (only after an error reply).
template <streamProxy Proxy>
asio::awaitable<bool> handleL4HTTPConnect(
    LocalClient& c, Proxy& proxy,
    std::chrono::steady_clock::duration halfClosedIdle = kHalfClosedTunnelIdle) {
  auto target = authorityWithPort(connectHost(c.req()), "443");
  if (!target) co_return co_await plainError(c, 400, "Invalid host");

  // The client leaving while the tunnel is being set up abandons the dial.
  auto gone = std::make_shared<internal::CancelSource>();
  ClientGoneWatch watch(c.sock, gone);
  auto res = co_await internal::RunCancellable(proxy.DialContext(*target), gone);
  watch.Stop();
  if (gone->cancelled) {
    if (res) relayClose(**res);
    co_return false;
  }
  if (!res) {
    log::Printf("l4 http proxy: connect {} failed: {}", internal::EscapeControls(*target),
                internal::EscapeControls(res.error().message()));
    co_return co_await plainError(c, 503, "Unable to connect to destination");
  }
  auto dest = std::move(*res);

  c.hijacked = true;
  // Bytes the client sent right behind its request head go to the destination first.
  std::string pending = beast::buffers_to_string(c.buf.data());
  c.buf.consume(c.buf.size());
  auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(kConnectEstablished), httpNothrow);
  if (ec) {
    relayClose(c.sock);
    relayClose(*dest);
    co_return false;
  }
  co_await RelayTCP(c.sock, *dest, std::move(pending), halfClosedIdle);
  co_return false;
}

}  // namespace ravik::frontend
