// The l4-http-proxy command: the HTTP proxy front end over the stream proxy.
#include "frontend/listener.hpp"

#include <cstdio>

#include "api/streamproxy/stream_conn.hpp"
#include "api/streamproxy/l4_proxy.hpp"
#include "cmd/stream_proxy_options.hpp"
#include "cmd/root.hpp"

namespace ravik::cmd {

namespace {

void runL4HTTPProxy(Command& cmd, const std::vector<std::string>&) {
  boost::asio::io_context io(1);
  l4ProxyOptions opts;
  auto proxy = buildL4Proxy(cmd, "l4-http-proxy", io.get_executor(), opts);
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().message().c_str());
    return;
  }
  auto handler = std::make_shared<frontend::l4HTTPProxyHandler<api::L4Proxy>>();
  handler->authHeader = frontend::makeAuthHeader(opts.username, opts.password);
  handler->proxy = *proxy;
  const std::string addr = frontend::listenAddress(opts.bind, opts.port);

  log::Printf("L4 HTTP proxy listening on {}", addr);
  auto acceptors = frontend::listenHTTPProxy(io.get_executor(), opts.bind, opts.port);
  if (!acceptors) {
    std::fprintf(stderr, "Failed to start HTTP proxy: %s\n", acceptors.error().message().c_str());
    return;
  }
  for (auto& acc : *acceptors) {
    boost::asio::co_spawn(io, frontend::serveL4HTTPProxy<api::L4Proxy>(acc, handler),
                          [&io](std::exception_ptr, Result<void> r) {
                            if (r) return;
                            std::fprintf(stderr, "Failed to start HTTP proxy: %s\n",
                                         r.error().message().c_str());
                            io.stop();
                          });
  }
  io.run();
}

}  // namespace

void AttachL4HTTPProxy(Command& root) {
  auto& cmd = root.AddCommand(
      "l4-http-proxy", "Expose the tunnel as an L4 TCP-only HTTP proxy with CONNECT support",
      "TCP-only HTTP proxy using direct HTTP/3 CONNECT streams. Doesn't require elevated "
      "privileges.");
  addL4ProxyFlags(cmd, "8000", "HTTP");
  cmd.Run = runL4HTTPProxy;
}

}  // namespace ravik::cmd
