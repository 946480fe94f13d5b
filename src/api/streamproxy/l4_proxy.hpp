// The stream proxy: every proxied TCP connection is one HTTP/3 CONNECT stream on one shared,
// key-pinned QUIC connection to the tunnel endpoint.
//
// Contexts: every operation here is an Asio awaitable. The caller's "context" is the
// awaitable's cancellation slot (for example `co_await (proxy->DialContext(t) || watch)`), and a
// deadline is a timer raced against the operation. Cancelled operations end with
// boost::asio::error::operation_aborted; expired deadlines with boost::asio::error::timed_out.
// Everything runs on one single-threaded executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "api/quic/tls_config.hpp"
#include "internal/text.hpp"
#include "internal/result.hpp"

namespace ravik::api {

namespace asio = boost::asio;
using internal::Duration;

// Resolves one host name to one address; cancellable through the awaitable's slot.
class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  virtual asio::awaitable<Result<asio::ip::address>> Resolve(std::string host) = 0;
};

// QUIC transport settings; zero values mean the transport's defaults.
struct QUICConfig {
  Duration keepAlivePeriod{};
  uint64_t initialStreamReceiveWindow = 0;
  uint64_t maxStreamReceiveWindow = 0;
  uint64_t initialConnectionReceiveWindow = 0;
  uint64_t maxConnectionReceiveWindow = 0;
  int64_t maxIncomingStreams = 0;
  int64_t maxIncomingUniStreams = 0;
  uint16_t initialPacketSize = 0;
  bool disablePathMTUDiscovery = false;
};

struct L4ProxyConfig {
  api::TLSConfig TLSConfig;
  std::optional<api::QUICConfig> QUICConfig;
  std::optional<asio::ip::udp::endpoint> Endpoint;
  std::shared_ptr<api::DNSResolver> DNSResolver;
  bool ResolveLocally = false;
  std::function<void(const std::string& target)> OnConnect;
  std::function<void(const std::string& target)> OnDisconnect;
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

  asio::awaitable<Result<std::string>> resolveTarget(std::string target);
  // One CONNECT attempt.
  asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> dial(std::string target);
  asio::awaitable<Result<std::shared_ptr<l4HTTP3Client>>> getOrCreateClientConn();
  void closeClientConnIfCurrent(const std::shared_ptr<l4HTTP3Client>& expected);

  // The current connection record, if any (tests).
  std::shared_ptr<l4HTTP3Client> currentClient();

  asio::any_io_executor get_executor() const { return executor_; }
  Duration connectTimeout() const { return connectTimeout_; }
  int64_t connectRetryCount() const { return connectRetryCount_; }
  // Replaceable single attempt (tests).
  void setDialFn(DialFn fn) { dialFn_ = std::move(fn); }

 private:
  friend Result<std::shared_ptr<L4Proxy>> NewL4Proxy(asio::any_io_executor, L4ProxyConfig);
  L4Proxy() = default;
  asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> dialContext(std::string target);
  asio::awaitable<Result<std::string>> resolveTargetImpl(std::string target);
  asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> dialImpl(std::string target);
  asio::awaitable<Result<std::shared_ptr<l4HTTP3Client>>> getOrCreateClientConnImpl();

  asio::any_io_executor executor_;
  TLSConfig tlsConfig_;
  std::optional<QUICConfig> quicConfig_;
  std::optional<asio::ip::udp::endpoint> endpoint_;
  std::shared_ptr<DNSResolver> dnsResolver_;
  bool resolveLocally_ = false;
  std::function<void(const std::string&)> onConnect_, onDisconnect_;
  Duration connectTimeout_{};
  int64_t connectRetryCount_ = 0;
  std::mutex connMu_;
  std::shared_ptr<l4HTTP3Client> client_;
  DialFn dialFn_;
};

Result<std::shared_ptr<L4Proxy>> NewL4Proxy(asio::any_io_executor ex, L4ProxyConfig cfg);

// Opens the UDP socket of one connection: 0.0.0.0 for IPv4 (and v4-mapped) endpoints, :: else.
Result<asio::ip::udp::socket> listenUDPForEndpoint(asio::any_io_executor ex,
                                                   const asio::ip::udp::endpoint& endpoint);

class UDPSocket;
class QuicConn;
// Closes a connection's QUIC connection (application code 0) and then its socket.
void closeL4HTTP3(const std::shared_ptr<UDPSocket>& udpConn,
                  const std::shared_ptr<QuicConn>& quicConn);

// Whether a failure to open a request stream means the connection must be replaced.
bool shouldReconnectOnOpenStreamError(bool ctxDone, const Error& err);

// An address that is only a text.
struct l4Addr {
  std::string text;
  std::string Network() const { return "masque-l4-tcp"; }
  std::string String() const { return text; }
};

}  // namespace ravik::api
