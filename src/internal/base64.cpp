#include "internal/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace ravik::internal {

namespace {

// OpenSSL's block functions take an int length: larger inputs go through in pieces of whole
// groups (3 bytes in, 4 characters out).
constexpr size_t kGroupsPerCall = 1 << 20;

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t n) {
  std::string out;
  for (size_t off = 0; off < n;) {
    const size_t piece = std::min(n - off, kGroupsPerCall * 3);
    const size_t at = out.size();
    out.resize(at + (piece + 2) / 3 * 4 + 1);  // and the NUL EVP_EncodeBlock adds
    const int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), data + off,
                                  static_cast<int>(piece));
    out.resize(at + static_cast<size_t>(w));
    off += piece;
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(s),
               [](char c) { return c != '\r' && c != '\n'; });
  auto illegal = [](size_t pos) { return Errorf("illegal base64 data at input byte {}", pos); };

  // The data runs to the first "=" or character outside the alphabet; the padding rules are
  // checked here, OpenSSL only decodes what passed.
  const size_t read =
      static_cast<size_t>(std::find_if_not(s.begin(), s.end(), inAlphabet) - s.begin());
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

  // The padding decodes as zero bits ("A"), whose bytes are then dropped.
  std::fill(s.begin() + static_cast<std::ptrdiff_t>(read), s.end(), 'A');
  Bytes out(end / 4 * 3);
  for (size_t off = 0; off < end;) {
    const size_t piece = std::min(end - off, kGroupsPerCall * 4);
    if (EVP_DecodeBlock(out.data() + off / 4 * 3, reinterpret_cast<const unsigned char*>(&s[off]),
                        static_cast<int>(piece)) < 0) {
      return illegal(off);  // not reached: every character was checked above
    }
    off += piece;
  }
  out.resize(out.size() - (end - read));
  return out;
}

}  // namespace ravik::internal
