// Test parts for the HTTP proxy front end: a scriptable origin server (plain or TLS), the
// stand-in for the stream proxy (support/socket_proxy.hpp), and blocking client helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/result.hpp"
#include "internal/text.hpp"
#include "support/socket_proxy.hpp"

namespace ravik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An io_context on a thread of its own for the duration of a test.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io.stop();
    thread_.join();
  }
  // Runs f on the io thread and waits for its result.
  template <class F>
  auto Call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }
  asio::io_context io{1};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A scriptable origin server: for each request, the handler returns the raw bytes of the
// answer (head and body). Requests are recorded with their raw head. Optionally TLS.
class OriginServer {
 public:
  struct Request {
    std::string head;  // raw request head
    http::request<http::string_body> msg;
  };
  using Handler = std::function<std::string(const Request&)>;

  OriginServer(asio::io_context& io, Handler h, asio::ssl::context* tls = nullptr)
      : acc_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        h_(std::move(h)),
        tls_(tls) {
    port = acc_.local_endpoint().port();
    asio::co_spawn(io, accept(), asio::detached);
  }
  // The io_context must still run: the acceptor is closed on its thread.
  ~OriginServer() {
    std::promise<void> closed;
    asio::post(acc_.get_executor(), [&] {
      boost::system::error_code ec;
      acc_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return reqs_;
  }
  uint16_t port = 0;
  std::atomic<int> connections{0};

 private:
  asio::awaitable<void> accept() {
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(nothrow);
      if (ec) co_return;
      connections++;
      if (tls_) {
        asio::co_spawn(acc_.get_executor(), serveTLS(std::move(s)), asio::detached);
      } else {
        asio::co_spawn(acc_.get_executor(), serveOn(std::make_shared<tcp::socket>(std::move(s))),
                       asio::detached);
      }
    }
  }
  asio::awaitable<void> serveTLS(tcp::socket s) {
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    auto st = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(s), *tls_);
    auto [ec] = co_await st->async_handshake(asio::ssl::stream_base::server, nothrow);
    if (ec) co_return;
    co_await serveOn(st);
  }
  template <class Stream>
  asio::awaitable<void> serveOn(std::shared_ptr<Stream> s) {
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(*s, buf, p, nothrow);
      if (ec) co_return;
      Request r;
      std::ostringstream head;  // the head as it arrived: names, order and values kept
      head << p.get().base();
      r.head = head.str();
      auto [bec, bn] = co_await http::async_read(*s, buf, p, nothrow);
      if (bec) co_return;
      r.msg = p.release();
      std::string answer = h_(r);
      {
        std::lock_guard lock(mu_);
        reqs_.push_back(std::move(r));
      }
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(answer), nothrow);
      if (wec) co_return;
      if (answer.find("Connection: close\r\n") != std::string::npos) {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
          boost::system::error_code sec;
          s->shutdown(tcp::socket::shutdown_send, sec);
        } else {
          co_await s->async_shutdown(nothrow);
        }
        co_return;
      }
    }
  }

  tcp::acceptor acc_;
  Handler h_;
  asio::ssl::context* tls_;
  std::mutex mu_;
  std::vector<Request> reqs_;
};

// A blocking client connection to the proxy.
class Client {
 public:
  explicit Client(uint16_t port, const std::string& host = "127.0.0.1") : s_(io_) {
    s_.connect(tcp::endpoint(asio::ip::make_address(host), port));
  }
  void Send(const std::string& bytes) { asio::write(s_, asio::buffer(bytes)); }
  // One whole response, raw, framed by Content-Length or chunked coding (or until close).
  std::string ReadResponse(bool head = false) {
    boost::system::error_code ec;
    std::size_t n = 0;
    for (;;) {
      std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
      if (auto pos = have.find("\r\n\r\n"); pos != std::string_view::npos) {
        n = pos + 4;
        break;
      }
      auto mb = buf_.prepare(65536);
      buf_.commit(s_.read_some(mb, ec));
      if (ec) return "";
    }
    std::string headBytes = beast::buffers_to_string(buf_.data()).substr(0, n);
    buf_.consume(n);
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    p.eager(true);
    p.put(asio::buffer(headBytes), ec);
    if (ec) return headBytes;
    if (!p.is_done()) http::read(s_, buf_, p, ec);
    last = p.release();
    return headBytes + last.body();
  }
  // Reads exactly n bytes (including what the client already buffered).
  std::string ReadExactly(std::size_t n) {
    std::string out = beast::buffers_to_string(buf_.data()).substr(0, n);
    buf_.consume(out.size());
    if (out.size() < n) {
      std::string more(n - out.size(), '\0');
      asio::read(s_, asio::buffer(more));
      out += more;
    }
    return out;
  }
  // Everything until the proxy closes.
  std::string ReadToEnd() {
    std::string out = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    boost::system::error_code ec;
    char tmp[8192];
    for (;;) {
      std::size_t n = s_.read_some(asio::buffer(tmp), ec);
      out.append(tmp, n);
      if (ec) break;
    }
    return out;
  }
  void ShutdownWrite() { s_.shutdown(tcp::socket::shutdown_send); }
  void Close() { s_.close(); }
  tcp::socket& socket() { return s_; }
  http::response<http::string_body> last;

 private:
  asio::io_context io_;
  tcp::socket s_;
  beast::flat_buffer buf_;
};

// The gzip encoding of in (one member).
inline std::string GzipCompress(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Replaces the Date value of a raw response head with "DATE" (after checking its form).
inline std::string MaskDate(std::string raw) {
  auto pos = raw.find("\r\nDate: ");
  if (pos == std::string::npos) return raw;
  auto end = raw.find("\r\n", pos + 2);
  std::string value = raw.substr(pos + 8, end - pos - 8);
  if (value.size() == 29 && value.ends_with(" GMT")) raw.replace(pos + 8, end - pos - 8, "DATE");
  return raw;
}

}  // namespace ravik::testing
