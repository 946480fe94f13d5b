// Asymmetric keys: the OpenSSL key handle the TLS layer shares, the device's P-256 key pair, the
// SubjectPublicKeyInfo form and the key comparison of the pin check.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "internal/bytes.hpp"
#include "internal/c_handles.hpp"
#include "internal/result.hpp"

namespace ravik::internal {

// An OpenSSL key; shared because the TLS configuration and the pin check keep it alive.
using PKey = std::shared_ptr<EVP_PKEY>;
inline PKey AdoptPKey(EVP_PKEY* k) {
  return PKey(k, EvpPKeyPtr::deleter_type{});
}

struct EcKeyPair {
  Bytes privateDER;  // SEC 1, 121 bytes for P-256
  Bytes publicDER;   // SubjectPublicKeyInfo, 91 bytes
};
Result<EcKeyPair> GenerateEcKeyPair();

// DER SubjectPublicKeyInfo of a key.
Result<Bytes> MarshalPKIXPublicKey(const PKey& key);
// True when both are EC keys on the same curve with the same point.
bool EqualECPublicKeys(EVP_PKEY* a, EVP_PKEY* b);

}  // namespace ravik::internal
