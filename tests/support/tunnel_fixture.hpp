// An in-process stream proxy against the testbed's tunnel endpoint on its own thread, optionally
// through the impairing relay; coroutines run on the test's own io_context.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "api/quic/tls_config.hpp"
#include "api/streamproxy/l4_proxy.hpp"
#include "internal/client_cert.hpp"
#include "internal/keys.hpp"
#include "support/process.hpp"
#include "testbed/components.hpp"
#include "testbed/endpoint.hpp"
#include "testbed/udp_relay.hpp"

namespace ravik::testing {

class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tb_.opts.dir = dir_.path();
    ASSERT_TRUE(testbed::InitPKI(tb_).has_value());
    auto kp = internal::GenerateEcKeyPair();
    ASSERT_TRUE(kp.has_value());
    // d2i_AutoPrivateKey advances p, so p is a separate copy of the buffer's start.
    const uint8_t* p = kp->privateDER.data();
    deviceKey_ = internal::AdoptPKey(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(kp->privateDER.size())));
    tb_.Enroll(*internal::MarshalPKIXPublicKey(deviceKey_));
    auto ep = testbed::TunnelEndpoint::Start(epIo_, tb_);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    endpoint_ = *ep;
    // The work guard keeps epIo_.run from returning while the endpoint is idle; TearDown releases
    // it.
    work_.emplace(epIo_.get_executor());
    epThread_ = std::thread([this] { epIo_.run(); });
    // The relay is pointed at the endpoint's QUIC port; Config(true) sends a proxy to the relay
    // instead.
    relay_ = testbed::UdpRelay::Start({boost::asio::ip::make_address("127.0.0.1"), tb_.quicPort});
  }
  void TearDown() override {
    // The relay goes first. The endpoint's Stop is then posted to its own loop thread, and
    // dropping the guard lets that loop run out of work so the join returns.
    relay_.reset();
    if (endpoint_) boost::asio::post(epIo_, [e = endpoint_] { e->Stop(); });
    work_.reset();
    if (epThread_.joinable()) epThread_.join();
  }

  // Straight to the endpoint, or through the relay.
  api::L4ProxyConfig Config(bool throughRelay) {
    auto cert = internal::GenerateCert(deviceKey_);
    EXPECT_TRUE(cert.has_value());
    api::L4ProxyConfig cfg;
    cfg.TLSConfig =
        api::PrepareTlsConfig(deviceKey_, tb_.endpointKey, *cert, "masque.testbed.invalid", false);
    cfg.Endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                  throughRelay ? relay_->port() : tb_.quicPort);
    return cfg;
  }
  // The proxy lives on io_, not on the endpoint's thread.
  std::shared_ptr<api::L4Proxy> Proxy(api::L4ProxyConfig cfg) {
    auto p = api::NewL4Proxy(io_.get_executor(), std::move(cfg));
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  // Runs op on io_ until it finishes.
  template <class T>
  T Run(boost::asio::awaitable<T> op, std::chrono::seconds guard = std::chrono::seconds(120)) {
    // The completion handler fills out or err. restart clears the stopped state an earlier run
    // left behind, and run_one_for in 100 ms slices lets the guard deadline be checked between
    // handlers.
    std::optional<T> out;
    std::exception_ptr err;
    boost::asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T v) {
      err = e;
      out = std::move(v);
    });
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!out && !err && std::chrono::steady_clock::now() < until) {
      io_.run_one_for(std::chrono::milliseconds(100));
    }
    if (err) std::rethrow_exception(err);
    // A coroutine still pending at the deadline is reported as a runtime_error.
    if (!out) throw std::runtime_error("test coroutine did not finish in time");
    return std::move(*out);
  }

  TempDir dir_;
  testbed::Testbed tb_;
  internal::PKey deviceKey_;
  boost::asio::io_context epIo_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread epThread_;
  std::shared_ptr<testbed::TunnelEndpoint> endpoint_;
  std::unique_ptr<testbed::UdpRelay> relay_;
  // The fixture runs the test's loop only inside Run, so proxies made on it make progress only
  // while a Run is under way.
  boost::asio::io_context io_{1};
};

}  // namespace ravik::testing
