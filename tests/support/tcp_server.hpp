// A loopback TCP server for tests: every accepted connection runs one handler. It serves either
// on a loop thread of its own or on an io_context the test runs. Echo is the usual handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>

namespace ravik::testing {

// Whether something accepts TCP connections on 127.0.0.1:port. A program logs that it listens
// before its socket is bound: wait for this, not for the line.
inline bool AcceptsConnections(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

class TcpServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  // On a thread of its own, listening on addr (such as "127.0.0.1" or "::1").
  explicit TcpServer(Handler h, const std::string& addr = "127.0.0.1");
  // On io, which the test runs; destroyed on io's thread.
  TcpServer(boost::asio::io_context& io, Handler h, const std::string& addr = "127.0.0.1");
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  uint16_t port() const { return port_; }
  // host:port, an IPv6 host in brackets.
  std::string target() const;
  // Connections whose handler has not ended yet.
  int open() const { return open_->load(); }

 private:
  void start(Handler h, const std::string& addr);
  std::optional<boost::asio::io_context> ownIo_;
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  uint16_t port_ = 0;
  std::thread thread_;
};

// Echoes every byte until the client's FIN, then ends its own side and waits for the client to
// close.
boost::asio::awaitable<void> Echo(boost::asio::ip::tcp::socket s);

}  // namespace ravik::testing
