// A client of another QUIC stack (ravik-interop client, quic-go) against the testbed's tunnel
// endpoint: the endpoint must serve it byte-exactly and still refuse keys it does not know. The
// same run gives the throughput another stack's client reaches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/interop_peer.hpp"
#include "testbed/components.hpp"
#include "testbed/endpoint.hpp"

namespace ravik::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Fixture that starts the testbed tunnel endpoint in-process and runs its io_context on a separate
// thread. The external client binary is run against it by spawning a process. If InitPKI or Start
// fails, SetUp stops early and endpoint_ stays null, which TearDown checks before stopping it.
class InteropClient : public ::testing::Test {
 protected:
  void SetUp() override {
    tb_.opts.dir = dir_.path();
    ASSERT_TRUE(testbed::InitPKI(tb_));
    auto ep = testbed::TunnelEndpoint::Start(io_, tb_);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    endpoint_ = *ep;
    // The client gets the endpoint's public key through --pin, so it accepts only this endpoint.
    pinPath_ = dir_ / "endpoint.pub";
    WriteFile(pinPath_, tb_.endpointPubKeyPEM);
    // run() would return as soon as io_ had no work; the work_ guard keeps it running until
    // TearDown resets it.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Stop is posted so that it runs on the io thread that owns the endpoint. The guard is reset
    // only after that, so run() returns once the queued Stop and what it leaves behind have
    // finished, and join then completes.
    if (endpoint_) asio::post(io_, [this] { endpoint_->Stop(); });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // Runs the interop client with up to 240s to finish and returns its exit status and output. The
  // output is JSON on success.
  RunResult Client(const KeyFiles& key, size_t bytes, int tunnels) {
    return testing::Run({BuiltExecutable("ravik-interop"), "client", "--endpoint",
                         "127.0.0.1:" + std::to_string(tb_.quicPort), "--key", key.keyPath, "--pin",
                         pinPath_, "--target", echo_.target(), "--bytes", std::to_string(bytes),
                         "--tunnels", std::to_string(tunnels)},
                        {}, 240s);
  }

  TempDir dir_;
  testbed::Testbed tb_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<testbed::TunnelEndpoint> endpoint_;
  std::string pinPath_;
  TcpServer echo_{Echo};
};

TEST_F(InteropClient, TheTestbedEndpointServesAnotherStacksClientByteExactly) {
  KeyFiles device(dir_, "device");
  tb_.Enroll(device.spki);
  // 16 << 20 = 16777216 bytes on each of 4 tunnels, so bytes_down must be 4 * 16777216 = 67108864.
  const RunResult r = Client(device, 16 << 20, 4);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto res = nlohmann::json::parse(r.out);
  EXPECT_TRUE(res["echo_matches"].get<bool>());
  EXPECT_EQ(res["bytes_down"], int64_t{4} * (16 << 20));
  std::printf(
      "yardstick: quic-go client, 4 tunnels x 16 MiB echoed by the testbed endpoint: "
      "%.1f MB/s each way\n",
      res["mbps_down"].get<double>());
  // Each tunnel counts as one stream on the endpoint.
  EXPECT_EQ(endpoint_->stats().streams, 4u);
}

TEST_F(InteropClient, TheTestbedEndpointRefusesAnUnenrolledClient) {
  KeyFiles stranger(dir_, "stranger");
  const RunResult r = Client(stranger, 1024, 1);
  EXPECT_NE(r.status, 0) << r.out;
  // The refusal comes before any stream is opened, so the count stays at zero.
  EXPECT_EQ(endpoint_->stats().streams, 0u);
}

}  // namespace
}  // namespace ravik::testing
