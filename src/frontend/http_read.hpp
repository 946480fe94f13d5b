// Reading HTTP/1 messages with bounded memory and without exceptions.
//
// Beast's own read operations run the parser inside a completion handler, where a field longer
// than Beast's 64 KiB field limit throws std::length_error out of the event loop and ends the
// whole process. These helpers do the same steps with the parser call guarded, so such input
// ends only the message it arrived in. The caller's buffer limit (max_size) bounds memory for
// heads, chunk lines and trailers alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ravik::frontend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Largest chunk line (size and extensions) or trailer section taken while a body is read.
inline constexpr std::size_t kMaxChunkLineOrTrailer = 64 * 1024;

// Lets buf hold up to limit bytes, or what it already holds when that is more (the parser
// drains those before it asks for more).
inline void limitBuffer(beast::flat_buffer& buf, std::size_t limit) {
  buf.max_size(std::max(limit, buf.size()));
}

// Feeds the parser what buf holds and drops what it took. A field over Beast's own limits is
// reported as header_limit (Beast throws length_error for it).
template <bool isRequest, class Body>
boost::system::error_code putBuffered(beast::flat_buffer& buf, http::parser<isRequest, Body>& p) {
  boost::system::error_code ec;
  try {
    buf.consume(p.put(buf.data(), ec));
  } catch (const std::length_error&) {
    return http::error::header_limit;
  }
  return ec;
}

// Feeds the parser what buf holds and reads more until the parser has made progress or failed.
// need_buffer (a full buffer_body) is progress, not an error.
template <class Stream, bool isRequest, class Body>
asio::awaitable<boost::system::error_code> readSome(Stream& s, beast::flat_buffer& buf,
                                                    http::parser<isRequest, Body>& p) {
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    if (buf.size() > 0) {
      const auto ec = putBuffered(buf, p);
      if (ec == http::error::need_buffer) co_return boost::system::error_code{};
      if (ec != http::error::need_more) co_return ec;
    }
    const std::size_t room = std::min<std::size_t>(65536, buf.max_size() - buf.size());
    if (room == 0) co_return http::error::buffer_overflow;
    auto [rec, n] = co_await s.async_read_some(buf.prepare(room), nothrow);
    buf.commit(n);
    if (rec == asio::error::eof) {
      if (!p.got_some() && buf.size() == 0) co_return http::error::end_of_stream;
      boost::system::error_code eec;
      p.put_eof(eec);
      co_return eec;
    }
    if (rec) co_return rec;
  }
}

// Reads until the parser has the whole head.
template <class Stream, bool isRequest, class Body>
asio::awaitable<boost::system::error_code> readHeader(Stream& s, beast::flat_buffer& buf,
                                                      http::parser<isRequest, Body>& p) {
  while (!p.is_header_done()) {
    if (auto ec = co_await readSome(s, buf, p)) co_return ec;
  }
  co_return boost::system::error_code{};
}

// readHeader from the bytes already there, without waiting: true once the head is complete
// (ec clear) or refused (ec set); false when the rest has yet to arrive (every byte that was
// there is taken, so the caller waits for more).
template <class Socket, bool isRequest, class Body>
bool readHeaderNow(Socket& s, beast::flat_buffer& buf, http::parser<isRequest, Body>& p,
                   boost::system::error_code& ec) {
  for (;;) {
    ec = {};
    if (buf.size() > 0) {
      ec = putBuffered(buf, p);
      if (p.is_header_done()) {
        ec = {};
        return true;
      }
      if (ec && ec != http::error::need_more) return true;
    }
    const std::size_t there = s.available(ec);
    if (ec || there == 0) {
      ec = {};  // the waiting read finds the end of the stream and errors
      return false;
    }
    const std::size_t room = std::min<std::size_t>(65536, buf.max_size() - buf.size());
    if (room == 0) {
      ec = http::error::buffer_overflow;
      return true;
    }
    buf.commit(s.read_some(buf.prepare(std::min(room, there)), ec));
    if (ec) {
      ec = {};
      return false;
    }
  }
}

// Reads the next piece of a buffer_body message into [data, data + size). Returns the number of
// bytes placed there; zero with no error only when the message is complete.
template <class Stream, bool isRequest>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readBodyPiece(
    Stream& s, beast::flat_buffer& buf, http::parser<isRequest, http::buffer_body>& p, char* data,
    std::size_t size) {
  std::size_t got = 0;
  while (got == 0 && !p.is_done()) {
    auto& body = p.get().body();
    body.data = data;
    body.size = size;
    auto ec = co_await readSome(s, buf, p);
    got = size - body.size;
    if (ec) co_return std::pair{ec, got};
  }
  co_return std::pair{boost::system::error_code{}, got};
}

}  // namespace ravik::frontend
