/*
 * Draws random bytes from OpenSSL's RAND_bytes and formats them as hex or Base64; a generator
 * failure becomes an error result.
 */
#include "internal/random_identity.hpp"

#include <openssl/rand.h>

#include <iterator>

#include <boost/algorithm/hex.hpp>

#include "internal/base64.hpp"
#include "internal/bytes.hpp"
#include "internal/openssl_error.hpp"

namespace ravik::internal {
namespace {

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return Error::New(OpenSSLError());
  return b;
}

}  // namespace

Result<std::string> GenerateRandomAndroidSerial() {
  auto b = RandomBytes(8);
  if (!b) return b.error();
  std::string out;
  // Each byte gives two digits, so 8 bytes make the 16-character serial.
  boost::algorithm::hex_lower(b->begin(), b->end(), std::back_inserter(out));
  return out;
}

Result<std::string> GenerateRandomWgPubkey() {
  auto b = RandomBytes(32);
  if (!b) return b.error();
  return Base64Encode(*b);
}

}  // namespace ravik::internal
