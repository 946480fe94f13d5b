// The proxy's listening side: the listen address, the listening sockets, and the accept loop
// that serves every client on a coroutine of its own.
#include "frontend/listener.hpp"

#include <algorithm>
#include <cerrno>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "api/hooks/hook_runner.hpp"
#include "frontend/limits.hpp"
#include "internal/host_port.hpp"

namespace ravik::frontend {

namespace {

Result<tcp::acceptor> openAcceptor(const asio::any_io_executor& ex, const tcp::endpoint& ep,
                                   bool dualStack, const std::string& addr) {
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  if (acc.open(ep.protocol(), ec); ec)
    return Errorf("listen tcp {}: socket: {}", addr, ec.message());
#ifdef _WIN32
  // SO_REUSEADDR there would let another program bind the same port while the proxy holds it.
  using exclusive_address_use =
      asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acc.set_option(exclusive_address_use(true), ec);
#else
  acc.set_option(asio::socket_base::reuse_address(true), ec);
#endif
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

std::size_t defaultMaxClientConns() {
#ifdef _WIN32
  // No descriptor limit applies to sockets there; this bounds memory.
  return 4096;
#else
  // Half of the descriptors, less a reserve: a connection may briefly need a resolver socket
  // besides its own, and the hook runs in flight hold theirs whatever the connections do.
  static const std::size_t max = [] {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = 1024;
    if (rl.rlim_cur == RLIM_INFINITY) return std::size_t{4096};
    const rlim_t soft = rl.rlim_cur;
    const rlim_t reserve = 64 + api::kMaxHookRunsInFlight * api::kHookRunDescriptors;
    const rlim_t usable = soft > reserve + 64 ? (soft - reserve) / 2 : 32;
    return static_cast<std::size_t>(std::min<rlim_t>(usable, 4096));
  }();
  return max;
#endif
}

bool reachableBeyondLoopback(const std::vector<tcp::acceptor>& acceptors) {
  for (const auto& acc : acceptors) {
    boost::system::error_code ec;
    const auto addr = acc.local_endpoint(ec).address();
    if (ec) continue;
    if (!internal::UnmapV4(addr).is_loopback()) return true;
  }
  return false;
}

bool acceptErrorPasses(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO;
}

}  // namespace ravik::frontend
