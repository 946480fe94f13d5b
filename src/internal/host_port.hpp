// The "host:port" form of network addresses, as the command line, the CONNECT request and the
// stream proxy write them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/result.hpp"

namespace ravik::internal {

// Host and port of "host:port" or "[v6]:port" (the port may be empty), with Go's error texts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", with brackets when the host has a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace ravik::internal
