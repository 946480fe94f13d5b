// The random identity fields of a new registration.
#pragma once

#include <string>

#include "internal/result.hpp"

namespace ravik::internal {

// 16 lower-case hexadecimal digits from 8 random bytes.
Result<std::string> GenerateRandomAndroidSerial();

// A placeholder tunnel key: Base64 of 32 random bytes (44 characters). It has a WireGuard
// public key's form; no private key belongs to it.
Result<std::string> GenerateRandomWgPubkey();

}  // namespace ravik::internal
