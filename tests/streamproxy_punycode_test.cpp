// The CONNECT authority's ASCII form: non-ASCII host labels become RFC 3492 punycode, everything
// else is left as it was.
#include <gtest/gtest.h>

#include "api/streamproxy/punycode.hpp"

namespace ravik::api {
namespace {

TEST(L4AsciiAuthority, EncodesOnlyNonASCIILabels) {
  struct Case {
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"example.com:443", "example.com:443"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"bücher.example:443", "xn--bcher-kva.example:443"},
      {"www.ü.example:8080", "www.xn--tda.example:8080"},
      {"münchen.de", "xn--mnchen-3ya.de"},  // no port: the whole text is the host
      {"例え.テスト:443", "xn--r8jz45g.xn--zckzah:443"},
      {"правительство.рф:443", "xn--80aealotwbjpid2k.xn--p1ai:443"},
      // RFC 3492 sample (L): ASCII letters keep their case.
      {"3年B組金八先生.jp:443", "xn--3B-ww4c5e180e575a65lsy2b.jp:443"},
      {"Bücher.example:443", "xn--Bcher-kva.example:443"},
      // Four-byte UTF-8 and symbols are encoded as they are, without IDNA mapping.
      {"𝄞.example:443", "xn--md1h.example:443"},
      {"straße.de:443", "xn--strae-oqa.de:443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asciiAuthority(c.target), c.want) << c.target;
  }
}

}  // namespace
}  // namespace ravik::api
