/*
 * Turns a target's non-ASCII host labels into RFC 3492 punycode. asciiAuthority splits the text at
 * dots and colons and decodes each label's UTF-8 into code points. Any label holding a code point
 * of 0x80 or above goes to punycodeLabel, which writes "xn--", the label's ASCII code points, a
 * dash and the encoded deltas.
 */
#include "api/streamproxy/punycode.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/utf8.hpp"

namespace ravik::api {

namespace {

// RFC 3492 encoding of one label given as code points.
std::string punycodeLabel(const std::vector<uint32_t>& cps) {
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](uint32_t delta, uint32_t numPoints, bool first) {
    // Bias adaptation: the first delta is damped by 700 and later ones are halved, then scaled up
    // by the number of points handled so far.
    delta = first ? delta / damp : delta / 2;
    delta += delta / numPoints;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (uint32_t c : cps) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint32_t b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  // The dash separates the copied ASCII code points from the deltas; a label with no ASCII code
  // points gets no dash.
  if (b > 0) out += '-';
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (h < cps.size()) {
    uint32_t m = UINT32_MAX;
    for (uint32_t c : cps) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t c : cps) {
      if (c < n) ++delta;
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = base;; k += base) {
          // The threshold t is clamped to the range 1 to 26 around bias: with bias 72, k of 36 and
          // 72 give t = 1, and k = 108 gives t = 26.
          const uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return "xn--" + out;
}

}  // namespace

std::string asciiAuthority(const std::string& target) {
  // Pure ASCII targets skip decoding, so "example.com:443" comes back unchanged.
  if (std::all_of(target.begin(), target.end(), [](char c) { return (c & 0x80) == 0; })) {
    return target;
  }
  // Labels end at dots and at the port's colon; the port is ASCII and stays as it is.
  std::string out, label;
  std::vector<uint32_t> cps;
  bool nonASCII = false;
  auto flush = [&] {
    out += nonASCII ? punycodeLabel(cps) : label;
    label.clear();
    cps.clear();
    nonASCII = false;
  };
  for (size_t i = 0; i < target.size();) {
    const auto c = static_cast<unsigned char>(target[i]);
    // A colon ends the host's last label, so the port digits form an ASCII label that flush copies
    // as they are.
    if (c == '.' || c == ':') {
      flush();
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const internal::Rune r = internal::DecodeRune(target, i);
    // An invalid byte counts as U+FFFD, the way Go reads a string.
    const uint32_t cp = r.value < 0 ? 0xFFFD : static_cast<uint32_t>(r.value);
    if (cp >= 0x80) nonASCII = true;
    cps.push_back(cp);
    label.append(target, i, r.width);
    i += r.width;
  }
  flush();
  return out;
}

}  // namespace ravik::api
