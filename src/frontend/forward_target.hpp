// Where a plain proxy request goes: scheme, origin address, origin-form target and Host, from
// the request-target and the Host field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/result.hpp"

namespace ravik::frontend {

struct ForwardTarget {
  std::string scheme;         // "http" or "https" when err is empty
  std::string hostHeader;     // the request's host, sent as Host
  std::string hostname;       // host without port and brackets (TLS name check, SNI)
  std::string dialAddr;       // host:port handed to DialContext
  std::string requestURI;     // origin form: path and query
  std::string logURL;         // the full URL with any password masked
  std::string authorization;  // Basic credentials from the URL's user-info, if any
  std::optional<Error> err;   // the transport refuses the URL (scheme, missing host)
};

// Builds the target of a plain request from its request-target and Host field. Fails only on a
// request-target that is no URL at all (answered 400 by the server).
Result<ForwardTarget> makeForwardTarget(std::string_view requestTarget, std::string_view hostField);

}  // namespace ravik::frontend
