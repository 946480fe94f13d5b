/*
 * Called when value() is read from a failed Result: it prints the message to standard error and
 * aborts.
 */
#include "internal/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace ravik {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  fmt::print(stderr, "unchecked error result: {}\n", e.message());
  std::abort();
}

}  // namespace ravik
