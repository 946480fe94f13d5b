// The short-lived client certificate the device presents to the tunnel endpoint.
#pragma once

#include <vector>

#include "internal/bytes.hpp"
#include "internal/keys.hpp"
#include "internal/result.hpp"

namespace ravik::internal {

// A self-signed v3 certificate of privKey: serial 0, empty names, no extensions, valid for 24
// hours from now. Returned as a one-entry DER chain.
Result<std::vector<Bytes>> GenerateCert(const PKey& privKey);

}  // namespace ravik::internal
