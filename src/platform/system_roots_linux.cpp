/*
 * Loads OpenSSL's default certificate locations and leaves no OpenSSL errors queued when that
 * fails.
 */
#include <openssl/err.h>

#include "platform/system_roots.hpp"

namespace ravik::platform {

bool LoadSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) return true;
  ERR_clear_error();
  return false;
}

}  // namespace ravik::platform
