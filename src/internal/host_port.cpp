/*
 * Parses and builds "host:port" strings and turns v4-mapped addresses back into IPv4 ones;
 * SplitHostPortOr falls back to treating the whole input as the host when SplitHostPort fails.
 */
#include "internal/host_port.hpp"

namespace ravik::internal {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Errorf("address {}: {}", std::string(hp), std::string(why));
  };
  // The last colon starts the port. "[::1]:80" splits at index 5, while "a:b:c" leaves "a:b" as
  // the host, which the colon check below rejects.
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The closing bracket must be followed directly by the port's colon: "[a]:b:80" has a colon
    // there that is not the last one, so it gives "too many colons".
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k skip the brackets already matched, so any further '[' or ']' anywhere else is
  // rejected.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(host, hp.substr(i + 1));
}

std::pair<std::string, std::string> SplitHostPortOr(std::string_view hp,
                                                    std::string_view defaultPort) {
  if (auto split = SplitHostPort(hp)) return std::move(*split);
  // A bare bracketed literal such as "[::1]" fails the split and comes back as host "::1" with the
  // default port.
  if (hp.size() >= 2 && hp.front() == '[' && hp.back() == ']') hp = hp.substr(1, hp.size() - 2);
  return {std::string(hp), std::string(defaultPort)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

boost::asio::ip::address UnmapV4(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

boost::asio::ip::udp::endpoint UnmapV4(const boost::asio::ip::udp::endpoint& ep) {
  return {UnmapV4(ep.address()), ep.port()};
}

}  // namespace ravik::internal
