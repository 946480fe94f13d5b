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

// Whether a comma-separated token list holds the token (case-insensitive), read as the HTTP
// parser reads Connection: up to the first character that is not in such a list.
bool headerHasToken(std::string_view value, std::string_view token);

// What the Transfer-Encoding fields of a message say about its framing. The proxy reads only
// plain chunked coding: `unsupported` is a coding before a final chunked (the body's end is
// known, its coding is not understood); `bad` is any other value (one that is not a token list
// included), or any value in HTTP/1.0, where the body's end cannot be known for sure.
enum class TransferCoding { none, chunked, unsupported, bad };
TransferCoding checkTransferEncoding(const http::fields& f, unsigned version);

}  // namespace ravik::frontend
