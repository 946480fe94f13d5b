#include "internal/host_port.hpp"

namespace ravik::internal {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Errorf("address {}: {}", std::string(hp), std::string(why));
  };
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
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
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(host, hp.substr(i + 1));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace ravik::internal
