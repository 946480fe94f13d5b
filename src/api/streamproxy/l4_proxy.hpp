// The stream proxy: every proxied TCP connection is one HTTP/3 CONNECT stream on one shared,
// key-pinned QUIC connection to the tunnel endpoint.
//
// Contexts: every operation here is an Asio awaitable. The caller's "context" is the
// awaitable's cancellation slot (for example `co_await (proxy->DialContext(t) || watch)`), and a
// deadline is a timer raced against the operation. Cancelled operations end with
// boost::asio::error::operation_aborted; expired deadlines with boost::asio::error::timed_out.
// Everything runs on one single-threaded executor.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "api/dns/dns_resolver.hpp"
#include "api/quic/quic_config.hpp"
#include "api/quic/tls_config.hpp"
#include "internal/async_event.hpp"
#include "internal/result.hpp"
#include "internal/text.hpp"
#include "platform/network_events.hpp"

namespace ravik::api {

namespace asio = boost::asio;
using internal::Duration;

struct L4ProxyConfig {
  api::TLSConfig TLSConfig;
  std::optional<api::QUICConfig> QUICConfig;
  std::optional<asio::ip::udp::endpoint> Endpoint;
  std::shared_ptr<api::DNSResolver> DNSResolver;
  bool ResolveLocally = false;
  std::function<void(const std::string& target)> OnConnect;
  std::function<void(const std::string& target)> OnDisconnect;
  // Zero or less: 15 s and 2 attempts.
  Duration ConnectTimeout{};
  int64_t ConnectRetryCount = 0;
};

class l4TCPConn;
class l4HTTP3Client;

class L4Proxy : public std::enable_shared_from_this<L4Proxy> {
 public:
  using DialFn = std::function<asio::awaitable<Result<std::shared_ptr<l4TCPConn>>>(std::string)>;

  // Opens a proxied connection to target ("host:port"), with local resolution, attempts and
  // per-attempt time-out.
  asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> DialContext(std::string target);

  // The steps of DialContext, public for tests. They report cancellation as an error value in
  // a task that does not throw on it, as DialContext's and each attempt's are.
  asio::awaitable<Result<std::string>> resolveTarget(std::string target);
  // One CONNECT attempt, as a task of its own: it turns throwing on cancellation off for that
  // task.
  asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> dial(std::string target);
  asio::awaitable<Result<std::shared_ptr<l4HTTP3Client>>> getOrCreateClientConn();
  void closeClientConnIfCurrent(const std::shared_ptr<l4HTTP3Client>& expected);

  // The current connection record, if any (tests).
  std::shared_ptr<l4HTTP3Client> currentClient();

  // Drops the current connection and closes it, as a replacement does: the streams on it end and
  // the next dial handshakes afresh. For events after which the path is probably gone (sleep, a
  // network change); why goes to the log when there was a connection.
  void closeCurrentClientConn(std::string_view why);

  // Told, on the executor, when handshakes start failing without a single datagram back (with
  // the text: the endpoint did not answer over UDP and this network may block UDP; the same
  // text goes to the log once) and when a datagram comes back again (nothing).
  using SilenceFn = std::function<void(const std::optional<std::string>& why)>;
  void setOnUDPSilence(SilenceFn fn) { onSilence_ = std::move(fn); }

  asio::any_io_executor get_executor() const { return executor_; }
  Duration connectTimeout() const { return cfg_.ConnectTimeout; }
  int64_t connectRetryCount() const { return cfg_.ConnectRetryCount; }
  // Replaceable single attempt (tests).
  void setDialFn(DialFn fn) { dialFn_ = std::move(fn); }

 private:
  friend Result<std::shared_ptr<L4Proxy>> NewL4Proxy(asio::any_io_executor, L4ProxyConfig);
  L4Proxy(asio::any_io_executor ex, L4ProxyConfig cfg);
  // After each handshake that did not end by cancellation: whether anything came back.
  void noteHandshake(bool answered);

  asio::any_io_executor executor_;
  // Checked and completed with the defaults by NewL4Proxy; read-only afterwards.
  const L4ProxyConfig cfg_;
  std::mutex connMu_;
  std::shared_ptr<l4HTTP3Client> client_;
  // Handshakes failed without a datagram since the last one that got any (told once per spell).
  bool udpSilent_ = false;
  SilenceFn onSilence_;
  DialFn dialFn_;
  // Handshakes under way while there is no connection, and a wake-up when one ends.
  int handshakes_ = 0;
  internal::AsyncEvent handshakeEnded_;
};

// Checks cfg (TLS configuration, endpoint, and a resolver when resolving locally) and fills in
// the connect time-out and attempt count when they are not positive.
Result<std::shared_ptr<L4Proxy>> NewL4Proxy(asio::any_io_executor ex, L4ProxyConfig cfg);

// Whether a failure to open a request stream means the connection must be replaced.
bool shouldReconnectOnOpenStreamError(bool ctxDone, const Error& err);

// Closes proxy's current connection once per burst of the system's network events (resume from
// sleep, address and interface changes), on proxy's executor. The watcher's Notify stands in for
// the system in tests.
Result<std::unique_ptr<platform::NetworkWatcher>> CloseOnNetworkChanges(
    std::shared_ptr<L4Proxy> proxy);

}  // namespace ravik::api
