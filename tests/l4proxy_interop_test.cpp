// The stream proxy in-process against another stack's endpoint (ravik-interop), for behaviour
// that depends on how that endpoint schedules its streams: quic-go interleaves them packet by
// packet, so many downloads each hold part of a DATA frame at the same time.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "api/quic/tls_config.hpp"
#include "api/streamproxy/l4_proxy.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "internal/client_cert.hpp"
#include "internal/keys.hpp"
#include "support/interop_peer.hpp"

namespace ravik {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using api::L4ProxyConfig;
using testing::InteropEndpoint;
using testing::KeyFiles;
using testing::TempDir;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

internal::PKey PrivateKey(const internal::Bytes& sec1) {
  const unsigned char* p = sec1.data();
  return internal::AdoptPKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(sec1.size())));
}

internal::PKey PublicKey(const internal::Bytes& spki) {
  const unsigned char* p = spki.data();
  return internal::AdoptPKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

// A TCP target on its own thread that sends `size` bytes to each client, then ends its side.
class SourceTarget {
 public:
  explicit SourceTarget(size_t size)
      : size_(size), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SourceTarget() {
    io_.stop();
    thread_.join();
  }
  std::string target() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, Send(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Send(tcp::socket s) {
    std::vector<char> chunk(64 * 1024, 'd');
    for (size_t sent = 0; sent < size_;) {
      const size_t n = std::min(chunk.size(), size_ - sent);
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(chunk.data(), n), nothrow);
      if (ec) co_return;
      sent += w;
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16> rest;
    co_await s.async_read_some(asio::buffer(rest), nothrow);
  }

  size_t size_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Bytes that wait in a tunnel for its reader hold connection credit until they are read. A
// reader that waits for a whole DATA frame must not wait while the connection window is spent on
// such partial frames, or every download stops for good.
TEST(L4ProxyInterop, InterleavedDownloadsNeverStallOnASmallConnectionWindow) {
  constexpr int kTunnels = 16;
  constexpr size_t kBytes = 2 << 20;
  TempDir dir;
  KeyFiles endpointKey(dir, "endpoint"), device(dir, "device");
  InteropEndpoint ep({.keyPath = endpointKey.keyPath, .enrolledPath = device.pubPath});
  SourceTarget source(kBytes);

  asio::io_context io{1};
  auto key = PrivateKey(device.privateDER);
  auto cert = internal::GenerateCert(key);
  ASSERT_TRUE(cert.has_value());
  L4ProxyConfig cfg;
  cfg.TLSConfig = api::PrepareTlsConfig(key, PublicKey(endpointKey.spki), *cert,
                                        testing::ProxyFiles::kSNI, false);
  cfg.Endpoint = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), ep.quicPort);
  api::QUICConfig quic;
  quic.initialConnectionReceiveWindow = quic.maxConnectionReceiveWindow = 64 * 1024;
  cfg.QUICConfig = quic;
  auto proxy = api::NewL4Proxy(io.get_executor(), std::move(cfg));
  ASSERT_TRUE(proxy.has_value());

  std::vector<size_t> got(kTunnels, 0);
  std::vector<std::string> errors;
  int ended = 0;
  for (int i = 0; i < kTunnels; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto c = co_await (*proxy)->DialContext(source.target());
          if (!c) {
            errors.push_back(c.error().message());
            if (++ended == kTunnels) io.stop();
            co_return;
          }
          std::vector<char> buf(32 * 1024);
          for (;;) {
            auto [ec, n] = co_await (*c)->async_read_some(asio::buffer(buf), nothrow);
            got[i] += n;
            if (ec) break;
          }
          (void)(*c)->Close();
          if (++ended == kTunnels) io.stop();
        },
        asio::detached);
  }
  io.run_for(90s);
  EXPECT_EQ(ended, kTunnels) << "downloads stalled";
  EXPECT_TRUE(errors.empty()) << errors.front();
  for (int i = 0; i < kTunnels; ++i) EXPECT_EQ(got[i], kBytes) << "tunnel " << i;
}

}  // namespace
}  // namespace ravik
