/*
 * Builds the device's client certificate in OpenSSL structures and returns its DER from EncodeDER
 * as a chain holding just that one certificate.
 */
#include "internal/client_cert.hpp"

#include <openssl/x509.h>

#include <ctime>

#include "internal/c_handles.hpp"
#include "internal/der.hpp"
#include "internal/openssl_error.hpp"

namespace ravik::internal {

Result<std::vector<Bytes>> GenerateCert(const PKey& privKey) {
  const std::time_t notBefore = std::time(nullptr);
  const std::time_t notAfter = std::time(nullptr) + 24 * 3600;
  X509Ptr x(X509_new());
  X509NamePtr empty(X509_NAME_new());
  // Each step runs only if every step before it succeeded, so the first failure stops the chain
  // and its queued OpenSSL error becomes the message. Using the one empty name as both issuer and
  // subject, and signing with the same key, makes the certificate self-signed.
  if (!x || !empty || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0) != 1 ||
      X509_set_issuer_name(x.get(), empty.get()) != 1 ||
      X509_set_subject_name(x.get(), empty.get()) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(x.get()), notBefore) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), notAfter) == nullptr ||
      X509_set_pubkey(x.get(), privKey.get()) != 1 ||
      X509_sign(x.get(), privKey.get(), EVP_sha256()) <= 0) {
    return Error::New(OpenSSLError());
  }
  auto der = EncodeDER([&](unsigned char** out) { return i2d_X509(x.get(), out); });
  if (!der) return der.error();
  return std::vector<Bytes>{std::move(*der)};
}

}  // namespace ravik::internal
