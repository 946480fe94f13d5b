// The registration API's HTTPS exchange: one libcurl handle for the whole process, the common
// header set on every request, the time limits, and the error texts of a failed exchange.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/result.hpp"

namespace ravik::api {

inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
inline constexpr std::chrono::seconds kExchangeTimeout{60};
// An answer body larger than this after gzip decoding is refused; real answers are a few KiB.
inline constexpr size_t kMaxAnswerBody = 1 << 20;
inline constexpr int kMaxRedirects = 10;

struct APIResponse {
  long status = 0;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request with Headers() and then extraHeaders. Redirects are followed (at most
// kMaxRedirects, only to HTTPS, and X-Team-Token and Authorization only to the first request's
// host and port); any final status is an answer. The error texts: "failed to create request: ...",
// "failed to send request:
// ..." and, when the failure came after the status line, "failed to read response body: ...".
// Callers are serialised: the handle keeps its connection and TLS session between them.
Result<APIResponse> SendAPIRequest(std::string_view method, const std::string& url,
                                   const HeaderList& extraHeaders, const std::string& body);

}  // namespace ravik::api
