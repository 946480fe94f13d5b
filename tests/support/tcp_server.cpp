/*
 * Serves loopback TCP for tests. start binds an acceptor to a kernel-chosen port and spawns an
 * accept loop that runs the handler as its own coroutine for each connection, counting live
 * handlers in a shared atomic. The server either owns a single-threaded io_context run on its own
 * thread or uses one the test runs. Echo is a handler that returns every byte, then half-closes
 * and drains.
 */
#include "support/tcp_server.hpp"

#include <array>
#include <vector>

namespace ravik::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Accept(tcp::acceptor& acceptor, TcpServer::Handler h,
                             std::shared_ptr<std::atomic<int>> open) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(nothrow);
    // An accept error, such as the acceptor being closed, ends the loop.
    if (ec) co_return;
    // The counter rises before the handler is spawned and falls after it ends or throws. The
    // counter is shared, so handlers still pending after the server is gone can still update it.
    ++*open;
    asio::co_spawn(
        acceptor.get_executor(),
        [](TcpServer::Handler h, tcp::socket s,
           std::shared_ptr<std::atomic<int>> open) -> asio::awaitable<void> {
          try {
            co_await h(std::move(s));
          } catch (...) {
          }
          --*open;
        }(h, std::move(s), open),
        asio::detached);
  }
}

}  // namespace

TcpServer::TcpServer(Handler h, const std::string& addr)
    : ownIo_(std::in_place, 1), io_(*ownIo_), acceptor_(io_) {
  start(std::move(h), addr);
  thread_ = std::thread([this] { io_.run(); });
}

TcpServer::TcpServer(asio::io_context& io, Handler h, const std::string& addr)
    : io_(io), acceptor_(io_) {
  start(std::move(h), addr);
}

void TcpServer::start(Handler h, const std::string& addr) {
  // Port 0: the kernel picks the port, which is then read back into port_.
  const tcp::endpoint at(asio::ip::make_address(addr), 0);
  acceptor_.open(at.protocol());
  acceptor_.bind(at);
  acceptor_.listen(1024);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, Accept(acceptor_, std::move(h), open_), asio::detached);
}

TcpServer::~TcpServer() {
  if (ownIo_) {
    io_.stop();
    thread_.join();
  }
}

std::string TcpServer::target() const {
  const auto a = acceptor_.local_endpoint().address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(port_);
}

asio::awaitable<void> Echo(tcp::socket s) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), nothrow);
      if (wec) co_return;
    }
    if (ec) break;
  }
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::array<uint8_t, 64> rest;
  // Draining until the client closes keeps unread bytes from turning the close into a reset.
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(rest), nothrow);
    if (rec) break;
  }
}

}  // namespace ravik::testing
