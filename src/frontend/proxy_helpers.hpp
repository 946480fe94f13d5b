// Pieces of the HTTP proxy front end that hold no connection: header copying, host and port
// texts, credentials, reply heads, content sniffing and gzip decoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http.hpp>

#include "internal/result.hpp"

namespace ravik::cmd {

namespace http = boost::beast::http;

// "content-type" -> "Content-Type"; names that are not tokens stay as they are.
std::string canonicalHeaderKey(std::string_view name);

// Adds every value of every field of src to dst, in order, under the canonical name.
void copyHeader(http::fields& dst, const http::fields& src);

// The CONNECT authority as host:port, defaultPort filled in when none is given.
Result<std::string> authorityWithPort(std::string_view authority, std::string_view defaultPort);

// The exact Proxy-Authorization value expected; empty (no authentication) unless both are set.
std::string makeAuthHeader(std::string_view username, std::string_view password);

// Equal texts, compared without leaking where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// "host:port", with brackets when the host has a colon.
std::string listenAddress(std::string_view bind, std::string_view port);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

// A Content-Type for a body that came without one, from its first bytes.
std::string detectContentType(std::string_view head);

// "HTTP/1.1 <code> <reason>\r\n" + fields + "\r\n".
std::string serializeResponseHead(unsigned status, const http::fields& fields);

// The reason phrase written with a status code.
std::string statusText(unsigned status);

// Whether a comma-separated header value holds the token (case-insensitive).
bool headerHasToken(std::string_view value, std::string_view token);

// The host and port of a URL's authority the way browsers write it: "example.com:8080",
// "[::1]:80"; the port empty when none is given.
std::pair<std::string, std::string> urlHostPort(std::string_view authority);

// Streaming gzip decoder; accepts concatenated members.
class gzipDecoder {
 public:
  gzipDecoder();
  ~gzipDecoder();
  gzipDecoder(const gzipDecoder&) = delete;
  gzipDecoder& operator=(const gzipDecoder&) = delete;

  // Feeds compressed bytes; decoded bytes are appended to out.
  Result<void> Write(std::string_view in, std::string& out);
  // Whether the input ended on a member boundary.
  Result<void> Finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace ravik::cmd
