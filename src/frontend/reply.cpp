// Replies to the proxy client: the server's framing of a reply head (length, chunked or close,
// Connection and Date), the body writer, the plain error reply and the server's own refusals.
#include "frontend/reply.hpp"

#include <chrono>
#include <locale>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "frontend/headers.hpp"

namespace ravik::frontend {

std::string httpDate(std::chrono::system_clock::time_point t) {
  // The English names whatever the process's locale.
  return fmt::format(std::locale::classic(), "{:%a, %d %b %Y %H:%M:%S} GMT",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

namespace {

// The reason phrase written with a status code; codes Beast does not know get a neutral one.
std::string statusText(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return fmt::format("status code {}", status);
  return std::string(reason);
}

// Writes the head of m only; its body, if any, is the caller's to frame.
template <class Body>
asio::awaitable<bool> writeHeadOf(tcp::socket& s, http::response<Body>& m) {
  http::response_serializer<Body> sr(m);
  auto [ec, n] = co_await http::async_write_header(s, sr, httpNothrow);
  co_return !ec;
}

// A whole reply as it is: no framing fields are added.
template <class Body>
asio::awaitable<void> writeAsIs(LocalClient& c, http::response<Body>& m) {
  c.headWritten = true;
  co_await http::async_write(c.sock, m, httpNothrow);
}

}  // namespace

asio::awaitable<bool> writeHead(LocalClient& c, unsigned status, http::fields h, bool bodyAllowed,
                                std::optional<std::size_t> contentLength) {
  const bool http11 = c.req().version() >= 11;
  if (!bodyAllowed) {
    c.replyFraming = Framing::none;
  } else if (contentLength || h.find(http::field::content_length) != h.end()) {
    c.replyFraming = Framing::length;
  } else if (http11) {
    c.replyFraming = Framing::chunked;
  } else {
    c.replyFraming = Framing::close;
    c.closeAfter = true;
  }
  if (!http11 && !c.closeAfter) {
    if (c.replyFraming != Framing::chunked &&
        headerHasToken(c.req()[http::field::connection], "keep-alive")) {
      if (h.find(http::field::connection) == h.end()) h.set("Connection", "keep-alive");
    } else {
      c.closeAfter = true;
    }
  }
  if (h[http::field::connection] == "close") c.closeAfter = true;
  if (c.closeAfter && h[http::field::connection] != "close") {
    h.erase(http::field::connection);
    if (http11) h.set("Connection", "close");
  }
  if (c.replyFraming == Framing::chunked) h.set("Transfer-Encoding", "chunked");
  if (h.find(http::field::date) == h.end()) {
    h.set("Date", httpDate(std::chrono::system_clock::now()));
  }
  if (contentLength) h.set("Content-Length", std::to_string(*contentLength));
  c.headWritten = true;

  // The status line is HTTP/1.1 whatever the client spoke.
  http::response<http::empty_body> res{http::response_header<>(std::move(h))};
  res.version(11);
  res.result(status);
  res.reason(statusText(status));
  co_return co_await writeHeadOf(c.sock, res);
}

asio::awaitable<bool> writeBody(LocalClient& c, std::string_view data) {
  if (c.replyFraming == Framing::none || data.empty()) co_return true;
  boost::system::error_code ec;
  if (c.replyFraming == Framing::chunked) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(c.sock, http::make_chunk(asio::buffer(data)), httpNothrow);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(c.sock, asio::buffer(data), httpNothrow);
  }
  co_return !ec;
}

asio::awaitable<bool> finishBody(LocalClient& c) {
  if (c.replyFraming != Framing::chunked) co_return true;
  auto [ec, n] = co_await asio::async_write(c.sock, http::make_chunk_last(), httpNothrow);
  co_return !ec;
}

asio::awaitable<bool> plainError(LocalClient& c, unsigned status, std::string_view msg,
                                 const http::fields* extra, bool drain) {
  http::fields h;
  h.set("Content-Type", "text/plain; charset=utf-8");
  if (extra) {
    for (const auto& f : *extra) h.insert(f.name_string(), f.value());
  }
  h.set("X-Content-Type-Options", "nosniff");
  std::string body(msg);
  body += '\n';
  if (!c.bodyDone()) {
    // An unread body must be skipped before the next request. Only one that is all here is:
    // waiting for a body that goes nowhere would let a client hold the connection, and its
    // place under the cap, for as long as it likes.
    if (!drain || !c.discardBodyNow()) c.closeAfter = true;
  }
  const bool bodyAllowed = c.req().method() != http::verb::head;
  if (!co_await writeHead(c, status, std::move(h), bodyAllowed, body.size())) co_return false;
  if (!co_await writeBody(c, body)) co_return false;
  co_return !c.closeAfter;
}

asio::awaitable<bool> writeContinue(LocalClient& c) {
  http::response<http::empty_body> res{http::status::continue_, 11};
  co_return co_await writeHeadOf(c.sock, res);
}

asio::awaitable<bool> badRequest(LocalClient& c, std::string_view why) {
  http::response<http::string_body> res{http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = "400 Bad Request";
  res.body() += why;
  co_await writeAsIs(c, res);
  co_return false;
}

asio::awaitable<void> headerFieldsTooLarge(LocalClient& c) {
  http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = "431 Request Header Fields Too Large";
  co_await writeAsIs(c, res);
}

asio::awaitable<void> expectationFailed(LocalClient& c) {
  http::response<http::empty_body> res{http::status::expectation_failed, 11};
  res.set(http::field::content_length, "0");
  res.set(http::field::connection, "close");
  co_await writeAsIs(c, res);
}

asio::awaitable<void> notImplemented(LocalClient& c) {
  http::response<http::string_body> res{http::status::not_implemented, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = "501 Not Implemented: unsupported transfer coding";
  co_await writeAsIs(c, res);
}

}  // namespace ravik::frontend
