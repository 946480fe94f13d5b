/*
 * Tests for the logger. They check FormatLogStamp under several TZ rules, how Printf splits
 * entries into stamped lines, and that concurrent writers never interleave inside a line. ScopedTZ
 * changes TZ for one block and restores it. LogOutput points the log at a temp file for each test,
 * and Lines reads that file back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "internal/logger.hpp"
#include "support/process.hpp"

namespace ravik::internal {
namespace {

// Sets TZ for the test and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ, so local time conversions use the new rule.
    tzset();
  }
  ~ScopedTZ() {
    // Puts back the previous value, or removes TZ if there was none, then rereads it.
    had_ ? setenv("TZ", old_.c_str(), 1) : unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(LogStamp, ZoneAbbreviationOrOffset) {
  const std::time_t t = 1709798701;  // 2024-03-07 08:05:01 UTC
  {
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // POSIX "CET-1" means UTC+1. March 7 is before the last Sunday of March, so standard time
    // applies: 08:05:01 plus 1 hour gives 09:05:01 CET.
    EXPECT_EQ(FormatLogStamp(t), "2024/03/07 09:05:01 CET ");
  }
  {
    ScopedTZ tz("<+0530>-5:30");
    // The numeric name <+0530> is shown as an offset. UTC+5:30 turns 08:05:01 into 13:35:01.
    EXPECT_EQ(FormatLogStamp(t), "2024/03/07 13:35:01 +0530 ");
  }
  {
    ScopedTZ tz("<-03>3");
    // UTC-3 gives 05:05:01. The numeric name "-03" comes out as "-0300".
    EXPECT_EQ(FormatLogStamp(t), "2024/03/07 05:05:01 -0300 ");
  }
}

class LogOutput : public ::testing::Test {
 protected:
  // Each test writes to a fresh, truncated file. TearDown sends output back to stderr.
  void SetUp() override { log::SetOutputFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)); }
  void TearDown() override { log::SetOutputFd(STDERR_FILENO); }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string text = testing::ReadFile(path), line;
    for (char c : text) {
      if (c == '\n') out.push_back(line), line.clear();
      else line += c;
    }
    // A final entry without a line feed fails the test.
    EXPECT_TRUE(line.empty()) << "unterminated entry: " << line;
    return out;
  }
  testing::TempDir dir;
  std::string path = dir / "log";
};

TEST_F(LogOutput, OneStampPerEntryAndOneLineFeed) {
  log::Printf("plain");
  log::Printf("ends with feed\n");
  log::Printf("two\nlines");
  log::Printf("");
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+ (.*))");
  auto lines = Lines();
  // Four entries give five lines. A trailing "\n" adds no blank line, "two\nlines" splits in two,
  // and the empty entry still yields a stamped line.
  ASSERT_EQ(lines.size(), 5u);
  const char* want[] = {"plain", "ends with feed", "two", "", ""};
  for (size_t i : {0, 1, 2, 4}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamped)) << lines[i];
    EXPECT_EQ(m[1], want[i]);
  }
  EXPECT_EQ(lines[3], "lines");  // continuation lines carry no stamp
}

TEST_F(LogOutput, ConcurrentEntriesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::Printf("thread {} entry {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines();
  // 8 threads times 200 entries gives 1600 lines.
  ASSERT_EQ(lines.size(), 1600u);
  const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+ thread \d entry \d+ x{100})");
  // Each line must match a complete entry. Output from two threads mixed within one line would
  // fail the regex.
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace ravik::internal
