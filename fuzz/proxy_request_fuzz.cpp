// The proxy front end (HTTP, SOCKS5 and SOCKS4/4a on one port) fed raw bytes in-process: a client
// sends the first part of the input; every connection the proxy opens reaches an origin that
// answers with the rest of the input. Input: two bytes, the top bit saying whether the client
// then ends its side (which abandons a request in progress as a client leaving) and the other 15
// the client part's length; then both parts. Dials to ports 1 to 4 fail (refused, unreachable,
// timed out, other). A SOCKS input (the client part opens with 4 or 5) whose origin part starts
// with an odd byte meets a proxy with the credentials user/pass.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "frontend/auth.hpp"
#include "frontend/listener.hpp"
#include "frontend/session.hpp"
#include "poll_until_quiet.hpp"
#include "support/socket_proxy.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

asio::awaitable<void> Drain(auto& s) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
    if (ec) co_return;
  }
}

asio::awaitable<void> Origin(local::socket s, std::string answer) {
  co_await asio::async_write(s, asio::buffer(answer), nothrow);
  boost::system::error_code ec;
  s.shutdown(local::socket::shutdown_send, ec);
  co_await Drain(s);
}

// The ways a tunnel's dial fails, on ports 1 to 4; other dials reach an origin.
std::optional<ravik::Error> dialFailure(const std::string& target) {
  using ravik::Error;
  if (target.ends_with(":1")) return Error::FromCode(asio::error::connection_refused);
  if (target.ends_with(":2")) return Error::FromCode(asio::error::host_unreachable);
  if (target.ends_with(":3")) return Error::FromCode(asio::error::timed_out);
  if (target.ends_with(":4")) return Error::New("CONNECT rejected with status 502");
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    ravik::log::SetOutputFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const bool halfClose = (data[0] & 0x80) != 0;
  const size_t split = std::min<size_t>(size - 2, ((data[0] & 0x7f) << 8) | data[1]);
  const std::string client(reinterpret_cast<const char*>(data + 2), split);
  const std::string answer(reinterpret_cast<const char*>(data + 2 + split), size - 2 - split);

  // One listening socket for the whole run: binding a fresh port per input made the kernel's port
  // search, through the connections left in TIME_WAIT, most of an input's cost. Each input's loop
  // listens on a duplicate of it.
  static const int listenFd = [] {
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acc.non_blocking(true);  // shared with every duplicate, and the drain below must not wait
    return acc.release();
  }();
  asio::io_context io(1);
  tcp::acceptor acc(io, tcp::v4(), dup(listenFd));
  using ravik::testing::SocketProxy;
  auto h = std::make_shared<ravik::frontend::L4HTTPProxyHandler<SocketProxy>>();
  h->proxy = std::make_shared<SocketProxy>();
  h->proxy->ex = io.get_executor();
  h->proxy->failure = dialFailure;
  h->proxy->origin = [&answer](local::socket s) { return Origin(std::move(s), answer); };
  h->limits.requestHead = 50ms;
  h->limits.idle = 50ms;
  h->limits.halfClosedTunnel = 50ms;
  h->limits.maxClientConns = 4;
  const bool socks = !client.empty() && (client[0] == 4 || client[0] == 5);
  if (socks && !answer.empty() && (answer[0] & 1) != 0) {
    h->authHeader = ravik::frontend::makeAuthHeader("user", "pass");
  }
  asio::co_spawn(io, ravik::frontend::serveL4HTTPProxy<SocketProxy>(acc, h), asio::detached);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(io);
        auto [cec] = co_await s.async_connect(acc.local_endpoint(), nothrow);
        if (!cec) {
          co_await asio::async_write(s, asio::buffer(client), nothrow);
          boost::system::error_code ec;
          if (halfClose) s.shutdown(tcp::socket::shutdown_send, ec);
          co_await Drain(s);
        }
        done = true;
      },
      asio::detached);
  // Once the loop is quiet every side waits for the other or for a limit: the limits' own paths
  // are left to the unit tests, which is what makes an input cheap.
  PollUntilQuiet(io, 2s, [&] { return done; });
  boost::system::error_code ec;
  acc.close(ec);
  PollUntilQuiet(io, 100ms, [] { return false; });
  // A connection this input made but its proxy never took must not reach the next input.
  for (int fd; (fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) close(fd);
  return 0;
}
