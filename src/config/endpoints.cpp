#include "config/endpoints.hpp"

#include <boost/asio/ip/address.hpp>

#include "config/config.hpp"
#include "internal/text.hpp"
#include "internal/logger.hpp"

namespace ravik::config {
namespace {

// A bare address literal. Asio would also take an IPv6 zone ("fe80::1%eth0"); the endpoint
// texts never carry one, so it is refused like any other stray character.
Result<boost::asio::ip::address> parseBareAddr(const std::string& text) {
  if (text.find('%') != std::string::npos) return Error::New("zone not allowed");
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return Error::FromCode(ec);
  return addr;
}

}  // namespace

Result<boost::asio::ip::udp::endpoint> SelectEndpointFromConfig(bool useIPv6, int64_t port) {
  const std::string& text = useIPv6 ? AppConfig.EndpointV6 : AppConfig.EndpointV4;
  auto addr = parseBareAddr(text);
  if (!addr) {
    return Errorf("invalid endpoint_{} value {}", useIPv6 ? "v6" : "v4", internal::Quote(text));
  }
  // A UDP port has 16 bits; a larger option value must not wrap around to another port.
  if (port < 0 || port > 65535) return Errorf("invalid port {}", port);
  return boost::asio::ip::udp::endpoint(*addr, static_cast<uint16_t>(port));
}

void WarnInsecure() {
  log::Printf(
      "WARNING: --insecure is set, endpoint certificate pinning is disabled. Do not use in "
      "production!");
}

}  // namespace ravik::config
