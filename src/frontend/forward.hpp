// Plain (non-CONNECT) proxy requests: the request re-issued to the origin over a stream
// connection (TLS for https), the client's body sent up, and the origin's answer copied back,
// gzip decoded when the proxy asked for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "frontend/content_type.hpp"
#include "frontend/forward_target.hpp"
#include "frontend/gzip_decoder.hpp"
#include "frontend/headers.hpp"
#include "frontend/http_read.hpp"
#include "frontend/local_client.hpp"
#include "frontend/proxy_concepts.hpp"
#include "frontend/relay.hpp"
#include "frontend/reply.hpp"
#include "internal/result.hpp"

namespace ravik::frontend {

inline constexpr std::size_t kMaxResponseHead = 256 * 1024;  // as browsers take

// TLS client settings for https origins: system roots, peer verification.
asio::ssl::context& forwardTLSContext();

// Logs the failed request and answers 503; drain as for plainError.
asio::awaitable<bool> forwardFailed(LocalClient& c, const ForwardTarget& ft, const Error& err,
                                    bool drain);

// Logs an answer whose transfer coding the proxy cannot read and answers 502.
asio::awaitable<bool> badGateway(LocalClient& c, const ForwardTarget& ft,
                                 std::string_view transferEncoding);

// Whether the proxy asks the origin for gzip itself (and then decodes the answer): the client
// asked for no encoding and no range, and the answer has a body.
bool addsGzip(const http::request_header<>& req);

// The head sent to the origin: origin form, the request's host as Host, a User-Agent, framing
// of the proxy's own, the URL's credentials, the client's other fields under canonical names
// without the Proxy-* ones, and Accept-Encoding when addsGzip.
http::request<http::empty_body> outboundHead(LocalClient& c, const ForwardTarget& ft);

// The reply's fields for the origin's answer head: the origin's fields under canonical names,
// without its framing, and without encoding and length when the body is decoded here.
http::fields replyFields(const http::response_parser<http::buffer_body>& origin, bool decoded);

// Error texts of the transport for a failed handshake and a missing or broken answer head.
Error tlsError(const boost::system::error_code& ec);
Error responseError(const boost::system::error_code& ec);

// Gives asio::ssl::stream a transport that it does not own.
template <streamConn Conn>
class StreamRef {
 public:
  using executor_type = typename Conn::executor_type;
  using lowest_layer_type = StreamRef;
  explicit StreamRef(Conn& c) : c_(&c) {}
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

template <class Stream>
asio::awaitable<boost::system::error_code> tlsHandshake(Stream& tls) {
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, httpNothrow);
  co_return ec;
}

template <class Stream>
asio::awaitable<boost::system::error_code> writeRequestHead(Stream& up,
                                                            http::request<http::empty_body>& m) {
  http::request_serializer<http::empty_body> sr(m);
  auto [ec, n] = co_await http::async_write_header(up, sr, httpNothrow);
  co_return ec;
}

// Copies the client's request body to up. False when the client side failed; an upstream
// write failure leaves the outcome to the answer (the origin may have answered already).
template <class Stream>
asio::awaitable<bool> uploadBody(LocalClient& c, Stream& up, bool chunked) {
  auto buf = std::make_unique<char[]>(kProxyIOBufferSize);
  bool upOK = true;
  while (!c.bodyDone()) {
    auto [ec, got] = co_await c.readBodyPiece(buf.get(), kProxyIOBufferSize);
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
      c.badBody = isMalformed(ec);
      co_return false;
    }
  }
  if (chunked && upOK) co_await asio::async_write(up, http::make_chunk_last(), httpNothrow);
  co_return true;
}

// Reads the origin's answer (through ubuf) and writes it to the client. Returns whether the
// client connection can carry another request. A 101 answer to a client that asked for an
// upgrade (switched given) has only its head relayed and sets *switched: both sides then speak
// another protocol, and ubuf holds the origin's first bytes of it.
template <class Stream>
asio::awaitable<bool> respond(LocalClient& c, Stream& up, beast::flat_buffer& ubuf,
                              const ForwardTarget& ft, bool isHead, bool requestedGzip,
                              bool* switched) {
  std::optional<http::response_parser<http::buffer_body>> rp;
  for (;;) {
    rp.emplace();
    rp->body_limit(boost::none);
    rp->header_limit(kMaxResponseHead);
    if (isHead) rp->skip(true);
    limitBuffer(ubuf, kMaxResponseHead + 4);
    auto ec = co_await readHeader(up, ubuf, *rp);
    if (ec) co_return co_await forwardFailed(c, ft, responseError(ec), false);
    const unsigned code = rp->get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;  // interim answers
    break;
  }
  limitBuffer(ubuf, kMaxChunkLineOrTrailer);
  const unsigned status = rp->get().result_int();
  if (status == 101) {
    if (!switched) {
      co_return co_await forwardFailed(c, ft, Error::New("101 answer to a request without Upgrade"),
                                       false);
    }
    if (!co_await writeHead(c, status, replyFields(*rp, false), false, std::nullopt)) {
      co_return false;
    }
    *switched = true;
    co_return false;
  }
  const bool gz = requestedGzip && beast::iequals(rp->get()[http::field::content_encoding], "gzip");
  http::fields h = replyFields(*rp, gz);
  const bool bodyAllowed = !isHead && status >= 200 && status != 204 && status != 304;
  if (bodyAllowed) {
    // Only plain chunked is read here; any other coding would be passed on misread.
    const auto te = checkTransferEncoding(rp->get().base(), rp->get().version());
    if (te == TransferCoding::unsupported || te == TransferCoding::bad) {
      co_return co_await badGateway(c, ft, rp->get()[http::field::transfer_encoding]);
    }
  }

  auto buf = std::make_unique<char[]>(kProxyIOBufferSize);
  std::optional<GzipDecoder> decoder;
  if (gz) decoder.emplace();
  bool ended = !bodyAllowed || rp->is_done();
  // Next piece of the body, empty at its end; an error cuts the body short. A decoded body
  // comes a bounded slice at a time, each written out before more is decoded; the origin's
  // piece in buf is read again only once its slices are all out.
  auto next = [&]() -> asio::awaitable<Result<std::string_view>> {
    for (;;) {
      if (decoder) {
        auto slice = decoder->Next();
        if (!slice) co_return slice.error();
        if (!slice->empty()) co_return *slice;
        if (ended) {
          if (auto f = decoder->Finish(); !f) co_return f.error();
        }
      }
      if (ended) co_return std::string_view();
      auto [ec, got] = co_await readBodyPiece(up, ubuf, *rp, buf.get(), kProxyIOBufferSize);
      if (ec == asio::ssl::error::stream_truncated && rp->is_done()) ec = {};
      if (ec) co_return Error::FromCode(ec);
      ended = rp->is_done();
      std::string_view piece(buf.get(), got);
      if (decoder) {
        decoder->Feed(piece);
      } else if (!piece.empty()) {
        co_return piece;
      }
    }
  };

  std::optional<Result<std::string_view>> first;
  if (bodyAllowed && h.find("Content-Type") == h.end() && h.find("Content-Encoding") == h.end()) {
    first = co_await next();
    if (*first && !(*first)->empty()) h.set("Content-Type", detectContentType(**first));
  }
  if (!co_await writeHead(c, status, std::move(h), bodyAllowed, std::nullopt)) co_return false;
  for (;;) {
    // No co_await inside a conditional expression: GCC 12 destroys the wrong temporary there.
    if (!first) first = co_await next();
    Result<std::string_view> piece = std::move(*first);
    first.reset();
    if (!piece) {
      c.closeAfter = true;  // the client must see the body cut short, not complete
      co_return false;
    }
    if (piece->empty()) break;
    if (!co_await writeBody(c, *piece)) co_return false;
  }
  if (!co_await finishBody(c)) co_return false;
  co_return !c.closeAfter;
}

// The TLS stream to an origin as the byte relay sees it: it cannot half-close (the origin sees
// the end when the stream connection closes), and closing belongs to the stream's owner.
template <class Stream>
struct TlsRelaySide {
  using executor_type = typename Stream::executor_type;
  Stream& s;
  executor_type get_executor() { return s.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return s.async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return s.async_write_some(b, std::forward<Token>(t));
  }
  Result<void> Close() { return {}; }
};

// After a 101: the client connection and up carry the new protocol, relayed byte for byte as a
// tunnel, starting with what each side sent that was already read (the origin's in fromOrigin,
// the client's in its read buffer).
template <class Stream>
asio::awaitable<void> relaySwitched(LocalClient& c, Stream& up, beast::flat_buffer& fromOrigin) {
  c.hijacked = true;
  std::string toOrigin = beast::buffers_to_string(c.buf.data());
  c.buf.consume(c.buf.size());
  if (fromOrigin.size() > 0) {
    auto [ec, n] = co_await asio::async_write(c.sock, fromOrigin.data(), httpNothrow);
    if (ec) {
      relayClose(c.sock);
      co_return;
    }
  }
  if constexpr (closer<Stream>) {
    co_await RelayTCP(c.sock, up, std::move(toOrigin));
  } else {
    TlsRelaySide<Stream> side{up};
    co_await RelayTCP(c.sock, side, std::move(toOrigin));
  }
}

// Sends the request of c to the origin over up and copies the answer back.
template <class Stream>
asio::awaitable<bool> exchange(LocalClient& c, Stream& up, const ForwardTarget& ft) {
  using namespace asio::experimental::awaitable_operators;
  const bool isHead = c.req().method() == http::verb::head;
  const bool chunkedOut = c.parser->chunked();
  const bool requestedGzip = addsGzip(c.req());
  auto head = outboundHead(c, ft);
  auto wrote = co_await c.whileClientPresent(writeRequestHead(up, head));
  if (!wrote) co_return false;
  if (*wrote) co_return co_await forwardFailed(c, ft, Error::FromCode(*wrote), true);
  if (c.wantContinue) {
    c.wantContinue = false;
    if (!co_await writeContinue(c)) co_return false;
  }

  // The body goes up while the answer comes back, as the origin may answer early.
  auto upload = [&]() -> asio::awaitable<void> {
    if (!c.bodyDone() && !co_await uploadBody(c, up, chunkedOut)) co_return;
    co_await waitClientGone(c.sock);
  };
  beast::flat_buffer ubuf;
  bool switched = false;
  const bool upgradeAsked = c.bodyDone() && c.req().find(http::field::upgrade) != c.req().end();
  auto r = co_await (
      respond(c, up, ubuf, ft, isHead, requestedGzip, upgradeAsked ? &switched : nullptr) ||
      upload());
  if (r.index() == 1) {
    if (c.badBody && !c.headWritten) co_await badRequest(c, "");
    co_return false;
  }
  if (switched) {
    co_await relaySwitched(c, up, ubuf);
    co_return false;
  }
  co_return std::get<0>(r) && c.bodyDone();
}

// Owns the stream connection of one forwarded request and closes it when the request ends,
// however it ends: an answer, an error, the client leaving, an exception, an abandoned
// coroutine. No way out of the request can leave its stream open on the shared connection.
template <streamConn Conn>
class UpstreamOwner {
 public:
  explicit UpstreamOwner(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~UpstreamOwner() { relayClose(*c_); }
  UpstreamOwner(const UpstreamOwner&) = delete;
  UpstreamOwner& operator=(const UpstreamOwner&) = delete;
  Conn& operator*() const { return *c_; }

 private:
  std::shared_ptr<Conn> c_;
};

// Forwards the plain request of c through proxy. Returns whether the connection can carry
// another request.
template <streamProxy Proxy>
asio::awaitable<bool> handleL4HTTPForward(LocalClient& c, Proxy& proxy) {
  auto ft = makeForwardTarget(c.req().target(), c.req()[http::field::host]);
  if (!ft) co_return co_await badRequest(c, "");
  if (ft->err) co_return co_await forwardFailed(c, *ft, *ft->err, true);

  auto dialed = co_await c.whileClientPresent(proxy.DialContext(ft->dialAddr));
  if (!dialed) co_return false;
  if (!*dialed) co_return co_await forwardFailed(c, *ft, dialed->error(), true);
  using Conn = DialedConn<Proxy>;
  UpstreamOwner<Conn> conn(std::move(**dialed));

  if (ft->scheme == "https") {
    asio::ssl::stream<StreamRef<Conn>> tls(StreamRef<Conn>(*conn), forwardTLSContext());
    boost::system::error_code addrErr;
    asio::ip::make_address(ft->hostname, addrErr);
    if (addrErr) SSL_set_tlsext_host_name(tls.native_handle(), ft->hostname.c_str());
    tls.set_verify_callback(asio::ssl::host_name_verification(ft->hostname));
    auto hs = co_await c.whileClientPresent(tlsHandshake(tls));
    if (!hs) co_return false;
    if (*hs) co_return co_await forwardFailed(c, *ft, tlsError(*hs), true);
    co_return co_await exchange(c, tls, *ft);
  }
  co_return co_await exchange(c, *conn, *ft);
}

}  // namespace ravik::frontend
