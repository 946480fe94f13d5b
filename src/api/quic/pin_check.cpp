/*
 * Runs the endpoint key pin check. Only the leaf certificate's DER is parsed, and its public key
 * must be an EC key equal to the pinned one. An empty certificate list fails with the same
 * mismatch message as a different key.
 */
#include "api/quic/pin_check.hpp"

#include <openssl/x509.h>

#include "internal/c_handles.hpp"
#include "internal/openssl_error.hpp"

namespace ravik::api {
namespace {

constexpr const char* kPinMismatch =
    "x509: no valid chains built: remote endpoint has a different public key than what we trust "
    "in config.json";

}  // namespace

Result<void> VerifyPinnedPeer(const std::vector<internal::Bytes>& peerCerts, EVP_PKEY* pinnedKey) {
  if (peerCerts.empty()) return Error::New(kPinMismatch);
  const internal::Bytes& leafDER = peerCerts.front();
  const unsigned char* p = leafDER.data();
  internal::X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(leafDER.size())));
  if (!leaf) return Errorf("x509: malformed certificate: {}", internal::OpenSSLError());
  // d2i_X509 moves p past the bytes it parsed, so a leaf followed by extra bytes is refused rather
  // than ignored.
  if (p != leafDER.data() + leafDER.size()) return Error::New("x509: trailing data");
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (key == nullptr) return Errorf("x509: malformed public key: {}", internal::OpenSSLError());
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC) {
    return Error::New("x509: cannot verify signature: algorithm unimplemented");
  }
  if (!internal::EqualECPublicKeys(key, pinnedKey)) return Error::New(kPinMismatch);
  return {};
}

}  // namespace ravik::api
