// The system's trusted root certificates for OpenSSL clients.
#pragma once

#include <openssl/ssl.h>

namespace ravik::platform {

// Adds the system's trusted roots to ctx's verification store: OpenSSL's default paths on Linux,
// the current user's and the machine's "ROOT" certificate stores on Windows. Returns false when
// none could be added (verification then fails for every peer).
bool LoadSystemRoots(SSL_CTX* ctx);

}  // namespace ravik::platform
