// A test that needs something this machine may lack (a browser, a descriptor limit) skips
// without it, except in CI (CI=true), where a skip would let the test command pass without the
// test having run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace ravik::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace ravik::testing

// Use as GTEST_SKIP(): `if (!ready) RAVIK_SKIP_OUTSIDE_CI() << "why";`.
#define RAVIK_SKIP_OUTSIDE_CI()                                                                  \
  return GTEST_MESSAGE_(::ravik::testing::InCI() ? "CI=true: this test may not be skipped" : "", \
                        ::ravik::testing::InCI() ? ::testing::TestPartResult::kFatalFailure      \
                                                 : ::testing::TestPartResult::kSkip)
