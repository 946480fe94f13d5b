/*
 * Dials proxied TCP connections, all carried over one shared HTTP/3 connection to the tunnel
 * endpoint. DialContext resolves the target when asked to, then makes up to ConnectRetryCount
 * attempts, each under its own timer-driven cancel source. Each attempt (dial) gets or creates the
 * shared connection, opens a request stream (reconnecting once on a stream error) and sends
 * CONNECT. getOrCreateClientConn handshakes a new connection only when client_ is empty, with at
 * most kMaxHandshakesInFlight under way, and publishes the first to finish under connMu_.
 * closeClientConnIfCurrent, closeCurrentClientConn and the network-change watcher drop that
 * connection, so the next dial handshakes afresh.
 */
#include "api/streamproxy/l4_proxy.hpp"

#include <boost/url/parse.hpp>

#include "api/h3/client_conn.hpp"
#include "api/streamproxy/l4_http3_client.hpp"
#include "api/streamproxy/punycode.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "internal/cancel_source.hpp"
#include "internal/cancelled.hpp"
#include "internal/host_port.hpp"
#include "internal/logger.hpp"
#include "internal/text.hpp"

namespace ravik::api {

namespace {

constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(15);
constexpr int64_t kDefaultConnectRetryCount = 2;

// Parallel first dials each handshake and the first to finish wins; beyond this many, a dial
// waits for one of them, so a burst of dials to a dead endpoint costs a few sockets, not one
// per dial.
constexpr int kMaxHandshakesInFlight = 4;

}  // namespace

Result<std::shared_ptr<L4Proxy>> NewL4Proxy(asio::any_io_executor ex, L4ProxyConfig cfg) {
  if (!cfg.TLSConfig) return Error::New("missing TLS config");
  if (!cfg.Endpoint) return Error::New("missing HTTP/3 UDP endpoint");
  if (cfg.ResolveLocally && !cfg.DNSResolver) return Error::New("missing DNS resolver");
  // Non-positive values fall back to the defaults: a ConnectTimeout of 0 becomes 15 s, and a
  // ConnectRetryCount of -1 becomes 2 attempts.
  if (cfg.ConnectTimeout <= Duration::zero()) cfg.ConnectTimeout = kDefaultConnectTimeout;
  if (cfg.ConnectRetryCount <= 0) cfg.ConnectRetryCount = kDefaultConnectRetryCount;
  std::shared_ptr<L4Proxy> p(new L4Proxy(std::move(ex), std::move(cfg)));
  L4Proxy* raw = p.get();
  // The lambda captures a raw pointer so the proxy does not own itself through its own member;
  // dial takes its own shared_from_this when it runs.
  p->dialFn_ = [raw](std::string target) { return raw->dial(std::move(target)); };
  return p;
}

L4Proxy::L4Proxy(asio::any_io_executor ex, L4ProxyConfig cfg)
    : executor_(std::move(ex)), cfg_(std::move(cfg)), handshakeEnded_(executor_) {}

asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> L4Proxy::DialContext(std::string target) {
  // Keeps the proxy alive across every suspension, even if the caller drops its pointer meanwhile.
  auto self = shared_from_this();
  // Cancellation inside the proxy comes back as an error value: the caller's task does not throw
  // on it while the dial runs, and gets its own setting back at the end.
  const bool callerThrows = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  // This placeholder survives only if the loop never runs, which the positive attempt count set by
  // NewL4Proxy rules out.
  Result<std::shared_ptr<l4TCPConn>> res = Error::New("dial failed");
  if (auto resolved = co_await resolveTarget(target); !resolved) {
    res = resolved.error();
  } else {
    target = std::move(*resolved);
    for (int64_t i = 0; i < cfg_.ConnectRetryCount; ++i) {
      // The attempt's context: the caller's, ended after the time-out by the timer.
      auto src = std::make_shared<internal::CancelSource>();
      asio::steady_timer deadline(executor_, cfg_.ConnectTimeout);
      // Expiry of the deadline cancels src, which ends the attempt run under it.
      internal::CancelWhenExpired(deadline, src);
      try {
        // Named: GCC 12 frees a conditional's temporary awaitable too early inside co_await.
        auto attempt = dialFn_ ? dialFn_(target) : dial(target);
        res = co_await internal::RunCancellable(std::move(attempt), src);
        // If src was cancelled while the caller was not, the timer ended the attempt, so it is
        // reported as timed_out rather than as an abort.
        if (!res && src->cancelled && !co_await internal::Cancelled()) {
          res = Error::FromCode(asio::error::timed_out);
        }
      } catch (const std::exception& e) {
        res = Error::New(e.what());
      }
      if (res) {
        // Both callbacks get the resolved target; OnDisconnect is tied to the connection's first
        // Close.
        if (cfg_.OnConnect) cfg_.OnConnect(target);
        if (cfg_.OnDisconnect) {
          (*res)->setOnClose([fn = cfg_.OnDisconnect, target] { fn(target); });
        }
        break;
      }
      // A caller cancellation stops further attempts; any other failure moves on to the next one,
      // so 2 attempts of 15 s each can take up to 30 s.
      if (co_await internal::Cancelled()) {
        res = internal::CancelledError();
        break;
      }
    }
  }
  // The caller's own setting comes back before returning, so a cancellation that happened inside
  // reaches it as the result value.
  co_await asio::this_coro::throw_if_cancelled(callerThrows);
  co_return res;
}

asio::awaitable<Result<std::string>> L4Proxy::resolveTarget(std::string target) {
  // Without local resolution, the target goes into CONNECT exactly as given.
  if (!cfg_.ResolveLocally) co_return target;
  auto hp = internal::SplitHostPort(target);
  if (!hp) {
    co_return Error::Wrap(
        fmt::format("invalid target {}: {}", internal::Quote(target), hp.error().message()),
        hp.error());
  }
  auto& [host, port] = *hp;
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) co_return target;
  auto ip = co_await cfg_.DNSResolver->Resolve(host);
  if (!ip) {
    co_return Error::Wrap(
        fmt::format("DNS resolution failed for {}: {}", host, ip.error().message()), ip.error());
  }
  // A v4-mapped answer is written as plain IPv4 text.
  co_return internal::JoinHostPort(internal::UnmapV4(*ip).to_string(), port);
}

asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> L4Proxy::dial(std::string target) {
  auto self = shared_from_this();
  // The attempt's own task (see DialContext): its cancellation, by the caller or by the
  // attempt's time-out, comes back as an error value too.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto client = co_await getOrCreateClientConn();
  if (!client) co_return client.error();
  // Failing to open a stream may mean the shared connection is dead. Unless the cause was a
  // cancellation or time-out, that connection is dropped (only if still current) and one fresh
  // connection is tried.
  auto st = co_await (*client)->clientConn->OpenRequestStream();
  if (!st) {
    if (!shouldReconnectOnOpenStreamError(co_await internal::Cancelled(), st.error())) {
      co_return st.error();
    }
    closeClientConnIfCurrent(*client);
    client = co_await getOrCreateClientConn();
    if (!client) co_return client.error();
    st = co_await (*client)->clientConn->OpenRequestStream();
    if (!st) {
      // After a second failure the connection is dropped again under the same rule, but no third
      // try is made.
      if (shouldReconnectOnOpenStreamError(co_await internal::Cancelled(), st.error())) {
        closeClientConnIfCurrent(*client);
      }
      co_return st.error();
    }
  }
  std::shared_ptr<H3Stream> stream = *st;

  // Non-ASCII host labels become punycode before the authority is checked and sent.
  const std::string authority = asciiAuthority(target);
  // The authority must parse as the host part of an https URI; on failure the already opened
  // stream is closed before returning.
  if (auto url = boost::urls::parse_uri("https://" + authority); !url) {
    (void)stream->Close();
    co_return Errorf("parse \"https://{}\": {}", target, url.error().message());
  }
  if (auto r = stream->SendConnect(authority); !r) {
    (void)stream->Close();
    co_return r.error();
  }
  auto status = co_await stream->ReadResponse();
  if (!status) {
    // Time-out or cancellation abandons the stream both ways; other failures end our side.
    if (co_await internal::Cancelled()) {
      stream->Abort(NGHTTP3_H3_REQUEST_CANCELLED);
    } else {
      (void)stream->Close();
    }
    co_return status.error();
  }
  // Only a 2xx answer opens the tunnel; a 403, for example, closes the stream and fails the dial.
  if (*status < 200 || *status > 299) {
    (void)stream->Close();
    // Nothing more is read: let the endpoint stop sending rather than hold window credit.
    stream->CancelRead(NGHTTP3_H3_NO_ERROR);
    co_return Errorf("CONNECT rejected with status {}", *status);
  }
  std::optional<asio::ip::udp::endpoint> local;
  // The local address reported by the connection is that of the shared UDP socket.
  if ((*client)->udpConn) local = (*client)->udpConn->local();
  co_return std::make_shared<l4TCPConn>(executor_, std::move(stream), local, l4Addr{target});
}

asio::awaitable<Result<std::shared_ptr<l4HTTP3Client>>> L4Proxy::getOrCreateClientConn() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(connMu_);
      // Every dial reuses a published connection; the lock is released before any suspension.
      if (client_) co_return client_;
    }
    // With 4 handshakes under way, a fifth dial waits for one to end and then checks again, often
    // finding that handshake's published connection.
    if (handshakes_ < kMaxHandshakesInFlight) break;
    if (auto woke = co_await internal::WaitUnlessCancelled(handshakeEnded_); !woke) {
      co_return woke.error();
    }
  }
  // Runs on every way out, cancellation included (the frame is destroyed then).
  struct HandshakeSlot {
    L4Proxy* p;
    explicit HandshakeSlot(L4Proxy* p) : p(p) { ++p->handshakes_; }
    ~HandshakeSlot() {
      --p->handshakes_;
      p->handshakeEnded_.Notify();
    }
  } slot(this);
  // Each handshake gets its own socket, so a duplicate that loses the race can be closed without
  // touching the published connection.
  auto sock = listenUDPForEndpoint(executor_, *cfg_.Endpoint);
  if (!sock) co_return sock.error();
  auto udp = std::make_shared<UDPSocket>(std::move(*sock));
  auto quic = QuicConn::New(executor_, udp, *cfg_.Endpoint, cfg_.TLSConfig, cfg_.QUICConfig);
  if (!quic) {
    udp->close();
    co_return quic.error();
  }
  auto h3 = H3ClientConn::New(*quic);
  if (!h3) {
    udp->close();
    co_return h3.error();
  }
  (*quic)->Start();
  auto hs = co_await (*quic)->Handshake();
  // Any datagram back shows that UDP reaches the endpoint, even if the handshake failed. Only an
  // EndpointSilentError with nothing received counts as silence; other failures leave the state
  // unchanged.
  if ((*quic)->datagramsReceived() > 0) {
    noteHandshake(true);
  } else if (!hs && hs.error().Is(EndpointSilentError())) {
    noteHandshake(false);
  }
  if (!hs) {
    closeL4HTTP3(udp, *quic);
    co_return hs.error();
  }
  auto rec = std::make_shared<l4HTTP3Client>();
  rec->udpConn = udp;
  rec->quicConn = *quic;
  rec->clientConn = *h3;
  std::shared_ptr<l4HTTP3Client> winner;
  {
    std::lock_guard lock(connMu_);
    if (client_) {
      winner = client_;
    } else {
      client_ = rec;
    }
  }
  if (!winner) co_return rec;
  // Another task published first: ours is a duplicate.
  closeL4HTTP3(rec->udpConn, rec->quicConn);
  co_return winner;
}

void L4Proxy::closeClientConnIfCurrent(const std::shared_ptr<l4HTTP3Client>& expected) {
  // A null record, or one already replaced, is left alone, so a stale failure never closes a newer
  // connection.
  if (!expected) return;
  {
    std::lock_guard lock(connMu_);
    if (client_ != expected) return;
    client_.reset();
  }
  // Closing happens outside the lock.
  closeL4HTTP3(expected->udpConn, expected->quicConn);
}

std::shared_ptr<l4HTTP3Client> L4Proxy::currentClient() {
  std::lock_guard lock(connMu_);
  return client_;
}

void L4Proxy::closeCurrentClientConn(std::string_view why) {
  std::shared_ptr<l4HTTP3Client> current;
  {
    std::lock_guard lock(connMu_);
    // Moving out empties client_, so the next dial handshakes anew even before the old connection
    // is closed.
    current = std::move(client_);
  }
  if (!current) return;
  log::Printf("l4 proxy: {}: closing the tunnel connection", why);
  closeL4HTTP3(current->udpConn, current->quicConn);
}

namespace {

std::string silenceText(const asio::ip::udp::endpoint& ep) {
  return fmt::format(
      "the tunnel endpoint {} did not answer over UDP port {}: this network may "
      "block UDP",
      ep.address().to_string(), ep.port());
}

}  // namespace

void L4Proxy::noteHandshake(bool answered) {
  // Only changes are reported: repeated silent handshakes warn once, and the first answered
  // handshake after a silent spell calls onSilence_ with no text.
  if (udpSilent_ == !answered) return;
  udpSilent_ = !answered;
  std::optional<std::string> why;
  if (udpSilent_) {
    why = silenceText(*cfg_.Endpoint);
    log::Printf("WARNING: {}", *why);
  }
  if (onSilence_) onSilence_(why);
}

Result<std::unique_ptr<platform::NetworkWatcher>> CloseOnNetworkChanges(
    std::shared_ptr<L4Proxy> proxy) {
  // The watcher holds only a weak pointer, so it does not keep the proxy alive, and events after
  // the proxy is gone do nothing.
  std::weak_ptr<L4Proxy> weak = proxy;
  return platform::WatchNetworkChanges(proxy->get_executor(), [weak](platform::NetworkEvent e) {
    if (auto p = weak.lock()) p->closeCurrentClientConn(platform::Describe(e));
  });
}

bool shouldReconnectOnOpenStreamError(bool ctxDone, const Error& err) {
  // Aborts, time-outs and a finished context end the dial itself, not the connection, so none of
  // them triggers a reconnect.
  if (err.Is(asio::error::operation_aborted) || err.Is(asio::error::timed_out)) return false;
  if (ctxDone) return false;
  return true;
}

}  // namespace ravik::api
