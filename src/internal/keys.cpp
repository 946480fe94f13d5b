#include "internal/keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

namespace ravik::internal {

std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "crypto operation failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return Error::New(OpenSSLError());
  return b;
}
}  // namespace

std::string Base64Encode(const uint8_t* d, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = (d[i] << 16) | (i + 1 < n ? d[i + 1] << 8 : 0) | (i + 2 < n ? d[i + 2] : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view s) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0, quad = 0, pad = 0;
  size_t pos = 0;  // index in the input without line breaks, as the error reports it
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') continue;
    auto illegal = [&] { return Errorf("illegal base64 data at input byte {}", pos); };
    if (c == '=') {
      if (quad < 2) return illegal();
      ++pad;
      if (++quad == 4) quad = 0;
      ++pos;
      continue;
    }
    const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
    if (p == nullptr || pad > 0) return illegal();
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
    quad = (quad + 1) % 4;
    ++pos;
  }
  if (quad != 0) return Errorf("illegal base64 data at input byte {}", pos);
  return out;
}

Result<std::string> GenerateRandomAndroidSerial() {
  auto b = RandomBytes(8);
  if (!b) return b.error();
  std::string out;
  for (uint8_t v : *b) out += fmt::format("{:02x}", v);
  return out;
}

Result<std::string> GenerateRandomWgPubkey() {
  auto b = RandomBytes(32);
  if (!b) return b.error();
  return Base64Encode(*b);
}

Result<Bytes> MarshalPKIXPublicKey(const PKey& key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return Error::New(OpenSSLError());
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Result<EcKeyPair> GenerateEcKeyPair() {
  PKey key = AdoptPKey(EVP_EC_gen("P-256"));
  if (!key) return Error::New(OpenSSLError());
  EcKeyPair pair;
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key.get(), &der);  // SEC 1 ECPrivateKey for EC keys
  if (n <= 0) return Error::New(OpenSSLError());
  pair.privateDER.assign(der, der + n);
  OPENSSL_free(der);
  auto pub = MarshalPKIXPublicKey(key);
  if (!pub) return pub.error();
  pair.publicDER = std::move(*pub);
  return pair;
}

Result<std::vector<Bytes>> GenerateCert(const PKey& privKey) {
  const std::time_t notBefore = std::time(nullptr);
  const std::time_t notAfter = std::time(nullptr) + 24 * 3600;
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> empty(X509_NAME_new(), X509_NAME_free);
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
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return Error::New(OpenSSLError());
  std::vector<Bytes> chain{Bytes(der, der + n)};
  OPENSSL_free(der);
  return chain;
}

bool EqualECPublicKeys(EVP_PKEY* a, EVP_PKEY* b) {
  if (a == nullptr || b == nullptr) return false;
  if (EVP_PKEY_base_id(a) != EVP_PKEY_EC || EVP_PKEY_base_id(b) != EVP_PKEY_EC) return false;
  return EVP_PKEY_eq(a, b) == 1;  // compares curve and point
}

}  // namespace ravik::internal
