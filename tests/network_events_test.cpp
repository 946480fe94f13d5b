// Sleep and network changes: a burst of events reaches its handler once; each kind of event
// closes the stream proxy's connection, open tunnels end and the next one handshakes afresh;
// real netlink address events in a network namespace of their own.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/streamproxy/l4_http3_client.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "platform/network_events.hpp"
#include "support/interop_peer.hpp"
#include "support/log_capture.hpp"
#include "support/tunnel_fixture.hpp"

namespace ravik::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::NetworkEvent;
using platform::NetworkWatcher;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Long enough for any burst to have reached the handler.
constexpr auto kBurstOver = NetworkWatcher::kMaxDelay + 500ms;

TEST(NetworkWatcher, ABurstReachesTheHandlerOnceWithItsFirstEvent) {
  asio::io_context io;
  std::vector<NetworkEvent> seen;
  NetworkWatcher w(io.get_executor(), [&](NetworkEvent e) { seen.push_back(e); });
  // From another thread, as the system's callbacks come.
  std::thread system([&] {
    w.Notify(NetworkEvent::InterfaceChanged);
    for (int i = 0; i < 20; ++i) w.Notify(NetworkEvent::AddressChanged);
  });
  system.join();
  io.run_for(kBurstOver);
  EXPECT_EQ(seen, std::vector{NetworkEvent::InterfaceChanged});

  w.Notify(NetworkEvent::Resumed);
  io.restart();
  io.run_for(kBurstOver);
  EXPECT_EQ(seen, (std::vector{NetworkEvent::InterfaceChanged, NetworkEvent::Resumed}));
}

class NetworkEvents : public TunnelFixture {
 protected:
  TcpServer echo_{Echo};
};

// Sends text through the tunnel and reads it back.
asio::awaitable<std::string> EchoThrough(api::l4TCPConn& c, const std::string& text) {
  co_await asio::async_write(c, asio::buffer(text), nothrow);
  std::string back(text.size(), '\0');
  auto [ec, n] = co_await asio::async_read(c, asio::buffer(back), nothrow);
  back.resize(n);
  co_return back;
}

TEST_F(NetworkEvents, EachEventClosesTheConnectionOnceAndTheNextTunnelHandshakesAfresh) {
  LogCapture log;
  auto proxy = Proxy(Config(/*throughRelay=*/false));
  // What the l4-http-proxy command runs: the system's events, and Notify in their place here.
  auto watcher = api::CloseOnNetworkChanges(proxy);
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  const NetworkEvent kinds[] = {NetworkEvent::Resumed, NetworkEvent::AddressChanged,
                                NetworkEvent::InterfaceChanged};
  for (NetworkEvent kind : kinds) {
    SCOPED_TRACE(std::string(platform::Describe(kind)));
    Run([&]() -> asio::awaitable<int> {
      auto open = co_await proxy->DialContext(echo_.target());
      EXPECT_TRUE(open.has_value()) << open.error().message();
      if (!open) co_return 0;
      EXPECT_EQ(co_await EchoThrough(**open, "before"), "before");
      const auto first = proxy->currentClient();
      const auto handshakes = endpoint_->stats().connections;

      // A burst: the first event and the address changes that come with it.
      (*watcher)->Notify(kind);
      for (int i = 0; i < 5; ++i) (*watcher)->Notify(NetworkEvent::AddressChanged);
      // The open tunnel ends instead of hanging on a dead path.
      std::array<char, 16> buf;
      auto [ec, n] = co_await (*open)->async_read_some(asio::buffer(buf), nothrow);
      EXPECT_TRUE(ec) << "read " << n << " bytes";
      EXPECT_EQ(proxy->currentClient(), nullptr);

      auto next = co_await proxy->DialContext(echo_.target());
      EXPECT_TRUE(next.has_value()) << next.error().message();
      if (!next) co_return 0;
      EXPECT_EQ(co_await EchoThrough(**next, "after"), "after");
      EXPECT_NE(proxy->currentClient(), first);
      EXPECT_EQ(endpoint_->stats().connections, handshakes + 1);
      // The rest of the burst closes nothing more.
      asio::steady_timer settle(co_await asio::this_coro::executor, kBurstOver);
      co_await settle.async_wait(nothrow);
      EXPECT_EQ(co_await EchoThrough(**next, "still"), "still");
      (void)(*open)->Close();
      (void)(*next)->Close();
      co_return 0;
    }());
  }
  std::vector<std::string> closes;
  for (const auto& e : log.Entries()) {
    if (e.find("closing the tunnel connection") != std::string::npos) closes.push_back(e);
  }
  EXPECT_EQ(closes, (std::vector<std::string>{
                        "l4 proxy: the system resumed from sleep: closing the tunnel connection",
                        "l4 proxy: a network address changed: closing the tunnel connection",
                        "l4 proxy: a network interface changed: closing the tunnel connection"}));
}

// Runs in a network namespace of its own (root only): bringing its loopback up adds
// 127.0.0.1 and ::1, `ip addr replace` repeats a known address, and an added and a removed
// address are changes.
TEST(NetworkEventsNetlink, AddressesThatComeOrGoAreEventsAndRepeatsAreNot) {
  std::string skip;
  std::vector<size_t> counts;
  std::thread inside([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no network namespace of our own: ") + std::strerror(errno);
      return;
    }
    asio::io_context io;
    size_t events = 0;
    auto w = platform::WatchNetworkChanges(io.get_executor(), [&](NetworkEvent e) {
      EXPECT_EQ(e, NetworkEvent::AddressChanged);
      ++events;
    });
    ASSERT_TRUE(w.has_value()) << w.error().message();
    // Processes started from this thread share its namespace.
    for (const char* step : {"ip link set lo up", "ip addr replace 127.0.0.1/8 dev lo",
                             "ip addr add 10.1.2.3/32 dev lo", "ip addr del 10.1.2.3/32 dev lo"}) {
      EXPECT_EQ(std::system(step), 0) << step;
      io.restart();
      io.run_for(kBurstOver);
      counts.push_back(events);
    }
  });
  inside.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(counts, (std::vector<size_t>{1, 1, 2, 3}));
}

}  // namespace
}  // namespace ravik::testing
