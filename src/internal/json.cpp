/*
 * Parses text into nlohmann values with error texts shortened for the user, and writes JSON
 * strings with the escaping the header describes. The detail helpers build the type-mismatch
 * messages that DecodeValue and DecodeRecord return.
 */
#include "internal/json.hpp"

#include <sstream>

#include "internal/utf8.hpp"

namespace ravik::internal::json {
namespace {

// nlohmann prefixes its texts with "[json.exception.parse_error.101] "; the user needs the rest.
std::string CleanMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m[0] == '[') {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  // Blank input is caught before nlohmann sees it, so the error reads "unexpected end of JSON
  // input" rather than the library's own text.
  if (OnlySpace(text)) return Error::New("unexpected end of JSON input");
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(CleanMessage(e));
  }
}

Result<Json> ParseFirst(std::string_view text) {
  if (OnlySpace(text)) return Error::New("EOF");
  try {
    // Stream extraction stops after the first complete value, so text after it raises no error.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return Error::New(CleanMessage(e));
  }
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // U+2028 and U+2029 break JavaScript string literals; other bytes, even invalid ones, go
      // out as they are.
      const Rune r = DecodeRune(s, i);
      if (r.value == 0x2028 || r.value == 0x2029) {
        out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, r.width));
      }
      i += r.width;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

namespace detail {

std::string JsonKind(const Json& j) {
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

Error TypeError(const Json& j, const Ctx& ctx, const std::string& goType) {
  // An empty path means the value itself was the record, so only the type is named. Otherwise the
  // message names the outermost record and the dotted field, as in "Go struct field Peer.name of
  // type string".
  if (ctx.path.empty()) {
    return Errorf("json: cannot unmarshal {} into Go value of type {}", JsonKind(j), goType);
  }
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", JsonKind(j),
                ctx.top, ctx.path, goType);
}

}  // namespace detail
}  // namespace ravik::internal::json
