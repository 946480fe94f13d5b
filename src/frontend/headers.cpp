// Header field names and values as the proxy passes them on: canonical names, copying, tokens.
#include "frontend/headers.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace ravik::frontend {

namespace {

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void copyHeader(http::fields& dst, const http::fields& src) {
  for (const auto& f : src) dst.insert(canonicalHeaderKey(f.name_string()), f.value());
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (boost::beast::iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

transferCoding checkTransferEncoding(const http::fields& f, unsigned version) {
  auto [it, end] = f.equal_range(http::field::transfer_encoding);
  if (it == end) return transferCoding::none;
  std::vector<std::string_view> codings;  // empty list elements do not count
  for (; it != end; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      const size_t comma = value.find(',');
      const auto coding = trim(value.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (version < 11 || codings.empty()) return transferCoding::bad;
  const auto chunked = [](std::string_view c) { return boost::beast::iequals(c, "chunked"); };
  if (!chunked(codings.back())) return transferCoding::bad;
  if (std::count_if(codings.begin(), codings.end(), chunked) > 1) return transferCoding::bad;
  return codings.size() == 1 ? transferCoding::chunked : transferCoding::unsupported;
}

}  // namespace ravik::frontend
