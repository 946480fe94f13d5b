// The command tree as ravik-cli runs it, through the real process.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "cmd/root.hpp"
#include "config/config.hpp"
#include "config/provider.hpp"
#include "support/process.hpp"

namespace ravik {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The exact standard output of version, whether or not a config file loads.
const char kVersionLines[] = "ravik version: dev\nCommit: none\nBuild Date: unknown\n";
// A log line's prefix: a date, a time and one more word, each followed by a space.
const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+ )");

// Fails the test for any line without a stamp; every line of the result ends in a newline, even
// when err's last line did not.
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
  // An empty --config value means no file is read, so nothing is logged.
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

// Each parse error exits with 1, prints usage on standard error and nothing on standard output.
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
  auto bad = testing::Run({RAVIK_CLI_PATH, "--provider", "/nonexistent.json", "version"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("provider"), std::string::npos);
}

// The options block of a --help text: each option's name column (with its default) and its
// description, which CLI11 puts on the next line when the name column is full.
std::vector<std::pair<std::string, std::string>> HelpOptions(const std::string& help) {
  // Parsing stops at the first empty line, which ends the options block; any other line that
  // matches neither pattern fails the test.
  std::vector<std::pair<std::string, std::string>> out;
  // If the heading is absent, npos + 1 wraps to 0 and the whole text is parsed.
  std::istringstream in(help.substr(help.find("\nOptions:\n") + 1));
  std::string line;
  // Skips the "Options:" heading line itself.
  std::getline(in, line);
  // option takes a two-space indent, the flag names with at most one more word (its type and
  // default), then an optional description after two or more spaces; more is a continuation
  // indented by 20 or more spaces.
  const std::regex option(R"(^  (-\S+(?: \S+)?)(?:\s{2,}(\S.*))?$)"), more(R"(^\s{20,}(\S.*)$)");
  for (std::smatch m; std::getline(in, line) && !line.empty();) {
    if (std::regex_match(line, m, option)) {
      out.emplace_back(m[1], m[2]);
    } else if (std::regex_match(line, m, more) && !out.empty() && out.back().second.empty()) {
      out.back().second = m[1];
    } else {
      ADD_FAILURE() << "not an option line: " << line;
    }
  }
  return out;
}

// The one check of the stream proxy's options as users read them: every option of the real
// `ravik-cli l4-http-proxy --help`, in order, with its short name, default and description.
TEST(Cli, HelpListsEveryOptionWithItsDefaultAndDescription) {
  std::string dns;
  // Joins the provider's servers with commas, as the default shows them: "a" and "b" give "a,b".
  for (const auto& d : config::CurrentProvider().dns) dns += (dns.empty() ? "" : ",") + d;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"-h,--help", "Print this help message and exit"},
      {"-b,--bind TEXT=0.0.0.0", "Address to bind the HTTP proxy to"},
      {"-p,--port TEXT=8000", "Port to listen on for HTTP proxy"},
      {"-u,--username TEXT",
       "Username for proxy authentication (specify both username and password to enable)"},
      {"-w,--password TEXT",
       "Password for proxy authentication (specify both username and password to enable)"},
      {"-P,--connect-port INT=443", "Used port for MASQUE connection"},
      {"-d,--dns TEXT=[" + dns + "]",
       "DNS servers for local proxy name lookups with -l (unless --system-dns)"},
      {"-t,--dns-timeout DURATION=2s", "Timeout for DNS queries"},
      {"-6,--ipv6=false", "Use IPv6 for MASQUE connection"},
      {"-k,--keepalive-period DURATION=30s", "Keepalive period for MASQUE connection"},
      {"-i,--initial-packet-size UINT=0",
       "Custom initial packet size for MASQUE connection (default: auto with PMTU discovery)"},
      {"--insecure=false", "Disable endpoint certificate pinning and trust any certificate"},
      {"-l,--local-dns=true",
       "Resolve proxy target names locally before opening L4 CONNECT streams (required for "
       "hostname targets)"},
      {"--system-dns=false", "Resolve names via the OS (e.g. /etc/resolv.conf) instead of -d"},
      {"--on-connect TEXT",
       "Path to an executable to run after each successful L4 CONNECT stream (no args; context "
       "via RAVIK_* env vars)"},
      {"--on-disconnect TEXT",
       "Path to an executable to run after each L4 CONNECT stream closes (no args; context via "
       "RAVIK_* env vars)"},
      {"--max-window SIZE=0",
       "Let the receive windows grow with a reader that keeps up, to SIZE per stream (such as "
       "16MiB) and twice that per connection (default 0: fixed windows)"},
  };
  // --config "" keeps config log lines out of the run.
  auto r = testing::Run({RAVIK_CLI_PATH, "--config", "", "l4-http-proxy", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto got = HelpOptions(r.out);
  // The loop runs to the shorter length, so a missing or extra option is reported once here while
  // each shared line is still compared.
  EXPECT_EQ(got.size(), want.size()) << r.out;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_EQ(got[i].second, want[i].second) << got[i].first;
  }
}

// --config "" keeps config log lines out of the run.
TEST(Cli, RegisterHelpShowsItsDefaults) {
  auto r = testing::Run({RAVIK_CLI_PATH, "--config", "", "register", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string s : {"--locale TEXT=en_US", "--model TEXT=PC"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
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
