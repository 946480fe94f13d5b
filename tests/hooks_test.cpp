// Connection hooks run as real child processes: environment, output relay, exit status and
// start failures, as the log shows them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "api/hooks/hook_runner.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace ravik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;

class HooksTest : public ::testing::Test {
 protected:
  // An executable shell script in the test's folder.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    testing::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  static api::HookEnv Event(const std::string& event,
                            const std::string& target = "192.0.2.10:443") {
    return {{"RAVIK_MODE", "l4-http-proxy"},
            {"RAVIK_IPV4", "172.16.0.2"},
            {"RAVIK_IPV6", ""},
            {"RAVIK_EVENT", event},
            {"RAVIK_TARGET", target}};
  }
  // Runs the loop until every hook has been reaped: RunHook leaves no other work behind.
  void RunAll() {
    io.run();
    io.restart();
  }

  TempDir dir;
  boost::asio::io_context io;
  LogCapture logs;
};

TEST_F(HooksTest, RelaysEachLineWithItsStreamAndLogsNothingOnSuccess) {
  const auto hook =
      Script("up.sh", "echo up\nprintf 'second\\r\\n'\necho oops >&2\nprintf 'last'\n");
  api::RunHook(io.get_executor(), hook, Event("connect"));
  RunAll();
  auto entries = logs.Entries();
  // The two streams interleave freely; each keeps its own order.
  std::vector<std::string> out, err;
  for (const auto& e : entries) (e.rfind("hook[connect] stdout", 0) == 0 ? out : err).push_back(e);
  EXPECT_THAT(out, ElementsAre("hook[connect] stdout: up", "hook[connect] stdout: second",
                               "hook[connect] stdout: last"));
  EXPECT_THAT(err, ElementsAre("hook[connect] stderr: oops"));
}

TEST_F(HooksTest, ChildSeesMergedEnvironmentWhereHookVariablesWin) {
  ::setenv("RAVIK_EVENT", "stale", 1);
  ::setenv("RAVIK_TARGET", "stale", 1);
  ::setenv("HOOK_TEST_INHERITED", "kept", 1);
  const auto hook = Script("env.sh", "env | grep -E '^(RAVIK_|HOOK_TEST_)' | sort\n");
  api::RunHook(io.get_executor(), hook, Event("disconnect", "[2001:db8::1]:443"));
  RunAll();
  ::unsetenv("RAVIK_EVENT");
  ::unsetenv("RAVIK_TARGET");
  ::unsetenv("HOOK_TEST_INHERITED");
  EXPECT_THAT(logs.Entries(),
              ElementsAre("hook[disconnect] stdout: HOOK_TEST_INHERITED=kept",
                          "hook[disconnect] stdout: RAVIK_EVENT=disconnect",
                          "hook[disconnect] stdout: RAVIK_IPV4=172.16.0.2",
                          "hook[disconnect] stdout: RAVIK_IPV6=",
                          "hook[disconnect] stdout: RAVIK_MODE=l4-http-proxy",
                          "hook[disconnect] stdout: RAVIK_TARGET=[2001:db8::1]:443"));
}

TEST_F(HooksTest, NonZeroExitIsLoggedAfterTheOutput) {
  const auto hook = Script("fail.sh", "echo a\necho b\nexit 3\n");
  api::RunHook(io.get_executor(), hook, Event("connect"));
  RunAll();
  EXPECT_THAT(logs.Entries(),
              ElementsAre("hook[connect] stdout: a", "hook[connect] stdout: b",
                          "hook[connect]: \"" + hook + "\" exited with error: exit status 3"));
}

TEST_F(HooksTest, KilledHookNamesTheSignal) {
  const auto hook = Script("killed.sh", "kill -9 $$\n");
  api::RunHook(io.get_executor(), hook, Event("connect"));
  RunAll();
  EXPECT_THAT(logs.Entries(),
              ElementsAre("hook[connect]: \"" + hook + "\" exited with error: signal: killed"));
}

TEST_F(HooksTest, StartFailuresAreLoggedWithThePathQuoted) {
  const std::string missing = dir / "no\"such.sh";
  const auto notExec = dir / "plain.txt";
  testing::WriteFile(notExec, "echo never\n");
  api::RunHook(io.get_executor(), missing, Event("connect"));
  api::RunHook(io.get_executor(), notExec, Event("disconnect"));
  api::RunHook(io.get_executor(), "ravik-no-such-hook-program", {});  // searched in PATH
  RunAll();
  auto entries = logs.Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_THAT(
      entries,
      ElementsAre("hook[connect]: failed to start \"" + dir.path().string() +
                      "/no\\\"such.sh\": No such file or directory",
                  "hook[disconnect]: failed to start \"" + notExec + "\": Permission denied",
                  "hook[hook]: failed to start \"ravik-no-such-hook-program\": No such "
                  "file or directory"));
}

TEST_F(HooksTest, EmptyPathRunsNothing) {
  api::RunHook(io.get_executor(), "", Event("connect"));
  EXPECT_EQ(io.run(), 0u);
  EXPECT_TRUE(logs.Entries().empty());
}

TEST_F(HooksTest, OverlongLineStopsThatStreamButTheHookStillEnds) {
  // 2 MiB on one line, then more output; stderr is unaffected and the exit status still shows.
  const auto hook = Script("long.sh",
                           "head -c 2097152 /dev/zero | tr '\\0' x\necho\necho after\n"
                           "echo err >&2\nexit 5\n");
  api::RunHook(io.get_executor(), hook, Event("connect"));
  RunAll();
  EXPECT_THAT(logs.Entries(),
              ElementsAre("hook[connect] stderr: err",
                          "hook[connect]: \"" + hook + "\" exited with error: exit status 5"));
}

TEST_F(HooksTest, LineOfExactlyTheLimitIsLogged) {
  // 1 MiB including the line feed is the longest line that is still relayed.
  const auto hook = Script("limit.sh", "head -c 1048575 /dev/zero | tr '\\0' y\necho\necho next\n");
  api::RunHook(io.get_executor(), hook, Event("connect"));
  RunAll();
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "hook[connect] stdout: " + std::string(1048575, 'y'));
  EXPECT_EQ(entries[1], "hook[connect] stdout: next");
}

TEST_F(HooksTest, OverlappingConnectAndDisconnectBothCompleteWithoutZombies) {
  const auto hook = Script("slow.sh", "sleep 0.3\necho \"$RAVIK_EVENT $RAVIK_TARGET\"\n");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    const std::string target = "192.0.2." + std::to_string(i) + ":80";
    api::RunHook(io.get_executor(), hook, Event("connect", target));
    api::RunHook(io.get_executor(), hook, Event("disconnect", target));
  }
  RunAll();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("8 overlapping hooks of 300 ms each took %lld ms\n",
              static_cast<long long>(ms.count()));
  auto entries = logs.Entries();
  std::sort(entries.begin(), entries.end());
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0], "hook[connect] stdout: connect 192.0.2.0:80");
  EXPECT_EQ(entries[7], "hook[disconnect] stdout: disconnect 192.0.2.3:80");
  // Every child was reaped: none is left for anyone to wait for.
  EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

// A hook that leaves a program running in the background with its output pipes: the hook is
// reaped when it exits and its run ends a short grace time later, not when the program does.
TEST_F(HooksTest, BackgroundProgramHoldingThePipesDoesNotKeepTheRunAlive) {
  const std::string pidFile = dir / "background.pid";
  const auto hook =
      Script("bg.sh", "echo started\nsleep 60 &\necho $! > '" + pidFile + "'\nexit 3\n");
  api::RunHook(io.get_executor(), hook, Event("connect"));
  // Bounded well below the background program's 60 s; without the grace the run lasts that long.
  io.run_for(std::chrono::seconds(30));
  const bool finished = io.stopped();
  const std::string pid = testing::ReadFile(pidFile);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  io.restart();
  io.run();  // whatever was left, now that the pipes are closed
  EXPECT_TRUE(finished);
  EXPECT_THAT(logs.Entries(),
              ElementsAre("hook[connect] stdout: started",
                          "hook[connect]: \"" + hook + "\" exited with error: exit status 3"));
}

// A hook's output reaches the console unquoted: its control characters are escaped, so it can
// neither drive the terminal nor start a log entry of its own.
TEST_F(HooksTest, ControlCharactersInOutputAreEscaped) {
  const struct {
    std::string printf, want;
  } cases[] = {
      {R"(\033[2J\033[Hcleared)", R"(\x1b[2J\x1b[Hcleared)"},
      {R"(mid\rline)", R"(mid\rline)"},
      {R"(tab\tbell\a nul\000 del\177)", R"(tab\tbell\a nul\x00 del\x7f)"},
      {R"(csi \302\233 nel \302\205)", R"(csi \u009b nel \u0085)"},
      {R"(raw \233 \205)", R"(raw \x9b \x85)"},
      {R"(caf\303\251 \342\202\254)", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  std::string body;
  for (const auto& c : cases) body += "printf '" + c.printf + "\\n'\n";
  api::RunHook(io.get_executor(), Script("noisy.sh", body), Event("connect"));
  RunAll();
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back("hook[connect] stdout: " + c.want);
  EXPECT_EQ(logs.Entries(), want);
}

// Each run holds descriptors until it ends, so only kMaxHookRunsInFlight run at once; the others
// wait and start in the order of their events as places free up, and none is dropped.
TEST_F(HooksTest, RunsBeyondTheBoundWaitAndStartInOrder) {
  const std::string running = dir / "running", go = dir / "go";
  std::filesystem::create_directories(running);
  std::filesystem::create_directories(go);
  // Holds its place until the test lets it go.
  const auto holder = Script("hold.sh", fmt::format(R"(touch '{0}'/$RAVIK_TARGET
while [ ! -e '{1}'/$RAVIK_TARGET ] && [ ! -e '{1}'/all ]; do sleep 0.1; done
rm '{0}'/$RAVIK_TARGET
)",
                                                    running, go));
  // Prints how many runs are in flight as it runs, itself included.
  const auto quick = Script("quick.sh", fmt::format(R"(touch '{0}'/$RAVIK_TARGET
echo $RAVIK_TARGET $(ls '{0}' | wc -l)
rm '{0}'/$RAVIK_TARGET
)",
                                                    running));
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto submit = [&](const std::string& path, const std::string& target) {
    boost::asio::post(
        io, [&, path, target] { api::RunHook(io.get_executor(), path, Event("connect", target)); });
  };
  auto count = [](const std::string& folder) {
    auto it = std::filesystem::directory_iterator(folder);
    return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
  };
  const size_t bound = api::kMaxHookRunsInFlight;
  for (size_t i = 0; i < bound; ++i) submit(holder, "h" + std::to_string(i));
  const bool held =
      testing::Eventually([&] { return count(running) == bound; }, std::chrono::seconds(60));
  // Every place is taken: these wait, then run one after another in the one place set free.
  for (int i = 1; i <= 5; ++i) submit(quick, "q" + std::to_string(i));
  if (held) testing::WriteFile(go + "/h0", "");
  const bool quickDone =
      testing::Eventually([&] { return logs.Entries().size() == 5; }, std::chrono::seconds(60));
  testing::WriteFile(go + "/all", "");
  guard.reset();
  loop.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(quickDone) << ::testing::PrintToString(logs.Entries());
  const std::string inFlight = std::to_string(bound);
  EXPECT_THAT(
      logs.Entries(),
      ElementsAre("hook[connect] stdout: q1 " + inFlight, "hook[connect] stdout: q2 " + inFlight,
                  "hook[connect] stdout: q3 " + inFlight, "hook[connect] stdout: q4 " + inFlight,
                  "hook[connect] stdout: q5 " + inFlight));
  EXPECT_EQ(count(running), 0u);
  EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST(MergeEnvTest, AppendsExtraSortedByNameAndKeepsBase) {
  const std::vector<std::string> base{"PATH=/bin", "RAVIK_EVENT=stale", "HOME=/root"};
  EXPECT_EQ(api::mergeEnv(base, {}), base);
  EXPECT_THAT(api::mergeEnv(base, {{"RAVIK_TARGET", "a:1"}, {"RAVIK_EVENT", "connect"}, {"B", ""}}),
              ElementsAre("PATH=/bin", "RAVIK_EVENT=stale", "HOME=/root",
                          "B=", "RAVIK_EVENT=connect", "RAVIK_TARGET=a:1"));
}

}  // namespace
}  // namespace ravik
