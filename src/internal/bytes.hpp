// Binary data: DER encodings, random bytes, decoded Base64.
#pragma once

#include <cstdint>
#include <vector>

namespace ravik::internal {

using Bytes = std::vector<uint8_t>;

}  // namespace ravik::internal
