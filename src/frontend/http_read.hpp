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
#include <string_view>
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

// Largest request head taken from a client.
inline constexpr std::size_t kMaxRequestHead = 1 << 20;

// Most header fields in one head, from a client or an origin. A parsed field costs about 80
// bytes beyond its text, twenty times an empty one's four; real heads carry a few dozen.
inline constexpr std::size_t kMaxHeaderFields = 1000;

// Counts the lines of a head as its bytes arrive, across reads and whatever the parser has
// taken already: Beast parses the fields of a head line by line, so their number must be known
// before it sees them.
class HeadLines {
 public:
  // Looks at the bytes of buf not seen yet. False once the head has more than kMaxHeaderFields
  // fields.
  bool Scan(const beast::flat_buffer& buf) {
    const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    while (!ended_ && seen_ < data.size()) {
      const std::size_t nl = data.find('\n', seen_);
      if (nl == std::string_view::npos) {
        lineLen_ += data.size() - seen_;
        seen_ = data.size();
        break;
      }
      lineLen_ += nl - seen_;
      seen_ = nl + 1;
      if (lineLen_ <= 1 && lines_ > 0) {
        ended_ = true;  // the blank line
        break;
      }
      lineLen_ = 0;
      if (++lines_ > kMaxHeaderFields + 1) return false;  // the start line and the fields
    }
    return true;
  }
  // The parser took n bytes, all seen, from the front of the buffer.
  void Consumed(std::size_t n) { seen_ -= std::min(n, seen_); }

 private:
  std::size_t seen_ = 0;
  std::size_t lines_ = 0;
  std::size_t lineLen_ = 0;
  bool ended_ = false;
};

// Lets buf hold up to limit bytes, or what it already holds when that is more (the parser
// drains those before it asks for more).
inline void limitBuffer(beast::flat_buffer& buf, std::size_t limit) {
  buf.max_size(std::max(limit, buf.size()));
}

// Feeds the parser what buf holds and drops what it took. A field over Beast's own limits (Beast
// throws length_error for it) and a head with more than kMaxHeaderFields fields, refused before
// Beast parses them, are reported as header_limit. What Beast takes of a head still counts
// against the room that buf's limit gives the head.
template <bool isRequest, class Body>
boost::system::error_code putBuffered(beast::flat_buffer& buf, http::parser<isRequest, Body>& p,
                                      HeadLines& lines) {
  const bool inHead = !p.is_header_done();
  if (inHead && !lines.Scan(buf)) return http::error::header_limit;
  boost::system::error_code ec;
  std::size_t used = 0;
  try {
    used = p.put(buf.data(), ec);
  } catch (const std::length_error&) {
    return http::error::header_limit;
  }
  buf.consume(used);
  if (inHead) {
    lines.Consumed(used);
    buf.max_size(buf.max_size() - used);
  }
  return ec;
}

// putBuffered for a message whose head is done, or with no head seen before.
template <bool isRequest, class Body>
boost::system::error_code putBuffered(beast::flat_buffer& buf, http::parser<isRequest, Body>& p) {
  HeadLines lines;
  return putBuffered(buf, p, lines);
}

// Feeds the parser what buf holds and reads more until the parser has made progress or failed.
// need_buffer (a full buffer_body) is progress, not an error.
template <class Stream, bool isRequest, class Body>
asio::awaitable<boost::system::error_code> readSome(Stream& s, beast::flat_buffer& buf,
                                                    http::parser<isRequest, Body>& p,
                                                    HeadLines& lines) {
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    if (buf.size() > 0) {
      const auto ec = putBuffered(buf, p, lines);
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

// Reads until the parser has the whole head; lines counts it from where an earlier read left.
template <class Stream, bool isRequest, class Body>
asio::awaitable<boost::system::error_code> readHeader(Stream& s, beast::flat_buffer& buf,
                                                      http::parser<isRequest, Body>& p,
                                                      HeadLines& lines) {
  while (!p.is_header_done()) {
    if (auto ec = co_await readSome(s, buf, p, lines)) co_return ec;
  }
  co_return boost::system::error_code{};
}

template <class Stream, bool isRequest, class Body>
asio::awaitable<boost::system::error_code> readHeader(Stream& s, beast::flat_buffer& buf,
                                                      http::parser<isRequest, Body>& p) {
  HeadLines lines;
  co_return co_await readHeader(s, buf, p, lines);
}

// Reads into buf what the socket holds now, without waiting. Zero when there is nothing (or
// the socket failed: a waiting read then reports it) or buf is full.
template <class Socket>
std::size_t readAvailable(Socket& s, beast::flat_buffer& buf) {
  boost::system::error_code ec;
  const std::size_t there = s.available(ec);
  const std::size_t room = std::min<std::size_t>(65536, buf.max_size() - buf.size());
  if (ec || there == 0 || room == 0) return 0;
  const std::size_t n = s.read_some(buf.prepare(std::min(room, there)), ec);
  buf.commit(n);
  return ec ? 0 : n;
}

// readHeader from the bytes already there, without waiting: true once the head is complete
// (ec clear) or refused (ec set); false when the rest has yet to arrive (every byte that was
// there is taken, so the caller waits for more).
template <class Socket, bool isRequest, class Body>
bool readHeaderNow(Socket& s, beast::flat_buffer& buf, http::parser<isRequest, Body>& p,
                   HeadLines& lines, boost::system::error_code& ec) {
  for (;;) {
    ec = {};
    if (buf.size() > 0) {
      ec = putBuffered(buf, p, lines);
      if (p.is_header_done()) {
        ec = {};
        return true;
      }
      if (ec && ec != http::error::need_more) return true;
    }
    if (buf.size() >= buf.max_size()) {
      ec = http::error::buffer_overflow;
      return true;
    }
    ec = {};
    // The waiting read finds the end of the stream or an error.
    if (readAvailable(s, buf) == 0) return false;
  }
}

// Reads the next piece of a buffer_body message into [data, data + size). Returns the number of
// bytes placed there; zero with no error only when the message is complete.
template <class Stream, bool isRequest>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readBodyPiece(
    Stream& s, beast::flat_buffer& buf, http::parser<isRequest, http::buffer_body>& p, char* data,
    std::size_t size) {
  std::size_t got = 0;
  HeadLines lines;  // the head is done
  while (got == 0 && !p.is_done()) {
    auto& body = p.get().body();
    body.data = data;
    body.size = size;
    auto ec = co_await readSome(s, buf, p, lines);
    got = size - body.size;
    if (ec) co_return std::pair{ec, got};
  }
  co_return std::pair{boost::system::error_code{}, got};
}

}  // namespace ravik::frontend
