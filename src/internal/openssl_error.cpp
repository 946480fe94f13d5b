/*
 * Turns the oldest queued OpenSSL error into text and empties the queue, so later failures don't
 * report it.
 */
#include "internal/openssl_error.hpp"

#include <openssl/err.h>

namespace ravik::internal {

std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "crypto operation failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace ravik::internal
