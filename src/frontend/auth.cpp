// Basic proxy authentication: the expected Proxy-Authorization value and its comparison.
#include "frontend/auth.hpp"

#include <openssl/crypto.h>

#include "internal/base64.hpp"

namespace ravik::frontend {

// For user "u" and password "p" the credential "u:p" becomes "Basic dTpw".
std::string makeAuthHeader(std::string_view username, std::string_view password) {
  if (username.empty() || password.empty()) return {};
  std::string cred(username);
  cred += ':';
  cred += password;
  return "Basic " + internal::Base64Encode(std::string_view(cred));
}

// Only a length mismatch returns early. CRYPTO_memcmp then reads every byte whatever they hold.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ravik::frontend
