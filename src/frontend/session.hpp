// One client connection of the HTTP proxy, served request after request: read the request,
// check the proxy credentials, hand it to CONNECT or plain forwarding, keep the connection
// while both sides allow. Generic over the proxy (a streamProxy, frontend/proxy_concepts.hpp), so
// the front end can be tested on plain sockets.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "frontend/auth.hpp"
#include "frontend/client_slots.hpp"
#include "frontend/connect.hpp"
#include "frontend/forward.hpp"
#include "frontend/limits.hpp"
#include "frontend/local_client.hpp"
#include "frontend/proxy_concepts.hpp"
#include "frontend/reply.hpp"
#include "frontend/socks.hpp"
#include "internal/logger.hpp"

namespace ravik::frontend {

// The request handler's data: read-only once serving starts (slots belongs to the accept loops,
// which all share it).
template <streamProxy Proxy>
struct L4HTTPProxyHandler {
  std::string authHeader;
  std::shared_ptr<Proxy> proxy;
  ServerLimits limits;
  std::shared_ptr<ClientSlots> slots = std::make_shared<ClientSlots>();
};

// Reads the next request head of c and resets the per-request state. False when the
// connection ends here: the client left or idled or was too slow past a limit, or its head was
// refused and answered.
asio::awaitable<bool> readRequest(LocalClient& c, const ServerLimits& limits);

template <streamProxy Proxy>
class HttpProxyConn {
 public:
  using handler_ptr = std::shared_ptr<const L4HTTPProxyHandler<Proxy>>;

  // Serves sock in the place Admit counted for it in h->slots.
  static asio::awaitable<void> Serve(tcp::socket sock, handler_ptr h) {
    HttpProxyConn conn(std::move(sock), std::move(h));
    try {
      co_await conn.run();
    } catch (const std::exception& e) {
      // One client's trouble ends its connection, never the proxy.
      log::Printf("l4 http proxy: connection ended: {}", e.what());
    }
  }

 private:
  HttpProxyConn(tcp::socket sock, handler_ptr h)
      : c_(std::move(sock)), h_(std::move(h)), slot_(*h_->slots, c_.sock) {}

  asio::awaitable<void> run() {
    // The first byte tells a SOCKS client from an HTTP one.
    slot_.Waiting();
    switch (co_await readOpening(c_, h_->limits.idle)) {
      case ClientOpening::none:
        c_.close();
        co_return;
      case ClientOpening::socks:
        co_await serveSocks(c_, *h_->proxy, h_->authHeader, h_->limits, slot_);
        co_return;
      case ClientOpening::http:
        break;
    }
    for (;;) {
      slot_.Waiting();
      if (!co_await readRequest(c_, h_->limits)) break;
      slot_.Serving();
      const bool keep = co_await handle();
      if (c_.hijacked || !keep || c_.closeAfter) break;
    }
    if (!c_.hijacked && c_.repliedEarly()) {
      // A client may hold the lingering connection open: it gives its place up as an idle one.
      slot_.Waiting();
      co_await c_.closeLingering(h_->limits.requestHead);
    }
    c_.close();
  }

  // Returns whether the connection can carry another request.
  asio::awaitable<bool> handle() {
    if (!h_->authHeader.empty()) {
      auto it = c_.req().find(http::field::proxy_authorization);
      const std::string_view got =
          it == c_.req().end() ? std::string_view() : std::string_view(it->value());
      if (!constantTimeEqual(got, h_->authHeader)) {
        http::fields extra;
        extra.set("Proxy-Authenticate", "Basic realm=\"Proxy\"");
        co_return co_await plainError(c_, 407, "Proxy authentication required", &extra);
      }
    }
    if (c_.req().method_string() == "CONNECT") {
      co_return co_await handleL4HTTPConnect(c_, *h_->proxy, h_->limits.halfClosedTunnel);
    }
    co_return co_await handleL4HTTPForward(c_, *h_->proxy);
  }

  LocalClient c_;
  handler_ptr h_;
  ClientSlot slot_;
};

}  // namespace ravik::frontend
