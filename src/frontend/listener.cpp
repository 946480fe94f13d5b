// The proxy's listening side: the listen address, the listening sockets, and the accept loop
// that serves every client on a coroutine of its own.
#include "frontend/listener.hpp"

#include <cerrno>

#include "internal/host_port.hpp"

namespace ravik::frontend {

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

std::string listenAddress(std::string_view bind, std::string_view port) {
  return internal::JoinHostPort(bind, port);
}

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

bool acceptErrorPasses(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO;
}

}  // namespace ravik::frontend
