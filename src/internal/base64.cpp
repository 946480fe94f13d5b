#include "internal/base64.hpp"

#include <algorithm>

#include <boost/beast/core/detail/base64.hpp>

namespace ravik::internal {

namespace b64 = boost::beast::detail::base64;

std::string Base64Encode(const uint8_t* data, size_t n) {
  std::string out(b64::encoded_size(n), '\0');
  out.resize(b64::encode(out.data(), data, n));
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(s),
               [](char c) { return c != '\r' && c != '\n'; });
  auto illegal = [](size_t pos) { return Errorf("illegal base64 data at input byte {}", pos); };

  Bytes out((s.size() + 3) / 4 * 3);
  // Beast's decoder stops at the first "=" or character outside the alphabet; the padding
  // rules are checked here.
  const auto [written, read] = b64::decode(out.data(), s.data(), s.size());
  size_t end = read;
  if (read < s.size()) {
    if (s[read] != '=' || read % 4 < 2) return illegal(read);
    end = read + (4 - read % 4);  // "=" fills the rest of the group of four
    for (size_t i = read; i < std::min(end, s.size()); ++i) {
      if (s[i] != '=') return illegal(i);
    }
    if (s.size() > end) return illegal(end);
  }
  if (end % 4 != 0 || end > s.size()) return illegal(s.size());
  out.resize(written);
  return out;
}

}  // namespace ravik::internal
