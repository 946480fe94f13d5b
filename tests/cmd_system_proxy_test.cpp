// `ravik-cli system-proxy restore` as a user runs it after a run that ended without its
// clean-up: the real executable in a folder holding the stand-in's settings and a journal.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/common/proxy_switch.hpp"
#include "support/process.hpp"

namespace ravik {
namespace {

// The user's own settings before a run.
const nlohmann::json kUsers{{"ProxyEnable", 1},
                            {"ProxyServer", "proxy.corp.example:8080"},
                            {"AutoConfigURL", "http://wpad.corp.example/proxy.pac"}};
// The settings a run switches to.
const nlohmann::json kOurs{{"ProxyEnable", 1}, {"ProxyServer", "127.0.0.1:28000"}};

// update() overwrites a's keys with b's values and keeps the rest.
nlohmann::json Merged(nlohmann::json a, const nlohmann::json& b) {
  a.update(b);
  return a;
}

// A process that has ended.
platform::ProcessIdentity Gone() {
  // The child exits at once and is reaped, so the returned pid names a process that has ended.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return {static_cast<uint32_t>(child), 1};
}

platform::Journal JournalOf(const platform::ProcessIdentity& owner) {
  platform::Journal j;
  j.owner = owner;
  // written records what the run set, with std::monostate for AutoConfigURL, which kOurs lacks;
  // earlier records kUsers's values, to be put back.
  j.written = {{"ProxyServer", std::string("127.0.0.1:28000")},
               {"AutoConfigURL", std::monostate{}},
               {"ProxyEnable", uint32_t{1}}};
  j.earlier = {{"ProxyServer", std::string("proxy.corp.example:8080")},
               {"AutoConfigURL", std::string("http://wpad.corp.example/proxy.pac")},
               {"ProxyEnable", uint32_t{1}}};
  return j;
}

TEST(SystemProxyRestoreCommand, StatesAUserMeets) {
  const auto gone = Gone();
  const auto self = platform::CurrentProcess();
  struct Case {
    std::string name;
    nlohmann::json settings;
    std::optional<platform::ProcessIdentity> journalOwner;
    int status;
    std::string out;
    std::string err;  // a part of standard error
    nlohmann::json after;
    bool journalStays;
  };
  // Without a journal nothing changes. With an ended owner, the earlier settings return and the
  // journal is deleted. A value that no longer matches what was written is left as it is and named
  // in the output. If the owner is this very test process, the command exits 1 and touches
  // nothing.
  const std::vector<Case> cases{
      {"no journal", kUsers, std::nullopt, 0,
       "nothing to restore: no run left the system proxy switched\n", "", kUsers, false},
      {"the run was killed", kOurs, gone, 0,
       "the system proxy settings from before process " + std::to_string(gone.pid) +
           " are restored\n",
       "", kUsers, false},
      {"a value changed since",
       {{"ProxyEnable", 1}, {"ProxyServer", "other.example:3128"}},
       gone,
       0,
       "the system proxy settings from before process " + std::to_string(gone.pid) +
           " are restored (not ProxyServer: changed since)\n",
       "",
       Merged(kUsers, {{"ProxyServer", "other.example:3128"}}),
       false},
      {"the run is still going", kOurs, self, 1, "",
       "Ravik is running (process " + std::to_string(self.pid) + ")", kOurs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The settings file and the journal sit in the folder that serves as the executable's working
    // directory.
    testing::WriteFile(dir / "proxy-settings.json", c.settings.dump());
    const std::filesystem::path journal = dir / platform::kJournalFile;
    if (c.journalOwner) ASSERT_TRUE(platform::WriteJournal(journal, JournalOf(*c.journalOwner)));
    auto r = testing::Run({RAVIK_CLI_PATH, "-c", "", "system-proxy", "restore"},
                          {.cwd = dir.path().string()});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // An empty expected part is found at position 0, so cases without an error text always pass
    // this check.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(dir / "proxy-settings.json")), c.after);
    EXPECT_EQ(std::filesystem::exists(journal), c.journalStays);
  }
}

// With no action given, the command fails with status 1 and names restore as the only choice.
TEST(SystemProxyRestoreCommand, OnlyRestoreIsAnAction) {
  testing::TempDir dir;
  auto r = testing::Run({RAVIK_CLI_PATH, "-c", "", "system-proxy"}, {.cwd = dir.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the only action is \"restore\""), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ravik
