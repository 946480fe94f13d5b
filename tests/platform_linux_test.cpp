// The Linux stand-in: which signals stop the program and which it ignores; the proxy settings
// read afresh, the policy flag, the one-copy lock and the identity of a process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "support/process.hpp"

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

// The stand-in's state lives in the working folder.
class LinuxStandIn : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::current_path(dir_.path()); }
  void TearDown() override { std::filesystem::current_path(saved_); }

  std::filesystem::path saved_ = std::filesystem::current_path();
  testing::TempDir dir_;
};

TEST_F(LinuxStandIn, ValuesAreReadAfreshSoChangesByOthersShow) {
  auto key = platform::OpenInternetSettings();
  ASSERT_TRUE(key);
  auto& k = **key;
  EXPECT_EQ(k.Get("ProxyServer").value(), platform::SettingValue{});
  ASSERT_TRUE(k.SetString("ProxyServer", "127.0.0.1:28000"));
  ASSERT_TRUE(k.SetDWord("ProxyEnable", 1));
  EXPECT_EQ(k.Get("ProxyServer").value(), platform::SettingValue{std::string("127.0.0.1:28000")});
  // Another program writes meanwhile; the next write keeps its change.
  testing::WriteFile("proxy-settings.json",
                     R"({"ProxyServer": "other:3128", "ProxyEnable": 1, "AutoDetect": 1})");
  EXPECT_EQ(k.Get("ProxyServer").value(), platform::SettingValue{std::string("other:3128")});
  ASSERT_TRUE(k.Delete("ProxyEnable"));
  ASSERT_TRUE(k.Delete("AutoConfigURL"));  // absent already
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile("proxy-settings.json")),
            (nlohmann::json{{"ProxyServer", "other:3128"}, {"AutoDetect", 1}}));
  EXPECT_EQ(k.Get("AutoDetect").value(), platform::SettingValue{uint32_t{1}});
  ASSERT_TRUE(k.Close());
  EXPECT_FALSE(k.SetDWord("ProxyEnable", 0));
  EXPECT_FALSE(k.Get("ProxyEnable"));
}

TEST_F(LinuxStandIn, PolicyFlag) {
  EXPECT_FALSE(platform::ProxyPolicy());
  testing::WriteFile("proxy-settings.json", R"({"ManagedByPolicy": true})");
  EXPECT_TRUE(platform::ProxyPolicy());
  testing::WriteFile("proxy-settings.json", R"({"ManagedByPolicy": false})");
  EXPECT_FALSE(platform::ProxyPolicy());
}

TEST_F(LinuxStandIn, OneCopyPerFolderAndTheSecondLearnsTheFirstsPid) {
  auto first = platform::LockInstance();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*first));
  EXPECT_EQ(testing::ReadFile("ravik.lock"), std::to_string(getpid()) + "\n");
  // flock locks belong to the open file: a second open in the same process is a second copy.
  auto second = platform::LockInstance();
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<platform::OtherInstance>(*second));
  EXPECT_EQ(std::get<platform::OtherInstance>(*second).pid, static_cast<uint32_t>(getpid()));
  first->emplace<platform::OtherInstance>();  // the first copy ends
  auto third = platform::LockInstance();
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*third));
}

TEST(LinuxProcessIdentity, RunningGoneAndReusedPids) {
  const auto self = platform::CurrentProcess();
  EXPECT_EQ(self.pid, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(platform::ProcessRuns(self));
  // The same pid with another start time is a later process.
  EXPECT_FALSE(platform::ProcessRuns({self.pid, self.startTime + 1}));
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::ProcessRuns({static_cast<uint32_t>(child), self.startTime}));
}

}  // namespace
}  // namespace ravik
