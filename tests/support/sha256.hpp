// SHA-256 of test bytes, whole or piece by piece, for comparing what went in with what came out.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ravik::testing {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  // Each Sha256 hashes one message: Update may be called any number of times, and Final ends the
  // digest.
  Sha256() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  Digest Final() {
    Digest d{};
    EVP_DigestFinal_ex(ctx_.get(), d.data(), nullptr);
    return d;
  }

 private:
  // The context is freed with EVP_MD_CTX_free when the object is destroyed.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

inline Digest Sha256Of(const void* data, size_t n) {
  Sha256 h;
  h.Update(data, n);
  return h.Final();
}
inline Digest Sha256Of(std::string_view s) {
  return Sha256Of(s.data(), s.size());
}

// Two lowercase hex digits per byte, high nibble first, so 0xa5 becomes "a5" and a 32-byte digest
// becomes 64 characters.
inline std::string Hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}
inline std::string Sha256Hex(std::string_view s) {
  return Hex(Sha256Of(s));
}

}  // namespace ravik::testing
