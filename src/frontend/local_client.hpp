// The client's side of one proxy connection: its socket and read buffer, the request being
// served, and what serving it has decided about the connection and the reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/cancel_source.hpp"

namespace ravik::frontend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto httpNothrow = asio::as_tuple(asio::use_awaitable);
// Bytes moved per read and write while a body is copied.
inline constexpr std::size_t kProxyIOBufferSize = 32 * 1024;

// Returns when the peer of s has closed or reset the connection, without consuming any byte.
// Once the peer has sent data, it is taken as present and this waits until cancelled.
asio::awaitable<void> waitClientGone(tcp::socket& s);

// While it lives, cancels src when the peer of s closes or resets the connection, without
// consuming any byte. Once the peer has sent data it is taken as present and the watch ends.
class ClientGoneWatch {
 public:
  ClientGoneWatch(tcp::socket& s, std::shared_ptr<internal::CancelSource> src);
  ~ClientGoneWatch() { Stop(); }
  // Ends the watch; a wait still pending completes without effect.
  void Stop();
  ClientGoneWatch(const ClientGoneWatch&) = delete;
  ClientGoneWatch& operator=(const ClientGoneWatch&) = delete;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

// The peer sent something that is not HTTP or passes a limit (as opposed to leaving).
bool isMalformed(const boost::system::error_code& ec);

// How the body of the reply in progress is delimited on the wire.
enum class Framing { none, length, chunked, close };

struct LocalClient {
  using request_parser = http::request_parser<http::buffer_body>;

  explicit LocalClient(tcp::socket s) : sock(std::move(s)) {
    // The few calls made without waiting (a look at the next byte once the socket reported
    // readable, a read of bytes already there) must never block: a readiness report can be
    // stale when bytes were taken by such a read in the meantime.
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
  }

  http::request_header<>& req() { return parser->get().base(); }
  bool bodyDone() const { return parser->is_done(); }

  // The next piece of the request body into [data, data + size); zero bytes with no error only
  // at the end of the body.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readBodyPiece(
      char* data, std::size_t size);

  // Drops the rest of the request body if it has all arrived, so that the next request can be
  // read; never waits for it. False when the body is not all there, is large, or is malformed.
  bool discardBodyNow();

  // Whether a reply went out before the request was read to its end.
  bool repliedEarly() const { return headWritten && parser && !parser->is_done(); }

  // Ends the connection after an early reply: closing with the client's bytes unread would reset
  // it, and a reset can destroy the reply before the client has read it. So the sending side ends
  // first, and what the client still sends is dropped until it closes or limit has passed.
  asio::awaitable<void> closeLingering(std::chrono::steady_clock::duration limit);

  // Runs op, abandoning it when the client goes away (possible only once the request body has
  // been read: before, the socket holds the body). Empty when the client left.
  template <class T>
  asio::awaitable<std::optional<T>> whileClientPresent(asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    if (!bodyDone()) co_return co_await std::move(op);
    auto r = co_await (std::move(op) || waitClientGone(sock));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }

  // Ends the connection (half-close, then close) unless a tunnel has taken the socket over.
  void close();

  tcp::socket sock;
  beast::flat_buffer buf;
  std::optional<request_parser> parser;
  bool wantContinue = false;  // the client waits for 100 Continue before sending its body
  bool closeAfter = false;    // no further request is read on this connection
  bool hijacked = false;      // a tunnel owns the socket now
  bool headWritten = false;   // a reply head to the current request has gone out
  bool badBody = false;       // the client's request body was malformed or over a limit
  Framing replyFraming = Framing::none;
};

}  // namespace ravik::frontend
