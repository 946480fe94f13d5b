// The HTTP/1.1 proxy front end of the stream proxy: one coroutine per client connection,
// optional Basic proxy authentication, CONNECT tunnels and plain request forwarding. Generic
// over the proxy (anything with DialContext(target) -> Result<shared_ptr<Conn>>, Conn being an
// AsyncStream with CloseWrite and Close), so the front end can be tested on plain TCP.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "frontend/relay.hpp"
#include "frontend/proxy_helpers.hpp"
#include "frontend/http_read.hpp"
#include "internal/logger.hpp"
#include "internal/result.hpp"

namespace ravik::cmd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr auto httpNothrow = asio::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kConnectEstablished =
    "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::size_t kProxyIOBufferSize = 32 * 1024;
// Body bytes read and dropped after an error reply to keep the connection usable.
inline constexpr std::size_t kMaxDiscardBody = 256 * 1024;
inline constexpr std::size_t kMaxRequestHead = 1 << 20;
inline constexpr std::size_t kMaxResponseHead = 10 << 20;

// Returns when the peer of s has closed or reset the connection, without consuming any byte.
// Once the peer has sent data, it is taken as present and this waits until cancelled.
asio::awaitable<void> waitClientGone(tcp::socket& s);

// Listening sockets for bind/port; an empty or unspecified bind listens on IPv4 and IPv6.
Result<std::vector<tcp::acceptor>> listenHTTPProxy(const asio::any_io_executor& ex,
                                                   std::string_view bind, std::string_view port);

// TLS client settings for https origins: system roots, peer verification.
asio::ssl::context& forwardTLSContext();

// Where a plain proxy request goes.
struct forwardTarget {
  std::string scheme;         // "http" or "https" when err is empty
  std::string hostHeader;     // the request's host, sent as Host
  std::string hostname;       // host without port and brackets (TLS name check, SNI)
  std::string dialAddr;       // host:port handed to DialContext
  std::string requestURI;     // origin form: path and query
  std::string logURL;         // the full URL with any password masked
  std::string authorization;  // Basic credentials from the URL's user-info, if any
  std::optional<Error> err;   // the transport refuses the URL (scheme, missing host)
};

// Builds the target of a plain request from its request-target and Host field. Fails only on a
// request-target that is no URL at all (answered 400 by the server).
Result<forwardTarget> makeForwardTarget(std::string_view requestTarget, std::string_view hostField);

// The request handler's data: read-only once serving starts.
template <class Proxy>
struct l4HTTPProxyHandler {
  std::string authHeader;
  std::shared_ptr<Proxy> proxy;
};

// Gives asio::ssl::stream a transport that it does not own.
template <class Conn>
class streamRef {
 public:
  using executor_type = typename Conn::executor_type;
  using lowest_layer_type = streamRef;
  explicit streamRef(Conn& c) : c_(&c) {}
  executor_type get_executor() { return c_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return c_->async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return c_->async_write_some(b, std::forward<Token>(t));
  }

 private:
  Conn* c_;
};

// One client connection of the proxy, served request after request.
template <class Proxy>
class httpProxyConn {
 public:
  using handler_ptr = std::shared_ptr<const l4HTTPProxyHandler<Proxy>>;

  static asio::awaitable<void> Serve(tcp::socket sock, handler_ptr h) {
    httpProxyConn c(std::move(sock), std::move(h));
    try {
      co_await c.run();
    } catch (const std::exception& e) {
      // One client's trouble ends its connection, never the proxy.
      log::Printf("l4 http proxy: connection ended: {}", e.what());
    }
  }

 private:
  enum class framing { none, length, chunked, close };
  using request_parser = http::request_parser<http::buffer_body>;

  httpProxyConn(tcp::socket sock, handler_ptr h) : sock_(std::move(sock)), h_(std::move(h)) {}

  http::request_header<>& req() { return parser_->get().base(); }

  asio::awaitable<void> run() {
    for (;;) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      parser_->header_limit(kMaxRequestHead);
      frontend::limitBuffer(buf_, kMaxRequestHead + 4);
      auto ec = co_await frontend::readHeader(sock_, buf_, *parser_);
      frontend::limitBuffer(buf_, frontend::kMaxChunkLineOrTrailer);
      if (ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
          co_await writeRaw(
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: "
              "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n431 Request "
              "Header Fields Too Large");
        } else if (isMalformed(ec)) {
          co_await badRequest("");
        }
        break;
      }
      closeAfter_ = !parser_->keep_alive();
      wantContinue_ = false;
      headWritten_ = false;
      badBody_ = false;
      const auto expect = req()[http::field::expect];
      if (!expect.empty()) {
        if (!beast::iequals(expect, "100-continue")) {
          co_await writeRaw(
              "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
          break;
        }
        wantContinue_ = req().version() >= 11 && !parser_->is_done();
      }
      if (req().version() >= 11 && req().method_string() != "CONNECT" &&
          req().find(http::field::host) == req().end()) {
        co_await badRequest(": missing required Host header");
        break;
      }
      const bool keep = co_await handle();
      if (hijacked_ || !keep || closeAfter_) break;
    }
    if (!hijacked_) {
      boost::system::error_code ec;
      sock_.shutdown(tcp::socket::shutdown_send, ec);
      sock_.close(ec);
    }
  }

  asio::awaitable<bool> handle() {
    if (!h_->authHeader.empty()) {
      auto it = req().find(http::field::proxy_authorization);
      const std::string_view got =
          it == req().end() ? std::string_view() : std::string_view(it->value());
      if (!constantTimeEqual(got, h_->authHeader)) {
        http::fields extra;
        extra.set("Proxy-Authenticate", "Basic realm=\"Proxy\"");
        co_return co_await plainError(407, "Proxy authentication required", &extra);
      }
    }
    if (req().method_string() == "CONNECT") co_return co_await handleL4HTTPConnect();
    co_return co_await handleL4HTTPForward();
  }

  // --- CONNECT ---

  asio::awaitable<bool> handleL4HTTPConnect() {
    using namespace asio::experimental::awaitable_operators;
    std::string host(req().target());
    if (host.empty() || host.front() == '/') host = std::string(req()[http::field::host]);
    auto target = authorityWithPort(host, "443");
    if (!target) co_return co_await plainError(400, "Invalid host");

    // The client leaving while the tunnel is being set up abandons the dial.
    auto dialed = co_await (h_->proxy->DialContext(*target) || waitClientGone(sock_));
    if (dialed.index() == 1) co_return false;
    auto& res = std::get<0>(dialed);
    if (!res) {
      log::Printf("l4 http proxy: connect {} failed: {}", *target, res.error().message());
      co_return co_await plainError(503, "Unable to connect to destination");
    }
    auto dest = std::move(*res);

    hijacked_ = true;
    // Bytes the client sent right behind its request head go to the destination first.
    std::string pending = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    auto [ec, n] =
        co_await asio::async_write(sock_, asio::buffer(kConnectEstablished), httpNothrow);
    if (ec) {
      api::relayClose(sock_);
      api::relayClose(*dest);
      co_return false;
    }
    co_await api::RelayTCP(sock_, *dest, std::move(pending));
    co_return false;
  }

  // --- plain requests ---

  asio::awaitable<bool> handleL4HTTPForward() {
    auto ft = makeForwardTarget(req().target(), req()[http::field::host]);
    if (!ft) co_return co_await badRequest("");
    if (ft->err) co_return co_await forwardFailed(*ft, *ft->err, true);

    auto dialed = co_await whileClientPresent(h_->proxy->DialContext(ft->dialAddr));
    if (!dialed) co_return false;
    if (!*dialed) co_return co_await forwardFailed(*ft, dialed->error(), true);
    auto conn = std::move(**dialed);
    using Conn = typename decltype(conn)::element_type;

    bool keep = false;
    if (ft->scheme == "https") {
      asio::ssl::stream<streamRef<Conn>> tls(streamRef<Conn>(*conn), forwardTLSContext());
      boost::system::error_code addrErr;
      asio::ip::make_address(ft->hostname, addrErr);
      if (addrErr) SSL_set_tlsext_host_name(tls.native_handle(), ft->hostname.c_str());
      tls.set_verify_callback(asio::ssl::host_name_verification(ft->hostname));
      auto hs = co_await whileClientPresent(handshake(tls));
      if (!hs) {
        api::relayClose(*conn);
        co_return false;
      }
      if (*hs) {
        api::relayClose(*conn);
        co_return co_await forwardFailed(*ft, tlsError(*hs), true);
      }
      keep = co_await exchange(tls, *ft);
    } else {
      keep = co_await exchange(*conn, *ft);
    }
    api::relayClose(*conn);
    co_return keep;
  }

  template <class Stream>
  static asio::awaitable<boost::system::error_code> handshake(Stream& tls) {
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, httpNothrow);
    co_return ec;
  }

  static Error tlsError(const boost::system::error_code& ec) {
    return Errorf("tls: {}", ec.message());
  }

  // Runs op, abandoning it when the client goes away (possible only once the request body has
  // been read: before, the socket holds the body). Empty when the client left.
  template <class T>
  asio::awaitable<std::optional<T>> whileClientPresent(asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    if (!parser_->is_done()) co_return co_await std::move(op);
    auto r = co_await (std::move(op) || waitClientGone(sock_));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }

  asio::awaitable<bool> forwardFailed(const forwardTarget& ft, const Error& err, bool drain) {
    log::Printf("l4 http proxy: request to {} failed: {}", ft.logURL, err.message());
    co_return co_await plainError(503, "Failed to reach destination", nullptr, drain);
  }

  // Sends the request to the origin over up and copies the answer back.
  template <class Stream>
  asio::awaitable<bool> exchange(Stream& up, const forwardTarget& ft) {
    using namespace asio::experimental::awaitable_operators;
    auto& r = req();
    const bool isHead = r.method() == http::verb::head;
    const bool chunkedOut = parser_->chunked();
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", std::string(r.method_string()),
                                   ft.requestURI, ft.hostHeader);
    auto ua = r.find(http::field::user_agent);
    head +=
        fmt::format("User-Agent: {}\r\n", ua == r.end() ? std::string_view("ravik-http-client/1.1")
                                                        : std::string_view(ua->value()));
    if (chunkedOut) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      const uint64_t len = parser_->content_length().value_or(0);
      if (len > 0 || (r.method() != http::verb::get && !isHead)) {
        head += fmt::format("Content-Length: {}\r\n", len);
      }
    }
    if (!ft.authorization.empty() && r.find(http::field::authorization) == r.end()) {
      head += fmt::format("Authorization: {}\r\n", ft.authorization);
    }
    for (const auto& f : r) {
      switch (f.name()) {
        case http::field::host:
        case http::field::user_agent:
        case http::field::content_length:
        case http::field::transfer_encoding:
        case http::field::proxy_authorization:
        case http::field::proxy_connection:
          continue;
        default:
          break;
      }
      head += fmt::format("{}: {}\r\n", canonicalHeaderKey(f.name_string()), f.value());
    }
    const bool requestedGzip = r.find(http::field::accept_encoding) == r.end() &&
                               r.find(http::field::range) == r.end() && !isHead;
    if (requestedGzip) head += "Accept-Encoding: gzip\r\n";
    head += "\r\n";
    auto wrote = co_await whileClientPresent(writeAll(up, head));
    if (!wrote) co_return false;
    if (*wrote) co_return co_await forwardFailed(ft, Error::FromCode(*wrote), true);
    if (wantContinue_) {
      wantContinue_ = false;
      if (!co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
    }

    // The body goes up while the answer comes back, as the origin may answer early.
    auto upload = [&]() -> asio::awaitable<void> {
      if (!parser_->is_done() && !co_await uploadBody(up, chunkedOut)) co_return;
      co_await waitClientGone(sock_);
    };
    auto r2 = co_await (respond(up, ft, isHead, requestedGzip) || upload());
    if (r2.index() == 1) {
      if (badBody_ && !headWritten_) co_await badRequest("");
      co_return false;
    }
    co_return std::get<0>(r2) && parser_->is_done();
  }

  template <class Stream>
  static asio::awaitable<boost::system::error_code> writeAll(Stream& s, const std::string& data) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), httpNothrow);
    co_return ec;
  }

  // Copies the client's request body to up. False when the client side failed; an upstream
  // write failure leaves the outcome to the answer (the origin may have answered already).
  template <class Stream>
  asio::awaitable<bool> uploadBody(Stream& up, bool chunked) {
    auto buf = std::make_unique<char[]>(kProxyIOBufferSize);
    bool upOK = true;
    while (!parser_->is_done()) {
      auto [ec, got] =
          co_await frontend::readBodyPiece(sock_, buf_, *parser_, buf.get(), kProxyIOBufferSize);
      if (got > 0 && upOK) {
        auto data = asio::buffer(buf.get(), got);
        boost::system::error_code wec;
        if (chunked) {
          std::tie(wec, std::ignore) =
              co_await asio::async_write(up, http::make_chunk(data), httpNothrow);
        } else {
          std::tie(wec, std::ignore) = co_await asio::async_write(up, data, httpNothrow);
        }
        if (wec) upOK = false;
      }
      if (ec) {
        badBody_ = isMalformed(ec);
        co_return false;
      }
    }
    if (chunked && upOK) co_await asio::async_write(up, http::make_chunk_last(), httpNothrow);
    co_return true;
  }

  // Reads the origin's answer and writes it to the client. Returns whether the client
  // connection can carry another request.
  template <class Stream>
  asio::awaitable<bool> respond(Stream& up, const forwardTarget& ft, bool isHead,
                                bool requestedGzip) {
    beast::flat_buffer ubuf;
    std::optional<http::response_parser<http::buffer_body>> rp;
    for (;;) {
      rp.emplace();
      rp->body_limit(boost::none);
      rp->header_limit(kMaxResponseHead);
      if (isHead) rp->skip(true);
      frontend::limitBuffer(ubuf, kMaxResponseHead + 4);
      auto ec = co_await frontend::readHeader(up, ubuf, *rp);
      if (ec) co_return co_await forwardFailed(ft, responseError(ec), false);
      const unsigned code = rp->get().result_int();
      if (code >= 100 && code < 200 && code != 101) continue;  // interim answers
      break;
    }
    frontend::limitBuffer(ubuf, frontend::kMaxChunkLineOrTrailer);
    auto& res = rp->get();
    const unsigned status = res.result_int();

    http::fields origin;
    for (const auto& f : res.base()) {
      if (f.name() == http::field::transfer_encoding) continue;
      if (f.name() == http::field::content_length && rp->chunked()) continue;
      origin.insert(f.name_string(), f.value());
    }
    http::fields h;
    copyHeader(h, origin);
    const bool gz = requestedGzip && beast::iequals(res[http::field::content_encoding], "gzip");
    if (gz) {
      h.erase("Content-Encoding");
      h.erase("Content-Length");
    }
    const bool bodyAllowed = !isHead && status >= 200 && status != 204 && status != 304;

    auto buf = std::make_unique<char[]>(kProxyIOBufferSize);
    std::optional<gzipDecoder> decoder;
    if (gz) decoder.emplace();
    std::string decoded;
    bool ended = !bodyAllowed || rp->is_done();
    // Next piece of the body, empty at its end; an error cuts the body short.
    auto next = [&]() -> asio::awaitable<Result<std::string_view>> {
      while (!ended) {
        auto [ec, got] =
            co_await frontend::readBodyPiece(up, ubuf, *rp, buf.get(), kProxyIOBufferSize);
        if (ec == asio::ssl::error::stream_truncated && rp->is_done()) ec = {};
        if (ec) co_return Error::FromCode(ec);
        ended = rp->is_done();
        std::string_view piece(buf.get(), got);
        if (decoder) {
          decoded.clear();
          if (auto w = decoder->Write(piece, decoded); !w) co_return w.error();
          if (ended) {
            if (auto f = decoder->Finish(); !f) co_return f.error();
          }
          piece = decoded;
        }
        if (!piece.empty()) co_return piece;
      }
      co_return std::string_view();
    };

    std::optional<Result<std::string_view>> first;
    if (bodyAllowed && h.find("Content-Type") == h.end() && h.find("Content-Encoding") == h.end()) {
      first = co_await next();
      if (*first && !(*first)->empty()) h.set("Content-Type", detectContentType(**first));
    }
    if (!co_await writeHead(status, h, bodyAllowed, std::nullopt)) co_return false;
    for (;;) {
      // No co_await inside a conditional expression: GCC 12 destroys the wrong temporary there.
      if (!first) first = co_await next();
      Result<std::string_view> piece = std::move(*first);
      first.reset();
      if (!piece) {
        closeAfter_ = true;  // the client must see the body cut short, not complete
        co_return false;
      }
      if (piece->empty()) break;
      if (!co_await writeBody(*piece)) co_return false;
    }
    if (!co_await finishBody()) co_return false;
    co_return !closeAfter_;
  }

  // The peer sent something that is not HTTP or passes a limit (as opposed to leaving).
  static bool isMalformed(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  static Error responseError(const boost::system::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated) {
      return Error::New("EOF");
    }
    return Error::FromCode(ec);
  }

  // --- replies ---

  // The plain error reply: text/plain, nosniff, the message and a line feed.
  asio::awaitable<bool> plainError(unsigned status, std::string_view msg,
                                   const http::fields* extra = nullptr, bool drain = true) {
    http::fields h;
    h.set("Content-Type", "text/plain; charset=utf-8");
    if (extra) {
      for (const auto& f : *extra) h.insert(f.name_string(), f.value());
    }
    h.set("X-Content-Type-Options", "nosniff");
    std::string body(msg);
    body += '\n';
    if (!parser_->is_done()) {
      // An unread body must be skipped before the next request; a large one ends the connection.
      if (!drain || !co_await discardBody()) closeAfter_ = true;
    }
    const bool bodyAllowed = req().method() != http::verb::head;
    if (!co_await writeHead(status, h, bodyAllowed, body.size())) co_return false;
    if (bodyAllowed && !co_await writeRaw(body)) co_return false;
    co_return !closeAfter_;
  }

  asio::awaitable<bool> discardBody() {
    if (wantContinue_) co_return false;  // the client holds its body back
    auto buf = std::make_unique<char[]>(kProxyIOBufferSize);
    std::size_t total = 0;
    while (!parser_->is_done()) {
      auto [ec, got] =
          co_await frontend::readBodyPiece(sock_, buf_, *parser_, buf.get(), kProxyIOBufferSize);
      total += got;
      if (ec || total > kMaxDiscardBody) co_return false;
    }
    co_return true;
  }

  // Writes the reply head with the server's framing and Date; contentLength is added last.
  asio::awaitable<bool> writeHead(unsigned status, http::fields& h, bool bodyAllowed,
                                  std::optional<std::size_t> contentLength) {
    const bool http11 = req().version() >= 11;
    if (!bodyAllowed) {
      framing_ = framing::none;
    } else if (contentLength || h.find(http::field::content_length) != h.end()) {
      framing_ = framing::length;
    } else if (http11) {
      framing_ = framing::chunked;
    } else {
      framing_ = framing::close;
      closeAfter_ = true;
    }
    if (!http11 && !closeAfter_) {
      if (framing_ != framing::chunked &&
          headerHasToken(req()[http::field::connection], "keep-alive")) {
        if (h.find(http::field::connection) == h.end()) h.set("Connection", "keep-alive");
      } else {
        closeAfter_ = true;
      }
    }
    if (h[http::field::connection] == "close") closeAfter_ = true;
    if (closeAfter_ && h[http::field::connection] != "close") {
      h.erase(http::field::connection);
      if (http11) h.set("Connection", "close");
    }
    if (framing_ == framing::chunked) h.set("Transfer-Encoding", "chunked");
    if (h.find(http::field::date) == h.end()) {
      h.set("Date", httpDate(std::chrono::system_clock::now()));
    }
    if (contentLength) h.set("Content-Length", std::to_string(*contentLength));
    headWritten_ = true;
    co_return co_await writeRaw(serializeResponseHead(status, h));
  }

  asio::awaitable<bool> writeBody(std::string_view data) {
    if (framing_ == framing::none || data.empty()) co_return true;
    if (framing_ == framing::chunked) {
      auto [ec, n] =
          co_await asio::async_write(sock_, http::make_chunk(asio::buffer(data)), httpNothrow);
      co_return !ec;
    }
    co_return co_await writeRaw(data);
  }

  asio::awaitable<bool> finishBody() {
    if (framing_ != framing::chunked) co_return true;
    auto [ec, n] = co_await asio::async_write(sock_, http::make_chunk_last(), httpNothrow);
    co_return !ec;
  }

  asio::awaitable<bool> writeRaw(std::string_view data) {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data), httpNothrow);
    co_return !ec;
  }

  asio::awaitable<bool> badRequest(std::string_view why) {
    co_await writeRaw(
        fmt::format("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request{}",
                    why));
    co_return false;
  }

  tcp::socket sock_;
  handler_ptr h_;
  beast::flat_buffer buf_;
  std::optional<request_parser> parser_;
  bool wantContinue_ = false;  // the client waits for 100 Continue before sending its body
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool headWritten_ = false;  // the reply head of the current request has gone out
  bool badBody_ = false;      // the client's request body was malformed or over a limit
  framing framing_ = framing::none;
};

// Accepts clients on acc and serves each on a coroutine of its own. Returns only when
// accepting fails for good.
template <class Proxy>
asio::awaitable<Result<void>> serveL4HTTPProxy(tcp::acceptor& acc,
                                               std::shared_ptr<const l4HTTPProxyHandler<Proxy>> h) {
  using namespace std::chrono_literals;
  auto backoff = 5ms;
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(httpNothrow);
    if (ec) {
      // Running out of descriptors or memory passes; wait a little and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE || ec.value() == EPROTO) {
        asio::steady_timer t(acc.get_executor(), backoff);
        co_await t.async_wait(httpNothrow);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        continue;
      }
      co_return Error::FromCode(ec);
    }
    backoff = 5ms;
    boost::system::error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    sock.set_option(asio::socket_base::keep_alive(true), oec);
    asio::co_spawn(acc.get_executor(), httpProxyConn<Proxy>::Serve(std::move(sock), h),
                   asio::detached);
  }
}

}  // namespace ravik::cmd
