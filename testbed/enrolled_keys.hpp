// The device keys the tunnel endpoint accepts, as DER SubjectPublicKeyInfo: read from a key file,
// or taken from a presented certificate.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <set>

#include "internal/bytes.hpp"
#include "internal/result.hpp"

namespace ravik::testbed {

// DER SubjectPublicKeyInfo of key; empty when it cannot be encoded.
internal::Bytes SpkiOf(EVP_PKEY* key);

// Keys of a file of PEM public keys or certificates, and lines of Base64 DER SPKI ('#' starts a
// comment line).
Result<std::set<internal::Bytes>> LoadKeyFile(const std::filesystem::path& path);

}  // namespace ravik::testbed
