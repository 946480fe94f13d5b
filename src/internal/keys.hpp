// Keys, identities and the short-lived client certificate.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result.hpp"

namespace ravik::internal {

using Bytes = std::vector<uint8_t>;

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// An OpenSSL key; shared because the TLS configuration and the pin check keep it alive.
using PKey = std::shared_ptr<EVP_PKEY>;
inline PKey AdoptPKey(EVP_PKEY* k) { return PKey(k, PKeyDeleter{}); }

// The most recent OpenSSL error as text (empty queue gives a generic text).
std::string OpenSSLError();

std::string Base64Encode(const uint8_t* data, size_t n);
inline std::string Base64Encode(const Bytes& b) { return Base64Encode(b.data(), b.size()); }
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Standard alphabet with padding; line breaks are skipped, anything else is an error.
Result<Bytes> Base64Decode(std::string_view s);

Result<std::string> GenerateRandomAndroidSerial();
Result<std::string> GenerateRandomWgPubkey();

struct EcKeyPair {
  Bytes privateDER;  // SEC 1, 121 bytes for P-256
  Bytes publicDER;   // SubjectPublicKeyInfo, 91 bytes
};
Result<EcKeyPair> GenerateEcKeyPair();

// A self-signed v3 certificate valid for 24 hours, as a one-entry DER chain.
Result<std::vector<Bytes>> GenerateCert(const PKey& privKey);

// DER SubjectPublicKeyInfo of a key.
Result<Bytes> MarshalPKIXPublicKey(const PKey& key);
// True when both are EC keys on the same curve with the same point.
bool EqualECPublicKeys(EVP_PKEY* a, EVP_PKEY* b);

}  // namespace ravik::internal
