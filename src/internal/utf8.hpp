// Reading UTF-8 text one code point at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ravik::internal {

struct Rune {
  int32_t value;  // the code point, or -1 when the bytes at this place are not valid UTF-8
  size_t width;   // bytes it takes; 1 for an invalid byte, so a reader moves on by one
};

// The code point that starts at s[i]. Overlong forms, surrogates, values past U+10FFFF and
// sequences cut short by the end of s are invalid.
Rune DecodeRune(std::string_view s, size_t i);

}  // namespace ravik::internal
