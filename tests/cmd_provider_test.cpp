// ravik-cli --provider FILE: the file's values become the defaults of the commands' options.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "config/provider.hpp"
#include "support/eventually.hpp"
#include "support/interop_peer.hpp"
#include "support/process.hpp"

namespace ravik {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;
using testing::WriteFile;

// other.json sets no connect_port and the last case gives no provider file, so both must show the
// built-in port.
TEST(CliProvider, ConnectPortDefaultComesFromTheProviderFile) {
  TempDir dir;
  WriteFile(dir / "port.json", R"({"connect_port": 28999})");
  WriteFile(dir / "other.json", R"({"sni": "masque.other.invalid"})");
  const std::string builtin = std::to_string(config::BuiltinProvider().connectPort);
  struct Case {
    std::vector<std::string> provider;
    std::string shown;
  } cases[] = {
      {{"--provider", dir / "port.json"}, "--connect-port INT=28999"},
      {{"--provider=" + dir / "port.json"}, "--connect-port INT=28999"},
      {{"--provider", dir / "other.json"}, "--connect-port INT=" + builtin},
      {{}, "--connect-port INT=" + builtin},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{RAVIK_CLI_PATH};
    argv.insert(argv.end(), c.provider.begin(), c.provider.end());
    argv.insert(argv.end(), {"--config", "", "l4-http-proxy", "--help"});
    auto r = testing::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    // The trailing space keeps "INT=28999" from matching a longer number that begins with it.
    EXPECT_NE(r.out.find(c.shown + " "), std::string::npos) << c.shown << "\n" << r.out;
  }
}

// The first datagram that arrives on one of the sockets within the time given: its index.
std::optional<size_t> FirstDatagram(asio::io_context& io, std::vector<udp::socket>& sockets,
                                    std::chrono::seconds within) {
  // first is set by at most one handler, and io.stop ends the wait as soon as it is.
  std::optional<size_t> first;
  std::vector<std::array<uint8_t, 2048>> bufs(sockets.size());
  std::vector<udp::endpoint> from(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    sockets[i].async_receive_from(asio::buffer(bufs[i]), from[i],
                                  [&, i](boost::system::error_code ec, size_t) {
                                    if (!ec && !first) {
                                      first = i;
                                      io.stop();
                                    }
                                  });
  }
  // Bounds the wait when no datagram arrives.
  io.run_for(within);
  // The cancelled receives still refer to bufs and from, so io is run until their handlers finish
  // before those locals go; the final restart leaves io usable for the caller.
  for (auto& s : sockets) s.cancel();
  io.restart();
  io.run();
  io.restart();
  return first;
}

// The tunnel connection goes to the endpoint on the provider's port unless --connect-port says
// otherwise: two silent UDP sockets stand in for the endpoint and see which one is tried.
TEST(CliProvider, TunnelConnectionUsesTheProviderPortUnlessTheOptionIsGiven) {
  TempDir dir;
  testing::KeyFiles device(dir, "device"), endpoint(dir, "endpoint");
  testing::ProxyFiles files(dir, device, endpoint.pubPEM);
  asio::io_context io;
  std::vector<udp::socket> endpoints;
  // Port 0 lets the OS choose a free port for each socket.
  for (int i = 0; i < 2; ++i) {
    endpoints.emplace_back(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  const auto portOf = [&](size_t i) {
    return std::to_string(endpoints[i].local_endpoint().port());
  };
  // Socket 0's port goes into the provider file; the second case names socket 1 with
  // --connect-port.
  WriteFile(files.providerPath, std::string(R"({"sni": ")") + testing::ProxyFiles::kSNI +
                                    R"(", "dns": ["127.0.0.1"], "connect_port": )" + portOf(0) +
                                    "}\n");
  struct Case {
    std::vector<std::string> extra;
    size_t tried;
  } cases[] = {
      {{}, 0},
      {{"--connect-port", portOf(1)}, 1},
  };
  for (const auto& c : cases) {
    // A fresh listen port per case, as the previous proxy was killed only just before.
    const uint16_t port = testing::FreePort();
    std::vector<std::string> argv{
        RAVIK_CLI_PATH,   "--provider", files.providerPath, "l4-http-proxy", "--config",
        files.configPath, "--bind",     "127.0.0.1",        "--port",        std::to_string(port)};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    Child proxy(argv, Child::Options{.cwd = dir.path().string()});
    ASSERT_TRUE(proxy.WaitFor("listening on 127.0.0.1:" + std::to_string(port), 2)) << proxy.Err();
    // A CONNECT request makes the proxy open its tunnel connection.
    tcp::socket client(io);
    boost::system::error_code ec;
    // Retries every 20 ms for up to 30 s; the socket is closed after each failed attempt so the
    // next connect starts from a closed socket.
    testing::Eventually(
        [&] {
          client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
          if (ec) client.close();
          return !ec;
        },
        30s, 20ms);
    ASSERT_FALSE(ec) << ec.message();
    const std::string req = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
    asio::write(client, asio::buffer(req), ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto first = FirstDatagram(io, endpoints, 30s);
    EXPECT_EQ(first, std::optional<size_t>(c.tried)) << "socket tried first\n" << proxy.Err();
    // The other socket saw nothing.
    for (size_t i = 0; i < endpoints.size(); ++i) {
      if (i != c.tried) {
        // available() counts bytes queued on a socket that no receive has taken.
        EXPECT_EQ(endpoints[i].available(), 0u) << "socket " << i;
      }
    }
    // Later datagrams of this run must not reach the next case.
    client.close();
    // The proxy may keep sending after the check, so it is killed and both sockets are emptied
    // before the next case.
    proxy.Signal(SIGKILL);
    proxy.Wait();
    for (auto& s : endpoints) {
      std::array<uint8_t, 2048> buf;
      udp::endpoint from;
      while (s.available() > 0) s.receive_from(asio::buffer(buf), from);
    }
  }
}

}  // namespace
}  // namespace ravik
