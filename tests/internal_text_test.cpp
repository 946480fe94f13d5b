/*
 * Table-driven tests for the text helpers: Quote, EscapeControls, DecodeRune, ParseDuration with
 * FormatDuration, and SplitHostPort with JoinHostPort. Each case pairs an input with its exact
 * expected output or error message. The round trips check that formatting gives back the parsed
 * input.
 */
#include <gtest/gtest.h>

#include "internal/host_port.hpp"
#include "internal/text.hpp"
#include "internal/utf8.hpp"

namespace ravik::internal {
namespace {

TEST(Quote, EscapesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(C:\hooks\up.exe)", R"("C:\\hooks\\up.exe")"},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
      {"\xFF", R"("\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

// Text from outside shown unquoted: only control characters and bytes that are not UTF-8 change,
// with the escapes Quote uses.
TEST(EscapeControls, EscapesC0DelAndC1Only) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text: a; b", "plain text: a; b"},
      {R"(C:\hooks "up")", R"(C:\hooks "up")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {"ok\n2024/01/01 00:00:00 UTC fake", R"(ok\n2024/01/01 00:00:00 UTC fake)"},
      {std::string("a\rb\tc\0"
                   "d\x7f",
                   8),
       R"(a\rb\tc\x00d\x7f)"},
      {"\a\b\f\v", R"(\a\b\f\v)"},
      // C1 as UTF-8 (CSI, NEL, the first and the last) and as raw bytes.
      {"\xC2\x9B"
       "2J \xC2\x85 \xC2\x80\xC2\x9F",
       R"(\u009b2J \u0085 \u0080\u009f)"},
      {"\x9B"
       "2J \x85",
       R"(\x9b2J \x85)"},
      // Just past C1: printable, left alone; broken UTF-8 is escaped byte by byte.
      {"\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
      {"\xFF\xC3", R"(\xff\xc3)"},
  };
  // Failures print the input through Quote, so invisible bytes can be seen.
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControls(in), want) << Quote(in);
}

TEST(Utf8, DecodesOnlyShortestValidForms) {
  const struct {
    std::string text;
    size_t at;
    int32_t rune;
    size_t width;
  } cases[] = {
      {"a", 0, 'a', 1},
      {"x\xC3\xA9", 1, 0xE9, 2},
      {"\xE2\x80\xA8", 0, 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xC0\xAF", 0, -1, 1},          // overlong
      {"\xE0\x80\xAF", 0, -1, 1},      // overlong
      {"\xED\xA0\x80", 0, -1, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0, -1, 1},  // past U+10FFFF
      {"\xE2\x80", 0, -1, 1},          // cut short
      {"\xE2\x28\xA1", 0, -1, 1},      // not a continuation byte
      {"\x80", 0, -1, 1},
      {"\xFF", 0, -1, 1},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.text, c.at);
    EXPECT_EQ(r.value, c.rune) << ::testing::PrintToString(c.text);
    // Any invalid or overlong sequence gives -1 with width 1, so a caller moves forward one byte
    // at a time.
    EXPECT_EQ(r.width, c.width) << ::testing::PrintToString(c.text);
  }
}

TEST(Duration, ParsesAndFormatsGoForms) {
  using namespace std::chrono_literals;
  const std::pair<std::string, Duration> cases[] = {
      {"0", 0s},       {"2s", 2s},     {"500ms", 500ms}, {"1m30s", 90s},
      {"1.5h", 90min}, {"-1m", -1min}, {"300us", 300us}, {"1h0m0s", 1h},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDuration(text);
    // "1.5h" is 90 minutes, and a bare "0" is the only number accepted without a unit.
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, want) << text;
  }
  for (const char* bad : {"", "2", "s", "2x", "1.s5", "-"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  // Any other number without a unit fails with this Go-style message.
  EXPECT_EQ(ParseDuration("2").error().message(), "time: missing unit in duration \"2\"");
  const std::pair<Duration, std::string> shown[] = {
      {0s, "0s"},     {2s, "2s"},        {500ms, "500ms"}, {90s, "1m30s"},
      {1h, "1h0m0s"}, {1500us, "1.5ms"}, {-2s, "-2s"},     {1ns, "1ns"},
  };
  // The largest units are always written out, as in 1h giving "1h0m0s", and fractions are used
  // below a second, as in 1500us giving "1.5ms".
  for (const auto& [d, want] : shown) EXPECT_EQ(FormatDuration(d), want);
}

TEST(HostPort, SplitsAndJoinsLikeGo) {
  struct Ok {
    std::string in, host, port;
  } oks[] = {
      {"example.com:80", "example.com", "80"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo0]:443", "fe80::1%lo0", "443"},
      {"example.com:", "example.com", ""},
      {":80", "", "80"},
      {"[::1]:", "::1", ""},
  };
  for (const auto& c : oks) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->first, c.host) << c.in;
    EXPECT_EQ(hp->second, c.port) << c.in;
    // Joining gives the original text back, so brackets are added again for any host containing a
    // colon.
    EXPECT_EQ(JoinHostPort(hp->first, hp->second), c.in);
  }
  const std::pair<std::string, std::string> bad[] = {
      {"example.com", "missing port in address"},  {"::1:80", "too many colons in address"},
      {"[::1]", "missing port in address"},        {"[::1]80", "missing port in address"},
      {"[::1]::80", "too many colons in address"}, {"[::1", "missing ']' in address"},
      {"a[b]:80", "unexpected '[' in address"},    {"ab]:80", "unexpected ']' in address"},
  };
  for (const auto& [in, why] : bad) {
    auto hp = SplitHostPort(in);
    ASSERT_FALSE(hp) << in;
    // Every error is prefixed with "address " and the input.
    EXPECT_EQ(hp.error().message(), "address " + in + ": " + why);
  }
}

}  // namespace
}  // namespace ravik::internal
