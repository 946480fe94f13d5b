#include "api/streamproxy/l4_proxy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include <variant>

#include "api/h3/client_conn.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "internal/host_port.hpp"
#include "internal/text.hpp"

namespace ravik::api {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::error_code code(boost::system::error_code ec) {
  return ec;
}

constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(15);
constexpr int64_t kDefaultConnectRetryCount = 2;

// Cancellation inside this module is reported as an error value, never thrown; the caller's
// own setting is put back on the way out.
template <class T>
asio::awaitable<T> noThrowOnCancel(asio::awaitable<T> op) {
  const bool prev = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  T r = co_await std::move(op);
  co_await asio::this_coro::throw_if_cancelled(prev);
  co_return r;
}

asio::awaitable<bool> contextDone() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// RFC 3492 encoding of one label given as code points.
std::string punycodeLabel(const std::vector<uint32_t>& cps) {
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](uint32_t delta, uint32_t numPoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numPoints;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (uint32_t c : cps) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint32_t b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  if (b > 0) out += '-';
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (h < cps.size()) {
    uint32_t m = UINT32_MAX;
    for (uint32_t c : cps) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t c : cps) {
      if (c < n) ++delta;
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = base;; k += base) {
          const uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return "xn--" + out;
}

// Host names with non-ASCII letters go out in their ASCII-compatible form.
std::string asciiAuthority(const std::string& target) {
  if (std::all_of(target.begin(), target.end(), [](char c) { return (c & 0x80) == 0; })) {
    return target;
  }
  std::string out, label;
  std::vector<uint32_t> cps;
  bool nonASCII = false;
  auto flush = [&] {
    out += nonASCII ? punycodeLabel(cps) : label;
    label.clear();
    cps.clear();
    nonASCII = false;
  };
  const auto colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  for (size_t i = 0; i < host.size();) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '.') {
      flush();
      out += '.';
      ++i;
      continue;
    }
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xf0) {
      cp = c & 0x07, len = 4;
    } else if (c >= 0xe0) {
      cp = c & 0x0f, len = 3;
    } else if (c >= 0xc0) {
      cp = c & 0x1f, len = 2;
    }
    for (size_t k = 1; k < len && i + k < host.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(host[i + k]) & 0x3f);
    }
    if (cp >= 0x80) nonASCII = true;
    cps.push_back(cp);
    label.append(host, i, len);
    i += len;
  }
  flush();
  return colon == std::string::npos ? out : out + target.substr(colon);
}

}  // namespace

Result<std::shared_ptr<L4Proxy>> NewL4Proxy(asio::any_io_executor ex, L4ProxyConfig cfg) {
  if (!cfg.TLSConfig) return Error::New("missing TLS config");
  if (!cfg.Endpoint) return Error::New("missing HTTP/3 UDP endpoint");
  if (cfg.ResolveLocally && !cfg.DNSResolver) return Error::New("missing DNS resolver");
  std::shared_ptr<L4Proxy> p(new L4Proxy());
  p->executor_ = std::move(ex);
  p->tlsConfig_ = std::move(cfg.TLSConfig);
  p->quicConfig_ = std::move(cfg.QUICConfig);
  p->endpoint_ = cfg.Endpoint;
  p->dnsResolver_ = std::move(cfg.DNSResolver);
  p->resolveLocally_ = cfg.ResolveLocally;
  p->onConnect_ = std::move(cfg.OnConnect);
  p->onDisconnect_ = std::move(cfg.OnDisconnect);
  p->connectTimeout_ =
      cfg.ConnectTimeout > Duration::zero() ? cfg.ConnectTimeout : kDefaultConnectTimeout;
  p->connectRetryCount_ =
      cfg.ConnectRetryCount > 0 ? cfg.ConnectRetryCount : kDefaultConnectRetryCount;
  L4Proxy* raw = p.get();
  p->dialFn_ = [raw](std::string target) { return raw->dial(std::move(target)); };
  return p;
}

asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> L4Proxy::DialContext(std::string target) {
  co_return co_await noThrowOnCancel(dialContext(std::move(target)));
}

asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> L4Proxy::dialContext(std::string target) {
  auto self = shared_from_this();
  if (!tlsConfig_) co_return Error::New("missing TLS config");
  if (!endpoint_) co_return Error::New("missing HTTP/3 UDP endpoint");
  auto resolved = co_await resolveTarget(target);
  if (!resolved) co_return resolved.error();
  target = std::move(*resolved);

  const Duration timeout =
      connectTimeout_ > Duration::zero() ? connectTimeout_ : kDefaultConnectTimeout;
  const int64_t attempts = connectRetryCount_ > 0 ? connectRetryCount_ : kDefaultConnectRetryCount;
  Error last;
  for (int64_t i = 0; i < attempts; ++i) {
    // The attempt's context: the caller's, ended after `timeout` by the timer branch.
    asio::steady_timer deadline(executor_, timeout);
    Result<std::shared_ptr<l4TCPConn>> res = Error::New("dial failed");
    try {
      auto attempt = dialFn_ ? dialFn_(target) : dial(target);
      auto r = co_await (std::move(attempt) || deadline.async_wait(nothrow));
      if (r.index() == 0) {
        res = std::move(std::get<0>(r));
      } else {
        res = Error::FromCode(code(asio::error::timed_out));
      }
    } catch (const std::exception& e) {
      res = Error::New(e.what());
    }
    if (res) {
      auto conn = *res;
      if (onConnect_) onConnect_(target);
      if (onDisconnect_) {
        conn->setOnClose([fn = onDisconnect_, target] { fn(target); });
      }
      co_return conn;
    }
    if (co_await contextDone()) co_return Error::FromCode(code(asio::error::operation_aborted));
    last = res.error();
  }
  co_return last;
}

asio::awaitable<Result<std::string>> L4Proxy::resolveTarget(std::string target) {
  co_return co_await noThrowOnCancel(resolveTargetImpl(std::move(target)));
}

asio::awaitable<Result<std::string>> L4Proxy::resolveTargetImpl(std::string target) {
  if (!resolveLocally_) co_return target;
  if (!dnsResolver_) co_return Error::New("missing DNS resolver");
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
  auto ip = co_await dnsResolver_->Resolve(host);
  if (!ip) {
    co_return Error::Wrap(
        fmt::format("DNS resolution failed for {}: {}", host, ip.error().message()), ip.error());
  }
  asio::ip::address a = *ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  const std::string text = a.to_string();
  if (text.find(':') != std::string::npos) co_return "[" + text + "]:" + port;
  co_return text + ":" + port;
}

asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> L4Proxy::dial(std::string target) {
  co_return co_await noThrowOnCancel(dialImpl(std::move(target)));
}

asio::awaitable<Result<std::shared_ptr<l4TCPConn>>> L4Proxy::dialImpl(std::string target) {
  auto self = shared_from_this();
  auto client = co_await getOrCreateClientConn();
  if (!client) co_return client.error();
  auto st = co_await (*client)->clientConn->OpenRequestStream();
  if (!st) {
    if (!shouldReconnectOnOpenStreamError(co_await contextDone(), st.error())) {
      co_return st.error();
    }
    closeClientConnIfCurrent(*client);
    client = co_await getOrCreateClientConn();
    if (!client) co_return client.error();
    st = co_await (*client)->clientConn->OpenRequestStream();
    if (!st) {
      if (shouldReconnectOnOpenStreamError(co_await contextDone(), st.error())) {
        closeClientConnIfCurrent(*client);
      }
      co_return st.error();
    }
  }
  std::shared_ptr<H3Stream> stream = *st;

  const std::string authority = asciiAuthority(target);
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
    if (co_await contextDone()) {
      stream->Abort(NGHTTP3_H3_REQUEST_CANCELLED);
    } else {
      (void)stream->Close();
    }
    co_return status.error();
  }
  if (*status < 200 || *status > 299) {
    (void)stream->Close();
    // Nothing more is read: let the endpoint stop sending rather than hold window credit.
    stream->CancelRead(kH3NoError);
    co_return Errorf("CONNECT rejected with status {}", *status);
  }
  std::optional<asio::ip::udp::endpoint> local;
  if ((*client)->udpConn) local = (*client)->udpConn->local();
  co_return std::make_shared<l4TCPConn>(executor_, std::move(stream), local, l4Addr{target});
}

asio::awaitable<Result<std::shared_ptr<l4HTTP3Client>>> L4Proxy::getOrCreateClientConn() {
  co_return co_await noThrowOnCancel(getOrCreateClientConnImpl());
}

asio::awaitable<Result<std::shared_ptr<l4HTTP3Client>>> L4Proxy::getOrCreateClientConnImpl() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(connMu_);
    if (client_) co_return client_;
  }
  auto sock = listenUDPForEndpoint(executor_, *endpoint_);
  if (!sock) co_return sock.error();
  auto udp = std::make_shared<UDPSocket>(std::move(*sock));
  auto quic = QuicConn::New(executor_, udp, *endpoint_, tlsConfig_, quicConfig_);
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
  if (auto hs = co_await (*quic)->Handshake(); !hs) {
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
  if (!expected) return;
  {
    std::lock_guard lock(connMu_);
    if (client_ != expected) return;
    client_.reset();
  }
  closeL4HTTP3(expected->udpConn, expected->quicConn);
}

std::shared_ptr<l4HTTP3Client> L4Proxy::currentClient() {
  std::lock_guard lock(connMu_);
  return client_;
}

void closeL4HTTP3(const std::shared_ptr<UDPSocket>& udpConn,
                  const std::shared_ptr<QuicConn>& quicConn) {
  // Application code 0, not H3_NO_ERROR.
  if (quicConn) quicConn->Close(0);
  if (udpConn) udpConn->close();
}

Result<asio::ip::udp::socket> listenUDPForEndpoint(asio::any_io_executor ex,
                                                   const asio::ip::udp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  const bool v4 = ip.is_v4() || ip.to_v6().is_v4_mapped();
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  const auto proto = v4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
  sock.open(proto, ec);
  if (ec) return Error::Wrap("listen udp: " + ec.message(), Error::FromCode(code(ec)));
  sock.bind(asio::ip::udp::endpoint(proto, 0), ec);
  if (ec) return Error::Wrap("listen udp: " + ec.message(), Error::FromCode(code(ec)));
  return sock;
}

bool shouldReconnectOnOpenStreamError(bool ctxDone, const Error& err) {
  if (err.Is(code(asio::error::operation_aborted)) || err.Is(code(asio::error::timed_out)))
    return false;
  if (ctxDone) return false;
  return true;
}

}  // namespace ravik::api
