// What every test of a real proxy process starts from: the testbed in-process (PKI, tunnel
// endpoint, registration API) on a loop thread of its own, and a config.json that the real
// ravik-cli registered against it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/http_fixtures.hpp"
#include "support/process.hpp"
#include "testbed/components.hpp"

namespace ravik::testing {

struct RegisteredTestbed {
  // Call from SetUp: ASSERT_NO_FATAL_FAILURE(Register()).
  void Register() {
    tb.opts.dir = dir.path();
    ASSERT_TRUE(testbed::InitPKI(tb));
    ASSERT_TRUE(testbed::StartTunnelEndpoint(bed.io, tb));
    ASSERT_TRUE(testbed::StartRegistrationAPI(bed.io, tb));
    ASSERT_TRUE(testbed::WriteProviderFile(tb));
    provider = dir / "provider.json";
    config = dir / "config.json";
    auto reg = Run({RAVIK_CLI_PATH, "--provider", provider, "register", "--config", config},
                   {.cwd = dir.path().string()});
    ASSERT_EQ(reg.status, 0) << reg.out << reg.err;
    WriteFile(dir / "ca.pem", tb.caPEM);
  }

  TempDir dir;
  testbed::Testbed tb;
  IoThread bed;  // testbed
  std::string provider, config;
};

}  // namespace ravik::testing
