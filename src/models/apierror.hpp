// The registration API's error answer, which is also the error the client returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result.hpp"

namespace ravik::models {

struct ErrorInfo {
  static constexpr const char* kTypeName = "models.ErrorInfo";

  int64_t Code = 0;
  std::string Message;

  template <class V>
  void Describe(V& v) {
    v("code", Code);
    v("message", Message);
  }
};

struct APIError {
  static constexpr const char* kTypeName = "models.APIError";

  bool Success = false;
  std::vector<ErrorInfo> Errors;

  template <class V>
  void Describe(V& v) {
    v("success", Success);
    v("errors", Errors);
  }

  // The entries' messages in list order, sep between them.
  std::string ErrorsAsString(std::string_view sep) const;
  // "API errors: " followed by the messages joined with "; ".
  std::string Message() const;
  ravik::Error AsError() const { return ravik::Error::New(Message()); }
};

}  // namespace ravik::models
