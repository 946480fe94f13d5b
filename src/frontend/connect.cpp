// CONNECT requests: the target from the request's authority, the dial through the proxy, and
// the hand-over of the client connection to the byte relay.
#include "frontend/connect.hpp"

#include "internal/host_port.hpp"

namespace ravik::frontend {

Result<std::string> authorityWithPort(std::string_view authority, std::string_view defaultPort) {
  if (authority.empty()) return Error::New("empty authority");
  if (auto hp = internal::SplitHostPort(authority)) {
    return internal::JoinHostPort(hp->first, hp->second);
  }
  // No port, or no host:port at all (a bare IPv6 literal among them): all of it is the host.
  std::string_view host = authority;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return internal::JoinHostPort(host, defaultPort);
}

std::string connectHost(const http::request_header<>& req) {
  std::string host(req.target());
  if (host.empty() || host.front() == '/') host = std::string(req[http::field::host]);
  return host;
}

}  // namespace ravik::frontend
