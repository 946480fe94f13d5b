/*
 * Turns arbitrary bytes into readable text, and converts durations between text and nanoseconds.
 * Quote and EscapeControls walk the input one code point at a time with DecodeRune. Both emit \xNN
 * for each byte that is not valid UTF-8 and hand characters that must not appear raw to
 * AppendEscape. Quote also escapes quotes and backslashes and wraps the result in double quotes.
 * ParseDuration sums number-and-unit pairs in long double, and FormatDuration picks ns, µs or ms
 * below a second and joins hours, minutes and seconds above.
 */
#include "internal/text.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "internal/utf8.hpp"

namespace ravik::internal {
namespace {

// False for C0 and C1 controls, DEL, the soft hyphen, the line and paragraph separators, the byte
// order mark, private-use code points, and values whose low 16 bits are FFFE or FFFF; Quote
// escapes all of these.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  // The mask keeps the low 16 bits with bit 0 cleared, so U+FFFE, U+FFFF, U+1FFFE and U+10FFFF all
  // match.
  if ((r & 0xFFFE) == 0xFFFE) return false;                        // non-characters
  return true;
}

// The backslash escape of a code point that is not printed as it is.
void AppendEscape(std::string& out, int32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (r < 0x20 || r == 0x7F) {
        out += fmt::format("\\x{:02x}", r);
      } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", r);
      } else {
        out += fmt::format("\\U{:08x}", r);
      }
  }
}

bool IsControl(int32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto [r, width] = DecodeRune(s, i);
    // An invalid byte has width 1, so it is escaped alone and the scan resumes at the next byte.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      // Printable code points are copied as their original bytes rather than re-encoded.
      out.append(s.substr(i, width));
    } else {
      AppendEscape(out, r);
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  // Text made only of printable ASCII bytes has nothing to escape; any byte of 0x80 or more takes
  // the slow path.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F;
  });
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const auto [r, width] = DecodeRune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (IsControl(r)) {
      AppendEscape(out, r);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, also written -0 or +0, is the only number accepted without a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      value = value * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    // The integer part may be empty, as in .5s, but a component with no digit on either side of
    // the point, such as "h", is refused.
    if (!digits) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    const std::string_view unit = s.substr(i, u - i);
    long double ns;
    if (unit == "ns")
      ns = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      ns = 1e3L;
    else if (unit == "ms")
      ns = 1e6L;
    else if (unit == "s")
      ns = 1e9L;
    else if (unit == "m")
      ns = 60e9L;
    else if (unit == "h")
      ns = 3600e9L;
    else if (unit.empty())
      return Errorf("time: missing unit in duration {}", Quote(text));
    else
      return Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(text));
    total += value * ns;
    // Checked after each component and before the sign is applied, so 3000000h (about 1.08e19 ns)
    // is refused.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // Rounds half up before the sign is applied, so 0.5ns becomes 1 and -0.5ns becomes -1.
  const auto n = static_cast<int64_t>(total + 0.5L);
  return Duration{neg ? -n : n};
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative int64_t valid, because its magnitude
  // 2^63 fits in uint64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Trims trailing zeros of a fraction: 1500 with 3 digits gives "1.5".
  auto fixed = [](uint64_t v, int digits) {
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string out = std::to_string(v / scale);
    // The fraction is zero-padded to the full width, so 1005 with 3 digits gives 005 and the
    // result "1.005".
    std::string frac = fmt::format("{:0{}}", v % scale, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1000000)
      out = fixed(u, 3) + "\xC2\xB5s";
    else
      out = fixed(u, 6) + "ms";
  } else {
    const uint64_t secs = u / 1000000000ULL;
    // The seconds field is the remainder within a minute: 90.5e9 ns gives 30.5s, then 1m is
    // prepended to give 1m30.5s.
    out = fixed(u % 60000000000ULL, 9) + "s";
    if (secs >= 60) {
      const uint64_t mins = secs / 60;
      out = std::to_string(mins % 60) + "m" + out;
      // Minutes always appear once hours do, so 3600e9 ns gives 1h0m0s.
      if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace ravik::internal
