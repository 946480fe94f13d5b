// One client connection of the HTTP proxy, served request after request: read the request,
// check the proxy credentials, hand it to CONNECT or plain forwarding, keep the connection
// while both sides allow.
#include "frontend/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "frontend/headers.hpp"
#include "frontend/http_read.hpp"

namespace ravik::frontend {

namespace {

asio::awaitable<void> sleepFor(const asio::any_io_executor& ex,
                               std::chrono::steady_clock::duration d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(httpNothrow);
}

}  // namespace

asio::awaitable<bool> readRequest(LocalClient& c, const ServerLimits& limits) {
  using namespace asio::experimental::awaitable_operators;
  c.parser.emplace();
  c.headWritten = false;
  c.parser->body_limit(boost::none);
  c.parser->header_limit(kMaxRequestHead);
  limitBuffer(c.buf, kMaxRequestHead + 4);
  const auto ex = c.sock.get_executor();
  // A client usually sends its request right behind its connect, or the next one right after
  // the last answer: a head that is already there is taken at once, sparing the timed waits (a
  // timer and two tasks each, and turns of the event loop in which other connections' work
  // comes first).
  boost::system::error_code ec;
  HeadLines lines;
  if (!readHeaderNow(c.sock, c.buf, *c.parser, lines, ec)) {
    if (!c.parser->got_some() && c.buf.size() == 0) {
      // An idle connection ends quietly, as keep-alive connections do.
      auto first = co_await (c.sock.async_wait(tcp::socket::wait_read, httpNothrow) ||
                             sleepFor(ex, limits.idle));
      if (first.index() == 1) co_return false;
    }
    auto read =
        co_await (readHeader(c.sock, c.buf, *c.parser, lines) || sleepFor(ex, limits.requestHead));
    if (read.index() == 1) co_return false;  // a head this slow is no client worth waiting for
    ec = std::get<0>(read);
  }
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
  c.badBody = false;
  const auto expect = c.req()[http::field::expect];
  if (!expect.empty()) {
    if (!beast::iequals(expect, "100-continue")) {
      co_await expectationFailed(c);
      co_return false;
    }
    c.wantContinue = c.req().version() >= 11 && !c.bodyDone();
  }
  // A framing the proxy cannot read for sure would let the rest of the body pass for a request.
  switch (checkTransferEncoding(c.req(), c.req().version())) {
    case TransferCoding::none:
    case TransferCoding::chunked:
      break;
    case TransferCoding::unsupported:
      co_await notImplemented(c);
      co_return false;
    case TransferCoding::bad:
      co_return co_await badRequest(c, ": unsupported Transfer-Encoding");
  }
  if (c.req().version() >= 11 && c.req().method_string() != "CONNECT" &&
      c.req().find(http::field::host) == c.req().end()) {
    co_return co_await badRequest(c, ": missing required Host header");
  }
  co_return true;
}

}  // namespace ravik::frontend
