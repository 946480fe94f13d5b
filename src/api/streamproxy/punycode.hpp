// The CONNECT authority in its ASCII form: host names with non-ASCII letters go out as punycode
// labels (RFC 3492, "xn--").
#pragma once

#include <string>

namespace ravik::api {

// "host:port" (or a bare host) with every non-ASCII label of the host encoded; ASCII targets
// come back unchanged. The port, when there is one, is kept as it was.
std::string asciiAuthority(const std::string& target);

}  // namespace ravik::api
