// Plain (non-CONNECT) proxy requests: the request re-issued to the origin over a stream
// connection (TLS for https), the client's body sent up, and the origin's answer copied back,
// gzip decoded when the proxy asked for it.
#include "frontend/forward.hpp"

#include "frontend/headers.hpp"
#include "internal/logger.hpp"
#include "internal/text.hpp"
#include "platform/system_roots.hpp"

namespace ravik::frontend {

namespace {

// Sent as User-Agent when the client named none.
constexpr std::string_view kDefaultUserAgent = "ravik-http-client/1.1";

}  // namespace

asio::ssl::context& forwardTLSContext() {
  // Built once, on the first call, and shared by every https forward.
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    platform::LoadSystemRoots(c.native_handle());
    c.set_verify_mode(asio::ssl::verify_peer, ec);
    return c;
  }();
  return ctx;
}

asio::awaitable<bool> forwardFailed(LocalClient& c, const ForwardTarget& ft, const Error& err,
                                    bool drain) {
  // The client's target, and the error that may repeat it, go to the console unquoted.
  log::Printf("l4 http proxy: request to {} failed: {}", internal::EscapeControls(ft.logURL),
              internal::EscapeControls(err.message()));
  // Passes drain on to plainError unchanged.
  co_return co_await plainError(c, 503, "Failed to reach destination", nullptr, drain);
}

asio::awaitable<bool> badGateway(LocalClient& c, const ForwardTarget& ft,
                                 std::string_view transferEncoding) {
  log::Printf("l4 http proxy: request to {} failed: unsupported Transfer-Encoding {}",
              internal::EscapeControls(ft.logURL),
              internal::Quote(transferEncoding.substr(0, 256)));
  co_return co_await plainError(c, 502, "Bad transfer coding from destination", nullptr, false);
}

bool addsGzip(const http::request_header<>& req) {
  // A client-sent Accept-Encoding or Range, or a HEAD request, keeps the proxy from adding gzip.
  // For example, a plain GET without either field gets gzip.
  return req.find(http::field::accept_encoding) == req.end() &&
         req.find(http::field::range) == req.end() && req.method() != http::verb::head;
}

http::request<http::empty_body> outboundHead(LocalClient& c, const ForwardTarget& ft) {
  const auto& r = c.req();
  http::request<http::empty_body> m;
  m.version(11);
  m.method_string(r.method_string());
  m.target(ft.requestURI);
  m.insert(http::field::host, ft.hostHeader);
  auto ua = r.find(http::field::user_agent);
  m.insert(http::field::user_agent,
           ua == r.end() ? kDefaultUserAgent : std::string_view(ua->value()));
  // A chunked client body goes up chunked. Otherwise a POST with no body still gets
  // "Content-Length: 0", while a bodiless GET or HEAD gets no length at all.
  if (c.parser->chunked()) {
    m.insert(http::field::transfer_encoding, "chunked");
  } else {
    const uint64_t len = c.parser->content_length().value_or(0);
    if (len > 0 || (r.method() != http::verb::get && r.method() != http::verb::head)) {
      m.insert(http::field::content_length, std::to_string(len));
    }
  }
  // The URL's credentials are used only when the client sent no Authorization of its own; the
  // client's own is copied by the loop below.
  if (!ft.authorization.empty() && r.find(http::field::authorization) == r.end()) {
    m.insert(http::field::authorization, ft.authorization);
  }
  // The skipped fields were either written above with the proxy's values or are meant for the
  // proxy only.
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
    m.insert(canonicalHeaderKey(f.name_string()), f.value());
  }
  // This cannot duplicate a client field, since addsGzip is false whenever the client sent
  // Accept-Encoding.
  if (addsGzip(r)) m.insert(http::field::accept_encoding, "gzip");
  return m;
}

http::fields replyFields(const http::response_parser<http::buffer_body>& origin, bool decoded) {
  http::fields own;
  for (const auto& f : origin.get().base()) {
    // The origin's framing is dropped: Transfer-Encoding always, and Content-Length when the body
    // came chunked.
    if (f.name() == http::field::transfer_encoding) continue;
    if (f.name() == http::field::content_length && origin.chunked()) continue;
    own.insert(f.name_string(), f.value());
  }
  http::fields h;
  copyHeader(h, own);
  // A decoded body is neither gzip-encoded nor of the origin's compressed length.
  if (decoded) {
    h.erase("Content-Encoding");
    h.erase("Content-Length");
  }
  return h;
}

Error tlsError(const boost::system::error_code& ec) {
  return Errorf("tls: {}", ec.message());
}

Error responseError(const boost::system::error_code& ec) {
  // A clean close, an end of stream, or a TLS stream cut off without a proper shutdown all read as
  // "EOF".
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return Error::New("EOF");
  }
  return Error::FromCode(ec);
}

}  // namespace ravik::frontend
