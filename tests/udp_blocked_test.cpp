// A network that drops UDP: handshakes that get not a single datagram back are told once, as
// such, until a datagram comes back; the launcher's probe line gives that reason.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/quic/connection.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "internal/async_event.hpp"
#include "support/interop_peer.hpp"
#include "support/log_capture.hpp"
#include "support/tunnel_fixture.hpp"

namespace ravik::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class UdpBlocked : public TunnelFixture {
 protected:
  // n dials at once; their errors (empty for a tunnel that opened and was closed).
  std::vector<Result<void>> Dials(const std::shared_ptr<api::L4Proxy>& proxy, int n) {
    return Run([&]() -> asio::awaitable<std::vector<Result<void>>> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<Result<void>> out;
      auto done = std::make_shared<internal::AsyncEvent>(ex);
      for (int i = 0; i < n; ++i) {
        asio::co_spawn(ex, proxy->DialContext(echo_.target()),
                       [&, done](std::exception_ptr, Result<std::shared_ptr<api::l4TCPConn>> r) {
                         if (r) {
                           (void)(*r)->Close();
                           out.emplace_back();
                         } else {
                           out.emplace_back(r.error());
                         }
                         done->Notify();
                       });
      }
      while (out.size() < static_cast<size_t>(n)) co_await done->Wait();
      co_return out;
    }());
  }
  size_t Warnings(const LogCapture& log) {
    const auto entries = log.Entries();
    return std::count(entries.begin(), entries.end(), "WARNING: " + silence_);
  }

  TcpServer echo_{Echo};
  std::string silence_;
};

TEST_F(UdpBlocked, SilentHandshakesAreToldOnceUntilADatagramComesBack) {
  LogCapture log;
  api::L4ProxyConfig cfg = Config(/*throughRelay=*/true);
  cfg.ConnectRetryCount = 1;
  auto proxy = Proxy(cfg);
  silence_ = "the tunnel endpoint 127.0.0.1 did not answer over UDP port " +
             std::to_string(relay_->port()) + ": this network may block UDP";
  std::vector<std::optional<std::string>> told;
  proxy->setOnUDPSilence([&](const std::optional<std::string>& why) { told.push_back(why); });

  relay_->SetBlackhole(true);
  // Three handshakes at once, then one more: one warning for all.
  for (int n : {3, 1}) {
    for (const auto& r : Dials(proxy, n)) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(api::EndpointSilentError()));
      EXPECT_EQ(r.error().message(), "timeout: handshake did not complete in time");
    }
  }
  EXPECT_EQ(Warnings(log), 1u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], silence_);

  relay_->SetBlackhole(false);
  ASSERT_TRUE(Dials(proxy, 1)[0].has_value());
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], std::nullopt);

  // Blocked anew: told again, once.
  relay_->SetBlackhole(true);
  proxy->closeCurrentClientConn("test");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(Dials(proxy, 1)[0].has_value());
  EXPECT_EQ(Warnings(log), 2u);
  EXPECT_EQ(told.size(), 3u);
}

TEST_F(UdpBlocked, AHandshakeThatGotAnAnswerIsNotSilence) {
  LogCapture log;
  api::L4ProxyConfig cfg = Config(/*throughRelay=*/true);
  cfg.ConnectRetryCount = 1;
  // The endpoint answers, but with a key the pin does not accept.
  auto other = internal::GenerateEcKeyPair();
  ASSERT_TRUE(other.has_value());
  const uint8_t* p = other->privateDER.data();
  auto wrongPin = internal::AdoptPKey(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(other->privateDER.size())));
  auto cert = internal::GenerateCert(deviceKey_);
  ASSERT_TRUE(cert.has_value());
  cfg.TLSConfig =
      api::PrepareTlsConfig(deviceKey_, wrongPin, *cert, "masque.testbed.invalid", false);
  auto proxy = Proxy(cfg);
  int told = 0;
  proxy->setOnUDPSilence([&](const std::optional<std::string>&) { ++told; });
  const auto r = Dials(proxy, 1)[0];
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(api::EndpointSilentError())) << r.error().message();
  EXPECT_EQ(told, 0);
  for (const auto& e : log.Entries()) EXPECT_EQ(e.find("WARNING"), std::string::npos) << e;
}

#if defined(RAVIK_LOCAL_PATH) && defined(RAVIK_TESTBED_PATH)
// ravik-local on the testbed's fixed ports, with a relay that drops every datagram where the
// endpoint should be (suite name: holds the fixed ports' lock).
TEST(UdpBlockedFixedPorts, TheProbeLineSaysTheEndpointDidNotAnswerOverUDP) {
  std::filesystem::create_directories(RAVIK_TESTBED_DIR);
  Child tb({RAVIK_TESTBED_PATH, "--dir", RAVIK_TESTBED_DIR, "--api-port", "28443", "--quic-port",
            "0", "--trace-port", "28445", "--relay", "--relay-port", "28444", "--relay-loss", "1"});
  ASSERT_TRUE(tb.WaitFor("testbed ready", 1, 60s)) << tb.Err();
  TempDir dir;
  Child run({RAVIK_LOCAL_PATH}, {.cwd = dir.path().string()});
  const std::string why =
      "the tunnel endpoint 127.0.0.1 did not answer over UDP port 28444: this network may block "
      "UDP";
  const std::string line = "检查链接状态... (" + why + ")\n";
  // Two probes in a row give the reason; the log tells it once.
  EXPECT_TRUE(run.WaitFor(line + line, 1, 90s)) << run.Out() << run.Err();
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(30s), 0);
  const std::string err = run.Err();
  size_t warnings = 0;
  for (size_t at = err.find("WARNING: " + why); at != std::string::npos;
       at = err.find("WARNING: " + why, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << err;
  tb.Signal(SIGINT);
  tb.Wait(30s);
}
#endif

}  // namespace
}  // namespace ravik::testing
