// The endpoint key pin: the endpoint is trusted when its leaf certificate carries the pinned
// ECDSA key; chain, dates and names are not looked at.
#pragma once

#include <openssl/evp.h>

#include <vector>

#include "internal/keys.hpp"
#include "internal/result.hpp"

namespace ravik::api {

// The pin check on the endpoint's certificate list (DER, leaf first). Returns the error the
// handshake fails with, or success.
Result<void> VerifyPinnedPeer(const std::vector<internal::Bytes>& peerCerts, EVP_PKEY* pinnedKey);

}  // namespace ravik::api
