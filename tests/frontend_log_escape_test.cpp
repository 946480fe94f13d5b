// Client targets in the proxy's log: a request line or Host field may carry 8-bit bytes, and
// those in the C1 range (raw, or as UTF-8) drive a terminal as escape sequences do. The log
// shows them escaped.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontend/listener.hpp"
#include "internal/text.hpp"
#include "support/http_fixtures.hpp"
#include "support/log_capture.hpp"

namespace ravik {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(LogEscape, TargetsWithControlCharactersAreEscapedInTheLog) {
  testing::LogCapture logs;
  testing::IoThread iot;
  auto dialer = std::make_shared<testing::TcpDialer>();
  dialer->ex = iot.io.get_executor();
  // With fail set, every dial is refused, which yields both the 503 and the "dial refused by test"
  // text in each expected entry.
  dialer->fail = true;
  auto h = std::make_shared<frontend::L4HTTPProxyHandler<testing::TcpDialer>>();
  h->proxy = dialer;
  // Port "0" lets the system pick a free port, which is read back from the first acceptor.
  auto accs = frontend::listenHTTPProxy(iot.io.get_executor(), "127.0.0.1", "0");
  ASSERT_TRUE(accs);
  const uint16_t port = (*accs)[0].local_endpoint().port();
  asio::co_spawn(iot.io, frontend::serveL4HTTPProxy<testing::TcpDialer>((*accs)[0], h),
                 asio::detached);

  const struct {
    std::string request, entry;
  } cases[] = {
      {"GET /\xC2\x9B"
       "2J HTTP/1.1\r\nHost: example.com\r\n\r\n",
       R"(l4 http proxy: request to http://example.com/\u009b2J failed: dial refused by test)"},
      {"GET /a\x9B"
       "2J HTTP/1.1\r\nHost: example.com\r\n\r\n",
       R"(l4 http proxy: request to http://example.com/a\x9b2J failed: dial refused by test)"},
      {"GET / HTTP/1.1\r\nHost: ex\x85"
       "ample.com\r\n\r\n",
       R"(l4 http proxy: request to http://ex\x85ample.com/ failed: dial refused by test)"},
      {"CONNECT ex\xC2\x85"
       "ample.com:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       R"(l4 http proxy: connect ex\u0085ample.com:443 failed: dial refused by test)"},
      {"CONNECT \xC2\x9F:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       R"(l4 http proxy: connect \u009f:443 failed: dial refused by test)"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    testing::Client client(port);
    client.Send(c.request);
    // rfind at position 0 checks only that the reply starts with the 503 status line; the quoted
    // request names the failing case.
    EXPECT_EQ(client.ReadResponse().rfind("HTTP/1.1 503 ", 0), 0u) << internal::Quote(c.request);
    want.push_back(c.entry);
  }
  // The acceptors are closed on the loop's own thread before the captured log is compared, in the
  // order the cases ran.
  iot.Call([&] {
    for (auto& a : *accs) a.close();
    return 0;
  });
  EXPECT_EQ(logs.Entries(), want);
}

}  // namespace
}  // namespace ravik
