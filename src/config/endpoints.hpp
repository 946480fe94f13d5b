// Choosing the tunnel endpoint's address from the configuration, and the insecure-mode warning.
#pragma once

#include <cstdint>

#include <boost/asio/ip/udp.hpp>

#include "internal/result.hpp"

namespace ravik::config {

// The HTTP/3 (UDP) endpoint: "endpoint_v6" when useIPv6, else "endpoint_v4", with port. The text
// must be a bare IP address (no port, brackets or zone); the family is not checked against
// useIPv6 and there is no fallback to the other family.
Result<boost::asio::ip::udp::endpoint> SelectEndpointFromConfig(bool useIPv6, int64_t port);

// Logs that endpoint key pinning is off.
void WarnInsecure();

}  // namespace ravik::config
