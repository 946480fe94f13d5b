// CONNECT requests: the target from the request's authority, the dial through the proxy, and
// the hand-over of the client connection to the byte relay.
#include "frontend/connect.hpp"

#include "internal/host_port.hpp"

namespace ravik::frontend {

Result<std::string> authorityWithPort(std::string_view authority, std::string_view defaultPort) {
  if (authority.empty()) return Error::New("empty authority");
  const auto [host, port] = internal::SplitHostPortOr(authority, defaultPort);
  return internal::JoinHostPort(host, port);
}

std::string connectHost(const http::request_header<>& req) {
  std::string host(req.target());
  if (host.empty() || host.front() == '/') host = std::string(req[http::field::host]);
  return host;
}

}  // namespace ravik::frontend
