// Header field names and values as the proxy passes them on: canonical names, copying, tokens.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace ravik::frontend {

namespace http = boost::beast::http;

// "content-type" -> "Content-Type"; names that are not tokens stay as they are.
std::string canonicalHeaderKey(std::string_view name);

// Adds every value of every field of src to dst, in order, under the canonical name.
void copyHeader(http::fields& dst, const http::fields& src);

// Whether a comma-separated header value holds the token (case-insensitive).
bool headerHasToken(std::string_view value, std::string_view token);

}  // namespace ravik::frontend
