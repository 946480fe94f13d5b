/*
 * Creates and serializes the device's P-256 key pair and compares EC public keys; both DER forms
 * come from EncodeDER.
 */
#include "internal/keys.hpp"

#include <openssl/x509.h>

#include "internal/der.hpp"
#include "internal/openssl_error.hpp"

namespace ravik::internal {

Result<Bytes> MarshalPKIXPublicKey(const PKey& key) {
  return EncodeDER([&](unsigned char** out) { return i2d_PUBKEY(key.get(), out); });
}

Result<EcKeyPair> GenerateEcKeyPair() {
  // AdoptPKey takes ownership of the new key; a null key from generation becomes the queued
  // OpenSSL error.
  PKey key = AdoptPKey(EVP_EC_gen("P-256"));
  if (!key) return Error::New(OpenSSLError());
  // SEC 1 ECPrivateKey for EC keys.
  auto priv = EncodeDER([&](unsigned char** out) { return i2d_PrivateKey(key.get(), out); });
  if (!priv) return priv.error();
  auto pub = MarshalPKIXPublicKey(key);
  if (!pub) return pub.error();
  return EcKeyPair{std::move(*priv), std::move(*pub)};
}

bool EqualECPublicKeys(EVP_PKEY* a, EVP_PKEY* b) {
  if (a == nullptr || b == nullptr) return false;
  // Null or non-EC keys count as unequal before EVP_PKEY_eq is asked.
  if (EVP_PKEY_base_id(a) != EVP_PKEY_EC || EVP_PKEY_base_id(b) != EVP_PKEY_EC) return false;
  return EVP_PKEY_eq(a, b) == 1;  // compares curve and point
}

}  // namespace ravik::internal
