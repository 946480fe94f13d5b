// The l4-http-proxy command: the HTTP proxy front end over the stream proxy.
#include "frontend/listener.hpp"

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include "api/streamproxy/l4_proxy.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "cmd/l4_http_proxy.hpp"
#include "cmd/root.hpp"
#include "cmd/stream_proxy_options.hpp"

namespace ravik::cmd {

namespace {

// A function-local static, so the hook exists before anyone sets it; an empty function means no
// hook, which listenFailed checks before calling it.
std::function<void(const Error&)>& listenFailureHook() {
  static std::function<void(const Error&)> hook;
  return hook;
}

// Holds the last UDP-silence reason: the proxy's callback writes it and TunnelTrouble reads it
// from other threads, so mu guards every access to why.
struct Trouble {
  std::mutex mu;
  std::optional<std::string> why;
};

Trouble& trouble() {
  static Trouble t;
  return t;
}

// The error always goes to standard error first; the hook, if one is set, then gets the same
// error.
void listenFailed(const Error& e) {
  std::fprintf(stderr, "Failed to start HTTP proxy: %s\n", e.message().c_str());
  if (listenFailureHook()) listenFailureHook()(e);
}

void runL4HTTPProxy(Command& cmd, const std::vector<std::string>&) {
  boost::asio::io_context io(1);
  l4ProxyOptions opts;
  auto proxy = buildL4Proxy(cmd, "l4-http-proxy", io.get_executor(), opts);
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().message().c_str());
    return;
  }
  (*proxy)->setOnUDPSilence([](const std::optional<std::string>& why) {
    std::lock_guard lock(trouble().mu);
    trouble().why = why;
  });
  // After sleep or a network change the connection is usually dead: a fresh one at once, not
  // after the time-outs.
  auto watcher = api::CloseOnNetworkChanges(*proxy);
  // A watcher that cannot start is only logged; the proxy is still served.
  if (!watcher) log::Printf("{}", watcher.error().message());
  auto handler = std::make_shared<frontend::L4HTTPProxyHandler<api::L4Proxy>>();
  handler->authHeader = frontend::makeAuthHeader(opts.username, opts.password);
  handler->proxy = *proxy;
  const std::string addr = frontend::listenAddress(opts.bind, opts.port);

  log::Printf("L4 HTTP proxy listening on {}", addr);
  auto acceptors = frontend::listenHTTPProxy(io.get_executor(), opts.bind, opts.port);
  // A bind failure ends the command here, before any acceptor is served.
  if (!acceptors) return listenFailed(acceptors.error());
  if (handler->authHeader.empty() && frontend::reachableBeyondLoopback(*acceptors)) {
    log::Printf(
        "WARNING: listening on {} for HTTP and SOCKS clients beyond loopback without "
        "--username/--password: anyone who can reach this address can use the proxy",
        addr);
  }
  // Keeps only the first serve error, because the completion handler returns at once when failed
  // is already set.
  std::optional<Error> failed;
  for (auto& acc : *acceptors) {
    // One coroutine per acceptor on this io, which only this thread runs, so the handler touches
    // failed without a lock. A successful end leaves the other acceptors running; the first error
    // stops io so that run returns.
    boost::asio::co_spawn(io, frontend::serveL4HTTPProxy<api::L4Proxy>(acc, handler),
                          [&io, &failed](std::exception_ptr, Result<void> r) {
                            if (r || failed) return;
                            failed = r.error();
                            io.stop();
                          });
  }
  // Blocks until io runs out of work or is stopped by a failing acceptor; the stored error is
  // reported after it returns.
  io.run();
  if (failed) listenFailed(*failed);
}

}  // namespace

// Returns a copy taken under the lock, so a caller on another thread never reads a half-written
// string.
std::optional<std::string> TunnelTrouble() {
  std::lock_guard lock(trouble().mu);
  return trouble().why;
}

// Replaces any earlier hook; an empty function turns the hook off.
void OnHTTPProxyListenFailure(std::function<void(const Error&)> hook) {
  listenFailureHook() = std::move(hook);
}

namespace {}  // namespace

void AttachL4HTTPProxy(Command& root) {
  auto& cmd = root.AddCommand(
      "l4-http-proxy", "Expose the tunnel as an L4 TCP-only HTTP proxy with CONNECT support",
      "TCP-only HTTP proxy using direct HTTP/3 CONNECT streams. Doesn't require elevated "
      "privileges.\nThe same port serves SOCKS5 (CONNECT to IPv4, IPv6 or a host name; with "
      "--username/--password it asks for them) and SOCKS4/4a (refused when credentials are "
      "set), told apart from HTTP by the first byte.");
  // The shared L4 proxy options, with 8000 as the default port.
  addL4ProxyFlags(cmd, "8000", "HTTP");
  cmd.Run = runL4HTTPProxy;
}

}  // namespace ravik::cmd
