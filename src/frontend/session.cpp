// One client connection of the HTTP proxy, served request after request: read the request,
// check the proxy credentials, hand it to CONNECT or plain forwarding, keep the connection
// while both sides allow.
#include "frontend/session.hpp"

#include "frontend/http_read.hpp"

namespace ravik::frontend {

namespace {

constexpr std::size_t kMaxRequestHead = 1 << 20;

}  // namespace

asio::awaitable<bool> readRequest(clientConn& c) {
  c.parser.emplace();
  c.parser->body_limit(boost::none);
  c.parser->header_limit(kMaxRequestHead);
  limitBuffer(c.buf, kMaxRequestHead + 4);
  auto ec = co_await readHeader(c.sock, c.buf, *c.parser);
  limitBuffer(c.buf, kMaxChunkLineOrTrailer);
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await headerFieldsTooLarge(c);
    } else if (isMalformed(ec)) {
      co_await badRequest(c, "");
    }
    co_return false;
  }
  c.closeAfter = !c.parser->keep_alive();
  c.wantContinue = false;
  c.headWritten = false;
  c.badBody = false;
  const auto expect = c.req()[http::field::expect];
  if (!expect.empty()) {
    if (!beast::iequals(expect, "100-continue")) {
      co_await expectationFailed(c);
      co_return false;
    }
    c.wantContinue = c.req().version() >= 11 && !c.bodyDone();
  }
  if (c.req().version() >= 11 && c.req().method_string() != "CONNECT" &&
      c.req().find(http::field::host) == c.req().end()) {
    co_return co_await badRequest(c, ": missing required Host header");
  }
  co_return true;
}

}  // namespace ravik::frontend
