/*
 * Joins the messages of an API error answer into one line with the given separator, and prefixes
 * them for display.
 */
#include "models/apierror.hpp"

namespace ravik::models {

std::string APIError::ErrorsAsString(std::string_view sep) const {
  std::string out;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i) out += sep;
    out += Errors[i].Message;
  }
  return out;
}

std::string APIError::Message() const {
  return "API errors: " + ErrorsAsString("; ");
}

}  // namespace ravik::models
