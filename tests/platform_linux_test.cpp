// The Linux stand-in's stop requests: which signals stop the program and which it ignores.
#include <signal.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace ravik {
namespace {

TEST(LinuxStopRequests, HangUpStopsLikeTerminateAndBrokenPipesAreIgnored) {
  auto stops = platform::WatchStopRequests();
  ASSERT_TRUE(stops);
  // Without the ignore, this ends the test process.
  ASSERT_EQ(raise(SIGPIPE), 0);
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_EQ((*stops)->Wait(), platform::StopKind::Terminate);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ((*stops)->Wait(), platform::StopKind::Interrupt);
}

}  // namespace
}  // namespace ravik
