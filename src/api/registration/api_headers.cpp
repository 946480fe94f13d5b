/*
 * Returns one header list, built once on the first call as a function-local static and then shared
 * by every request.
 */
#include "api/registration/api_headers.hpp"

namespace ravik::api {

const std::vector<std::pair<std::string, std::string>>& Headers() {
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"User-Agent", "Tunnel for Android"},
      {"X-Client-Version", "a-1.0-1000"},
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Connection", "Keep-Alive"},
  };
  return headers;
}

}  // namespace ravik::api
