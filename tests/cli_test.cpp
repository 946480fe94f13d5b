// The command tree as ravik-cli runs it, through the real process.
#include <gtest/gtest.h>

#include <regex>

#include "cmd/root.hpp"
#include "config/config.hpp"
#include "support/process.hpp"

namespace ravik {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The exact standard output of version, which must not change whether or not a config file loads.
const char kVersionLines[] = "ravik version: dev\nCommit: none\nBuild Date: unknown\n";
// A log line's prefix: a date, a time and one more word, each followed by a space.
const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+ )");

// Strips the stamp from each line, failing the test for a line without one; every output line ends
// in a newline, even when err's last line did not.
std::string Unstamped(const std::string& err) {
  std::string out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    std::string line = err.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    out += std::regex_replace(line, kStamp, "") + "\n";
    start = end == std::string::npos ? err.size() : end + 1;
  }
  return out;
}

// With no config.json in the working directory, version still succeeds and logs exactly these two
// lines.
TEST(Cli, VersionWithAndWithoutConfig) {
  TempDir dir;
  auto missing = testing::Run({RAVIK_CLI_PATH, "version"}, {.cwd = dir.path().string()});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, kVersionLines);
  EXPECT_EQ(Unstamped(missing.err),
            "Config file not found: failed to open config file: open config.json: No such file or "
            "directory\n"
            "You may only use the register command to generate one.\n");

  WriteFile(dir / "good.json", R"({"id":"x"})");
  WriteFile(dir / "broken.json", R"({"id":)");
  struct Case {
    std::vector<std::string> args;
    std::string errPrefix;  // empty: no log lines at all
  } cases[] = {
      {{"--config", "good.json", "version"}, ""},
      {{"version", "-c", "good.json"}, ""},
      {{"version", "--config", ""}, ""},
      {{"--config", "broken.json", "version"},
       "Config file not found: failed to decode config file: "},
  };
  // An empty --config value means no file is read, so nothing at all is logged.
  for (const auto& c : cases) {
    std::vector<std::string> argv{RAVIK_CLI_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::Run(argv, {.cwd = dir.path().string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersionLines);
    if (c.errPrefix.empty()) {
      EXPECT_EQ(r.err, "") << c.args[0];
    } else {
      // rfind(prefix, 0) == 0 means the unstamped text starts with the prefix.
      EXPECT_EQ(Unstamped(r.err).rfind(c.errPrefix, 0), 0u) << r.err;
    }
  }
}

// An unknown command, an unknown option and a non-integer value each exit with 1, print usage on
// standard error and nothing on standard output.
TEST(Cli, RunnerErrorsPrintUsageAndFail) {
  for (std::vector<std::string> args : {std::vector<std::string>{"nosuch"},
                                        {"version", "--nosuch"},
                                        {"l4-http-proxy", "--connect-port", "x"}}) {
    std::vector<std::string> argv{RAVIK_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::Run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  // A provider file that cannot be opened fails the whole run before version runs.
  auto bad = testing::Run({RAVIK_CLI_PATH, "--provider", "/nonexistent.json", "version"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("provider"), std::string::npos);
}

TEST(Cli, HelpShowsEveryDefault) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  } cases[] = {
      {{"l4-http-proxy", "--help"},
       {"--bind TEXT=0.0.0.0", "--port TEXT=8000", "--connect-port INT=443",
        "--dns-timeout DURATION=2s", "--local-dns=true"}},
      {{"register", "--help"}, {"--locale TEXT=en_US", "--model TEXT=PC"}},
  };
  for (const auto& c : cases) {
    // --config "" keeps the help output free of config log lines.
    std::vector<std::string> argv{RAVIK_CLI_PATH, "--config", ""};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
}

// Runs the tree inside the test process, so ConfigLoaded is reset first to see what each call
// does.
TEST(Cli, TreeRunsRepeatedlyInOneProcess) {
  TempDir dir;
  WriteFile(dir / "c.json", R"({"id":"from file"})");
  config::ConfigLoaded = false;
  ASSERT_TRUE(cmd::Execute({"--config", "", "version"}));
  EXPECT_FALSE(config::ConfigLoaded);
  ASSERT_TRUE(cmd::Execute({"version", "--config", dir / "c.json"}));
  EXPECT_TRUE(config::ConfigLoaded);
  EXPECT_EQ(config::AppConfig.ID, "from file");
  // The option keeps its last value, like any option set that is parsed again.
  ASSERT_TRUE(cmd::Execute({"version"}));
  // An unknown option makes Execute return false instead of exiting.
  EXPECT_FALSE(cmd::Execute({"version", "--bogus"}));
}

}  // namespace
}  // namespace ravik
