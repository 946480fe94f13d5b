// The network side of the HTTP proxy front end that is not tied to one proxy type: listening,
// watching a client, the TLS client settings and the target of a plain request.
#include <sys/socket.h>

#include <cerrno>

#include <boost/url/parse.hpp>

#include "frontend/proxy_session.hpp"
#include "internal/host_port.hpp"
#include "internal/text.hpp"
#include "internal/keys.hpp"

namespace ravik::cmd {

asio::awaitable<void> waitClientGone(tcp::socket& s) {
  for (;;) {
    auto [ec] = co_await s.async_wait(tcp::socket::wait_read, httpNothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) co_return;
    char c;
    const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;  // orderly close
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return;  // reset
    }
    // The client sent more; it is there. Park until the caller no longer needs the watch.
    asio::steady_timer park(s.get_executor(), asio::steady_timer::time_point::max());
    auto [pec] = co_await park.async_wait(httpNothrow);
    (void)pec;
    co_return;
  }
}

namespace {

Result<tcp::acceptor> openAcceptor(const asio::any_io_executor& ex, const tcp::endpoint& ep,
                                   bool dualStack, const std::string& addr) {
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  if (acc.open(ep.protocol(), ec); ec)
    return Errorf("listen tcp {}: socket: {}", addr, ec.message());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (dualStack) {
    if (acc.set_option(asio::ip::v6_only(false), ec); ec) {
      return Errorf("listen tcp {}: setsockopt: {}", addr, ec.message());
    }
  }
  if (acc.bind(ep, ec); ec) return Errorf("listen tcp {}: bind: {}", addr, ec.message());
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Errorf("listen tcp {}: listen: {}", addr, ec.message());
  }
  return acc;
}

}  // namespace

Result<std::vector<tcp::acceptor>> listenHTTPProxy(const asio::any_io_executor& ex,
                                                   std::string_view bind, std::string_view port) {
  const std::string addr = listenAddress(bind, port);
  boost::system::error_code ec;
  // Port: a number or a service name.
  tcp::resolver resolver(ex);
  auto portRes = resolver.resolve("127.0.0.1", std::string(port),
                                  tcp::resolver::numeric_host | tcp::resolver::passive, ec);
  if (ec || portRes.empty()) return Errorf("listen tcp {}: unknown port", addr);
  const uint16_t portNum = portRes.begin()->endpoint().port();

  std::vector<tcp::acceptor> out;
  const auto parsed = asio::ip::make_address(std::string(bind), ec);
  if (bind.empty() || (!ec && parsed.is_unspecified())) {
    // All local addresses: one dual-stack socket, or IPv4 alone where IPv6 is missing.
    auto v6 = openAcceptor(ex, tcp::endpoint(asio::ip::address_v6::any(), portNum), true, addr);
    if (v6) {
      out.push_back(std::move(*v6));
      return out;
    }
    auto v4 = openAcceptor(ex, tcp::endpoint(asio::ip::address_v4::any(), portNum), false, addr);
    if (!v4) return v4.error();
    out.push_back(std::move(*v4));
    return out;
  }
  tcp::endpoint ep;
  if (!ec) {
    ep = tcp::endpoint(parsed, portNum);
  } else {
    auto res =
        resolver.resolve(std::string(bind), std::to_string(portNum), tcp::resolver::passive, ec);
    if (ec || res.empty()) {
      return Errorf("listen tcp {}: lookup {}: {}", addr, std::string(bind),
                    ec ? ec.message() : "no such host");
    }
    ep = res.begin()->endpoint();
  }
  auto acc = openAcceptor(ex, ep, false, addr);
  if (!acc) return acc.error();
  out.push_back(std::move(*acc));
  return out;
}

asio::ssl::context& forwardTLSContext() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    c.set_default_verify_paths(ec);
    c.set_verify_mode(asio::ssl::verify_peer, ec);
    return c;
  }();
  return ctx;
}

Result<forwardTarget> makeForwardTarget(std::string_view requestTarget,
                                        std::string_view hostField) {
  forwardTarget ft;
  std::string urlHost;
  std::string userinfo;  // for the log, password masked
  bool opaque = false;   // scheme:rest without an authority
  if (requestTarget == "*" || (!requestTarget.empty() && requestTarget.front() == '/')) {
    ft.scheme = "http";
    urlHost = std::string(hostField);
    ft.requestURI = std::string(requestTarget);
    ft.hostHeader = urlHost;
  } else {
    auto u = boost::urls::parse_absolute_uri(requestTarget);
    if (!u) return Errorf("malformed request URI {}", internal::Quote(requestTarget));
    ft.scheme = std::string(u->scheme());
    opaque = !u->has_authority();
    for (char& c : ft.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    urlHost = std::string(u->encoded_host_and_port());
    ft.hostHeader = urlHost.empty() ? std::string(hostField) : urlHost;
    if (urlHost.empty()) urlHost = ft.hostHeader;
    ft.requestURI = std::string(u->encoded_path());
    if (ft.requestURI.empty()) ft.requestURI = "/";
    if (u->has_query()) ft.requestURI += "?" + std::string(u->encoded_query());
    if (u->has_userinfo()) {
      userinfo = std::string(u->encoded_user());
      if (u->has_password()) userinfo += ":xxxxx";
      userinfo += "@";
      ft.authorization = "Basic " + internal::Base64Encode(std::string_view(
                                        std::string(u->user()) + ":" + std::string(u->password())));
    }
  }
  ft.logURL = ft.scheme + "://" + userinfo + urlHost + ft.requestURI;
  if (opaque) ft.logURL = std::string(requestTarget);
  if (ft.scheme != "http" && ft.scheme != "https") {
    ft.err = Errorf("unsupported protocol scheme {}", internal::Quote(ft.scheme));
    return ft;
  }
  if (urlHost.empty()) {
    ft.err = Error::New("http: no Host in request URL");
    return ft;
  }
  auto [host, port] = urlHostPort(urlHost);
  if (port.empty()) port = ft.scheme == "https" ? "443" : "80";
  ft.hostname = host;
  ft.dialAddr = internal::JoinHostPort(host, port);
  return ft;
}

}  // namespace ravik::cmd
