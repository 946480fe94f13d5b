// The real proxy over a bad network: an impairing UDP relay between `ravik-cli l4-http-proxy` and
// the endpoint (quic-go, or the testbed's own). Transfers must stay byte-exact under loss, delay,
// jitter, reordering and duplication; a tunnel must outlive idleness and a black-hole; the proxy
// must get over an endpoint that dies, resets or goes away under load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include "support/eventually.hpp"
#include "support/interop_peer.hpp"
#include "testbed/components.hpp"
#include "testbed/endpoint.hpp"
#include "testbed/udp_relay.hpp"

namespace ravik::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testbed::UdpRelay;
using Clock = std::chrono::steady_clock;

constexpr const char* kResetKey =
    "5d1c0e7a3f9b2468ace013579bdf2468ace013579bdf02468ace13579bdf0246";

// The proxy talks to the quic-go endpoint through the relay.
class NetFault : public ::testing::Test {
 protected:
  void Start(bool throughRelay = true) {
    ep_ = std::make_unique<InteropEndpoint>(InteropEndpoint::Options{
        .keyPath = endpointKey_.keyPath, .enrolledPath = device_.pubPath, .resetKey = kResetKey});
    relay_ = UdpRelay::Start({asio::ip::make_address("127.0.0.1"), ep_->quicPort});
    proxy_ =
        std::make_unique<ProxyProcess>(dir_, files_, throughRelay ? relay_->port() : ep_->quicPort);
  }
  int Handshakes() { return ep_->Records()["handshakes"].get<int>(); }

  TempDir dir_;
  KeyFiles device_{dir_, "device"};
  KeyFiles endpointKey_{dir_, "endpoint"};
  ProxyFiles files_{dir_, device_, endpointKey_.pubPEM};
  TcpServer echo_{Echo};
  std::unique_ptr<InteropEndpoint> ep_;
  std::unique_ptr<UdpRelay> relay_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(NetFault, TransfersStayExactUnderLossDelayJitterReorderingAndDuplication) {
  Start();
  struct Case {
    const char* name;
    UdpRelay::Impairment imp;
    size_t size;
  };
  const Case cases[] = {
      {"clean path, 5 MB", {}, 5'000'000},
      {"5% loss, 20 ms each way, 5 ms jitter, 2% reordered",
       {.loss = 0.05, .delay = 20ms, .jitter = 5ms, .reorder = 0.02},
       5'000'000},
      {"clean path, 50 MB", {}, 50'000'000},
      {"1% loss, 1% duplicated", {.loss = 0.01, .duplicate = 0.01}, 50'000'000},
  };
  uint64_t seed = 1;
  for (const Case& c : cases) {
    relay_->SetBoth(c.imp);
    Tunnel t(proxy_->port, echo_.target());
    ASSERT_TRUE(t.established()) << c.name << ": " << t.reply() << proxy_->child().Err();
    const Transfer tr = EchoTransfer(t, c.size, seed++);
    EXPECT_TRUE(tr.exact) << c.name << ": " << tr.error << " up " << tr.up << " down " << tr.down;
    std::printf("throughput: %-55s %7.2f MB/s each way (%.1f s)\n", c.name, tr.MBps(), tr.seconds);
  }
  const auto st = relay_->stats();
  EXPECT_GT(st.dropped[UdpRelay::kUp] + st.dropped[UdpRelay::kDown], 0u);
  EXPECT_GT(st.duplicated[UdpRelay::kUp] + st.duplicated[UdpRelay::kDown], 0u);
}

TEST_F(NetFault, TheFirstTunnelOpensWhenTheFirstFlightsAreLost) {
  Start();
  relay_->Set(UdpRelay::kUp, {.dropFirst = 1});
  relay_->Set(UdpRelay::kDown, {.dropFirst = 2});
  Tunnel t(proxy_->port, echo_.target());
  ASSERT_TRUE(t.established()) << t.reply() << proxy_->child().Err();
  EXPECT_EQ(t.Echo("after the loss"), "after the loss");
  const auto st = relay_->stats();
  EXPECT_EQ(st.dropped[UdpRelay::kUp], 1u);
  EXPECT_EQ(st.dropped[UdpRelay::kDown], 2u);
}

TEST_F(NetFault, AnIdleTunnelOutlivesTheIdleTimeoutOnKeepAlivePings) {
  Start();
  Tunnel t(proxy_->port, echo_.target());
  ASSERT_TRUE(t.established()) << t.reply();
  ASSERT_EQ(t.Echo("before"), "before");
  std::this_thread::sleep_for(500ms);  // let the last acknowledgements pass
  relay_->ClearSeen();
  const auto idleFrom = Clock::now();
  std::this_thread::sleep_for(36s);  // beyond the 30 s idle time-out
  const auto pings = relay_->SeenIn(UdpRelay::kUp);
  EXPECT_EQ(t.Echo("after"), "after");
  EXPECT_EQ(Handshakes(), 1);

  // While idle, the client sends only its keep-alive PINGs (and their rare retransmissions).
  std::vector<double> at;
  for (const auto& d : pings) {
    const double s = std::chrono::duration<double>(d.at - idleFrom).count();
    if (at.empty() || s - at.back() > 1.0) at.push_back(s);
  }
  std::string shown;
  for (double s : at) shown += std::to_string(s).substr(0, 5) + " s  ";
  std::printf("keep-alive: client datagrams while idle at %s\n", shown.c_str());
  ASSERT_GE(at.size(), 2u) << shown;
  // The period is 15 s: half the negotiated idle time-out, shorter than the 30 s option.
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GT(at[i] - at[i - 1], 10.0) << shown;
    EXPECT_LT(at[i] - at[i - 1], 20.0) << shown;
  }
}

TEST_F(NetFault, ATransferSurvivesATenSecondBlackHole) {
  Start();
  Tunnel t(proxy_->port, echo_.target());
  ASSERT_TRUE(t.established()) << t.reply();
  auto transfer =
      std::async(std::launch::async, [&] { return EchoTransfer(t, 30'000'000, 11, 90s); });
  const auto base = relay_->stats().forwarded[UdpRelay::kUp];
  ASSERT_TRUE(
      Eventually([&] { return relay_->stats().forwarded[UdpRelay::kUp] >= base + 500; }, 60s, 5ms));
  relay_->SetBlackhole(true);
  std::this_thread::sleep_for(10s);
  relay_->SetBlackhole(false);
  const Transfer tr = transfer.get();
  std::printf("black-hole: transfer %s after 10 s without a path (%.1f s in all)\n",
              tr.exact ? "completed exactly" : ("ended: " + tr.error).c_str(), tr.seconds);

  Tunnel next(proxy_->port, echo_.target());
  ASSERT_TRUE(next.established()) << next.reply() << proxy_->child().Err();
  EXPECT_EQ(next.Echo("healed"), "healed");
  EXPECT_FALSE(tr.stalled);
  // A connection that outlived the black-hole finishes the transfer; one that did not is replaced.
  if (tr.exact) {
    EXPECT_EQ(Handshakes(), 1);
  } else {
    EXPECT_EQ(Handshakes(), 2);
  }
}

// An endpoint that restarts answers the old connection with stateless resets: every open tunnel
// ends with its stream (not after the half-closed limit), and the next one handshakes afresh.
TEST_F(NetFault, AnEndpointRestartEndsOpenTunnelsCleanlyAndTheNextOneWorks) {
  Start(/*throughRelay=*/false);
  {
    Tunnel warm(proxy_->port, echo_.target());
    ASSERT_TRUE(warm.established()) << warm.reply();
    ASSERT_EQ(warm.Echo("warm"), "warm");
  }
  ASSERT_TRUE(Eventually([&] { return echo_.open() == 0; }, 30s, 100ms));
  std::this_thread::sleep_for(500ms);
  const int idleFds = proxy_->Descriptors();

  constexpr int kTunnels = 300;
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(std::make_unique<Tunnel>(proxy_->port, echo_.target()));
    ASSERT_TRUE(tunnels.back()->established()) << i << ": " << tunnels.back()->reply();
  }
  for (auto& t : tunnels) ASSERT_EQ(t->Echo("x"), "x");

  const uint16_t port = ep_->quicPort;
  ep_->Kill();
  ep_ = std::make_unique<InteropEndpoint>(InteropEndpoint::Options{.keyPath = endpointKey_.keyPath,
                                                                   .enrolledPath = device_.pubPath,
                                                                   .port = port,
                                                                   .resetKey = kResetKey});
  // Traffic on the dead connection draws stateless resets from the new process.
  for (auto& t : tunnels) {
    boost::system::error_code ec;
    asio::write(t->socket(), asio::buffer("y", 1), ec);
  }
  int ended = 0;
  for (auto& t : tunnels) ended += t->AwaitEnd(60s) ? 1 : 0;
  EXPECT_EQ(ended, kTunnels);

  Tunnel fresh(proxy_->port, echo_.target());
  ASSERT_TRUE(fresh.established()) << fresh.reply() << proxy_->child().Err();
  EXPECT_EQ(fresh.Echo("fresh"), "fresh");
  tunnels.clear();
  fresh.socket().close();
  const auto closedAt = Clock::now();
  // At most: a descriptor that was still closing when the idle count was taken may be gone now.
  const bool settled = Eventually([&] { return proxy_->Descriptors() <= idleFds; }, 30s, 100ms);
  if (!settled) {
    Eventually([&] { return proxy_->Descriptors() <= idleFds; }, 60s, 100ms);
    std::printf("restart: descriptors back to %d after %.0f s (now %d)\n", idleFds,
                std::chrono::duration<double>(Clock::now() - closedAt).count(),
                proxy_->Descriptors());
  }
  EXPECT_TRUE(settled) << "idle " << idleFds;
}

// The testbed's endpoint on a loop thread of its own; stopped on that loop, destroyed after it.
struct EndpointThread {
  void Run(std::shared_ptr<testbed::TunnelEndpoint> e) {
    ep = std::move(e);
    thread = std::thread([this] { io.run(); });
  }
  ~EndpointThread() {
    if (ep) asio::post(io, [e = ep] { e->Stop(); });
    work.reset();
    if (thread.joinable()) thread.join();
    ep.reset();
  }
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<testbed::TunnelEndpoint> ep;
};

TEST(NetFaultTestbed, GoawayAndStatelessResetUnderAHundredTransfersLeaveNoTunnelStuck) {
  TempDir dir;
  testbed::Testbed tb;
  tb.opts.dir = dir.path();
  tb.opts.maxStreams = 400;
  ASSERT_TRUE(testbed::InitPKI(tb));
  EndpointThread bed;
  auto ep = testbed::TunnelEndpoint::Start(bed.io, tb);
  ASSERT_TRUE(ep.has_value()) << ep.error().message();
  bed.Run(*ep);
  KeyFiles device(dir, "device");
  tb.Enroll(device.spki);
  ProxyFiles files(dir, device, tb.endpointPubKeyPEM);
  ProxyProcess proxy(dir, files, tb.quicPort);
  TcpServer echo{Echo};

  constexpr int kTunnels = 100;
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(std::make_unique<Tunnel>(proxy.port, echo.target()));
    ASSERT_TRUE(tunnels.back()->established()) << i << ": " << tunnels.back()->reply();
  }
  std::vector<std::future<Transfer>> results;
  for (int i = 0; i < kTunnels; ++i) {
    results.push_back(std::async(
        std::launch::async, [&, i] { return EchoTransfer(*tunnels[i], 4'000'000, 100 + i, 60s); }));
  }
  ASSERT_TRUE(Eventually([&] { return bed.ep->stats().bytesUp > 20'000'000; }, 120s, 100ms));
  bed.ep->SendGoaway();
  Tunnel afterGoaway(proxy.port, echo.target());
  EXPECT_TRUE(afterGoaway.established()) << afterGoaway.reply();
  bed.ep->StatelessResetAll();

  int exact = 0, stalled = 0;
  for (auto& f : results) {
    const Transfer tr = f.get();
    exact += tr.exact;
    stalled += tr.stalled;
  }
  std::printf("goaway and reset: %d of %d transfers completed, the rest ended\n", exact, kTunnels);
  EXPECT_EQ(stalled, 0);
  Tunnel next(proxy.port, echo.target());
  ASSERT_TRUE(next.established()) << next.reply() << proxy.child().Err();
  EXPECT_EQ(next.Echo("still here"), "still here");
}

}  // namespace
}  // namespace ravik::testing
