// SOCKS5 (RFC 1928, with RFC 1929's username/password) and SOCKS4/4a on the HTTP proxy's port,
// told apart from HTTP by the connection's first byte. Only CONNECT is served, and its tunnel
// is the HTTP CONNECT tunnel: the same dial through the proxy, log line, hooks and relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>

#include "frontend/client_slots.hpp"
#include "frontend/limits.hpp"
#include "frontend/local_client.hpp"
#include "frontend/proxy_concepts.hpp"
#include "frontend/relay.hpp"
#include "internal/cancel_source.hpp"
#include "internal/logger.hpp"
#include "internal/result.hpp"
#include "internal/text.hpp"

namespace ravik::frontend {

// The reply codes of SOCKS5; a SOCKS4 client hears 0x5A for succeeded and 0x5B for any other.
enum class SocksReply : std::uint8_t {
  succeeded = 0x00,
  generalFailure = 0x01,
  hostUnreachable = 0x04,
  connectionRefused = 0x05,
  ttlExpired = 0x06,
  commandNotSupported = 0x07,
  addressTypeNotSupported = 0x08,
};

// A SOCKS client's CONNECT once its handshake has gone through.
struct SocksRequest {
  std::uint8_t version = 0;  // 4 (4a included) or 5
  std::string target;        // host:port, as an HTTP CONNECT target
};

// What a new connection opens with.
enum class ClientOpening { none, http, socks };

// Waits up to idle for the client's first byte and looks at it without taking it. none when
// the client left or stayed silent.
asio::awaitable<ClientOpening> readOpening(LocalClient& c,
                                           std::chrono::steady_clock::duration idle);

// Reads a SOCKS client's greeting, authentication and request from c. authHeader is the Basic
// value the proxy's credentials give (empty: no authentication). Refusals are answered here;
// they give an empty result, after which the connection ends. Bytes the client sent behind its
// request stay in c.buf.
asio::awaitable<std::optional<SocksRequest>> readSocksRequest(LocalClient& c,
                                                              std::string_view authHeader);

// The reply to a request of this version: bound address and port all zeros.
std::string socksReplyBytes(std::uint8_t version, SocksReply code);

// The reply code for a failed dial.
SocksReply socksDialFailure(const Error& e);

// Ends a refused SOCKS connection without resetting it: the client's unread bytes would turn the
// close into a reset, which can destroy the reply before the client reads it.
asio::awaitable<void> closeSocksLingering(tcp::socket& s,
                                          std::chrono::steady_clock::duration limit);

// Serves a connection that opened with a SOCKS version byte: the handshake within the
// request-head limit, then the tunnel to the end.
template <streamProxy Proxy>
asio::awaitable<void> serveSocks(LocalClient& c, Proxy& proxy, std::string_view authHeader,
                                 const ServerLimits& limits, ClientSlot& slot) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer headLimit(c.sock.get_executor(), limits.requestHead);
  auto read = co_await (readSocksRequest(c, authHeader) || headLimit.async_wait(httpNothrow));
  if (read.index() == 1) {  // a handshake this slow is no client worth waiting for
    c.close();
    co_return;
  }
  const auto req = std::get<0>(std::move(read));
  if (!req) {
    co_await closeSocksLingering(c.sock, limits.requestHead);
    co_return;
  }
  slot.Serving();

  // The client leaving while the tunnel is being set up abandons the dial. One that sent bytes
  // behind its request is there, even if it has ended its side since.
  auto gone = std::make_shared<internal::CancelSource>();
  std::optional<ClientGoneWatch> watch;
  if (c.buf.size() == 0) watch.emplace(c.sock, gone);
  auto res = co_await internal::RunCancellable(proxy.DialContext(req->target), gone);
  watch.reset();
  if (gone->cancelled) {
    if (res) relayClose(**res);
    c.close();
    co_return;
  }
  if (!res) {
    log::Printf("l4 http proxy: connect {} failed: {}", internal::EscapeControls(req->target),
                internal::EscapeControls(res.error().message()));
    const std::string reply = socksReplyBytes(req->version, socksDialFailure(res.error()));
    co_await asio::async_write(c.sock, asio::buffer(reply), httpNothrow);
    // A client may hold the lingering connection open: it gives its place up as an idle one.
    slot.Waiting();
    co_await closeSocksLingering(c.sock, limits.requestHead);
    co_return;
  }
  auto dest = std::move(*res);

  c.hijacked = true;
  // Bytes the client sent right behind its request go to the destination first.
  std::string pending = beast::buffers_to_string(c.buf.data());
  c.buf.consume(c.buf.size());
  const std::string reply = socksReplyBytes(req->version, SocksReply::succeeded);
  auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(reply), httpNothrow);
  if (ec) {
    relayClose(c.sock);
    relayClose(*dest);
    co_return;
  }
  co_await RelayTCP(c.sock, *dest, std::move(pending), limits.halfClosedTunnel);
}

}  // namespace ravik::frontend
