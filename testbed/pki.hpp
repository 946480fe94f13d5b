// The testbed's certificates beyond InitPKI: the tunnel endpoint's own.
#pragma once

#include <openssl/evp.h>

#include <utility>

#include "internal/bytes.hpp"
#include "internal/result.hpp"

namespace ravik::testbed {

// A self-signed certificate for the endpoint key, and the key as PKCS#8; both DER, as GnuTLS
// loads them.
Result<std::pair<internal::Bytes, internal::Bytes>> MakeEndpointCertificate(EVP_PKEY* key);

}  // namespace ravik::testbed
