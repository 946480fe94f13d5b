// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), the form keys and proxy
// credentials are written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/bytes.hpp"
#include "internal/result.hpp"

namespace ravik::internal {

std::string Base64Encode(const uint8_t* data, size_t n);
inline std::string Base64Encode(const Bytes& b) {
  return Base64Encode(b.data(), b.size());
}
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Line breaks are skipped; a character outside the alphabet, or missing or misplaced padding,
// is an error naming its position in the text without the line breaks.
Result<Bytes> Base64Decode(std::string_view s);

}  // namespace ravik::internal
