/*
 * Decodes one UTF-8 code point with Boost.Locale's decoder, reporting an illegal or truncated
 * sequence as value -1 and width 1 so that callers skip exactly one byte.
 */
#include "internal/utf8.hpp"

#include <boost/locale/utf.hpp>

namespace ravik::internal {

Rune DecodeRune(std::string_view s, size_t i) {
  namespace utf = boost::locale::utf;
  const char* const start = s.data() + i;
  const char* p = start;
  const utf::code_point c = utf::utf_traits<char>::decode(p, s.data() + s.size());
  if (c == utf::illegal || c == utf::incomplete) return {-1, 1};
  return {static_cast<int32_t>(c), static_cast<size_t>(p - start)};
}

}  // namespace ravik::internal
