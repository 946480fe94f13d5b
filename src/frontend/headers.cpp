// Header field names and values as the proxy passes them on: canonical names, copying, tokens.
#include "frontend/headers.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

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
  for (const auto t : http::opt_token_list(value)) {
    if (boost::beast::iequals(t, token)) return true;
  }
  return false;
}

TransferCoding checkTransferEncoding(const http::fields& f, unsigned version) {
  auto [it, end] = f.equal_range(http::field::transfer_encoding);
  if (it == end) return TransferCoding::none;
  std::vector<std::string_view> codings;  // empty list elements do not count
  for (; it != end; ++it) {
    const http::opt_token_list list(it->value());
    // The parser reads the list only up to a character that is not in a token list (a ';' of
    // parameters, a space inside an element), so past it neither side knows the body's end.
    if (!http::validate_list(list)) return TransferCoding::bad;
    codings.insert(codings.end(), list.begin(), list.end());
  }
  if (version < 11 || codings.empty()) return TransferCoding::bad;
  const auto chunked = [](std::string_view c) { return boost::beast::iequals(c, "chunked"); };
  if (!chunked(codings.back())) return TransferCoding::bad;
  if (std::count_if(codings.begin(), codings.end(), chunked) > 1) return TransferCoding::bad;
  return codings.size() == 1 ? TransferCoding::chunked : TransferCoding::unsupported;
}

}  // namespace ravik::frontend
