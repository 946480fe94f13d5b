// One proxied TCP connection: an HTTP/3 CONNECT request stream seen as an Asio AsyncStream
// (usable by Beast, asio::ssl::stream<l4TCPConn&> and a byte relay).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "api/h3/l4_stream.hpp"
#include "internal/result.hpp"

namespace ravik::api {

// An address that is only a text.
struct l4Addr {
  std::string text;
  std::string Network() const { return "masque-l4-tcp"; }
  std::string String() const { return text; }
};

class l4TCPConn : public std::enable_shared_from_this<l4TCPConn> {
 public:
  using executor_type = boost::asio::any_io_executor;
  using time_point = std::chrono::steady_clock::time_point;

  l4TCPConn(executor_type ex, std::shared_ptr<l4Stream> stream,
            std::optional<boost::asio::ip::udp::endpoint> local, l4Addr remote);
  ~l4TCPConn();
  l4TCPConn(const l4TCPConn&) = delete;
  l4TCPConn& operator=(const l4TCPConn&) = delete;

  executor_type get_executor() { return executor_; }
  // asio::ssl::stream<l4TCPConn&> asks for its lowest layer.
  using lowest_layer_type = l4TCPConn;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  // Completes with (error_code, bytes); end of the peer's stream: asio::error::eof. Payload of
  // at most one DATA frame per read. Cancellable (per-operation cancellation slot).
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token);
  // Each call sends exactly one DATA frame with all the bytes given; an empty write sends
  // nothing (nghttp3 0.8 cannot emit an empty DATA frame). Waits while
  // the stream's send buffer or the peer's flow-control window is full.
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token);

  // Completes (error_code) once a read would not wait: payload, the end of the stream or an
  // error is there. Lets a reader hold no buffer while the stream is idle. Cancellable.
  template <class WaitToken>
  auto async_wait_read(WaitToken&& token);
  // Whether a read would complete at once.
  bool readReady() { return readReady(*stream_); }
  // A read that does not wait and does not copy: up to max bytes of one DATA frame, left where
  // they lie and held by out (would_block when nothing is there yet; see async_wait_read).
  std::size_t tryTake(std::size_t max, L4Payload& out, boost::system::error_code& ec) {
    return stream_->tryTake(max, out, ec);
  }
  // As async_write_some for the first n bytes of chunk, handed to the stream without a copy.
  template <class WriteToken>
  auto async_write_chunk(L4ChunkRef chunk, std::size_t n, WriteToken&& token);
  // The same without waiting: would_block (chunk left untouched) while the stream has no room.
  // Frames queued one after the other this way go out in one batch of packets.
  boost::system::error_code tryWriteChunk(L4ChunkRef& chunk, std::size_t n) {
    boost::system::error_code ec = stream_->writeReady(n);
    if (!ec && n > 0) stream_->writeChunk(std::move(chunk), n);
    return ec;
  }

  Result<void> CloseWrite();  // FIN
  void CloseRead();           // STOP_SENDING H3_NO_ERROR
  Result<void> Close();       // once: CloseWrite, CloseRead, onClose
  l4Addr RemoteAddr() const { return remote_; }
  std::string LocalAddr() const;  // UDP socket's local address, or "l4"
  void SetDeadline(time_point t) { stream_->SetDeadline(t); }
  void SetReadDeadline(time_point t) { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(time_point t) { stream_->SetWriteDeadline(t); }

  // Run by the first Close (set by DialContext).
  void setOnClose(std::function<void()> fn) { onClose_ = std::move(fn); }
  l4Stream& stream() { return *stream_; }

 private:
  template <class Buffers>
  struct ReadOp;
  template <class Buffers>
  struct WriteOp;
  struct WriteChunkOp;
  struct WaitReadOp;
  static bool readReady(l4Stream& s) {
    boost::system::error_code ec;
    s.tryRead({}, ec);
    return ec != boost::asio::error::would_block;
  }

  executor_type executor_;
  std::shared_ptr<l4Stream> stream_;
  std::optional<boost::asio::ip::udp::endpoint> local_;
  l4Addr remote_;
  std::atomic<bool> once_{false};
  std::function<void()> onClose_;
};

// The composed operations: try the stream; when it would block, wait on the direction's event
// (the operation's cancellation slot flows into that wait). A result that is ready at once is
// delivered through a post so that no handler runs inside its initiating function. An operation
// holds the stream, not the connection: parked in the stream's event, a hold on the connection
// would keep it alive through the stream itself, and the connection's destructor would never
// get to end a stream that its owner dropped.
template <class Buffers>
struct l4TCPConn::ReadOp {
  std::shared_ptr<l4Stream> stream;
  Buffers buffers;
  bool deferred = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code = {}) {
    namespace asio = boost::asio;
    if (self.cancelled() != asio::cancellation_type::none) {
      return self.complete(asio::error::operation_aborted, 0);
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    if (asio::buffer_size(buffers) != 0) {
      std::array<asio::mutable_buffer, 8> arr;
      std::size_t k = 0;
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && k < arr.size(); ++it) {
        arr[k++] = asio::mutable_buffer(*it);
      }
      // In the initiating call only readiness is asked; the bytes are taken after the post.
      n = stream->tryRead({arr.data(), deferred ? k : 0}, ec);
    }
    if (ec == asio::error::would_block) {
      deferred = true;
      return stream->readEvent().AsyncWait(std::move(self));
    }
    if (!deferred) {
      deferred = true;
      return asio::post(std::move(self));
    }
    self.complete(ec, n);
  }
};

template <class Buffers>
struct l4TCPConn::WriteOp {
  std::shared_ptr<l4Stream> stream;
  Buffers buffers;
  bool deferred = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code = {}) {
    namespace asio = boost::asio;
    if (self.cancelled() != asio::cancellation_type::none) {
      return self.complete(asio::error::operation_aborted, 0);
    }
    const std::size_t n = asio::buffer_size(buffers);
    boost::system::error_code ec = stream->writeReady(n);
    if (ec == asio::error::would_block) {
      deferred = true;
      return stream->writeEvent().AsyncWait(std::move(self));
    }
    if (!ec && n > 0) {
      L4ChunkRef frame = L4ChunkRef::New(n);
      asio::buffer_copy(asio::buffer(frame.data(), n), buffers);
      stream->writeChunk(std::move(frame), n);
    }
    if (!deferred) {
      deferred = true;
      return asio::post(asio::append(std::move(self), ec, n));
    }
    self.complete(ec, ec ? 0 : n);
  }

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
    self.complete(ec, ec ? 0 : n);
  }
};

struct l4TCPConn::WriteChunkOp {
  std::shared_ptr<l4Stream> stream;
  L4ChunkRef chunk;
  std::size_t n;
  bool deferred = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code = {}) {
    namespace asio = boost::asio;
    if (self.cancelled() != asio::cancellation_type::none) {
      return self.complete(asio::error::operation_aborted, 0);
    }
    boost::system::error_code ec = stream->writeReady(n);
    if (ec == asio::error::would_block) {
      deferred = true;
      return stream->writeEvent().AsyncWait(std::move(self));
    }
    if (!ec && n > 0) stream->writeChunk(std::move(chunk), n);
    chunk.reset();
    if (!deferred) {
      deferred = true;
      return asio::post(asio::append(std::move(self), ec, n));
    }
    self.complete(ec, ec ? 0 : n);
  }

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
    self.complete(ec, ec ? 0 : n);
  }
};

struct l4TCPConn::WaitReadOp {
  std::shared_ptr<l4Stream> stream;
  bool deferred = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code = {}) {
    namespace asio = boost::asio;
    if (self.cancelled() != asio::cancellation_type::none) {
      return self.complete(asio::error::operation_aborted);
    }
    if (!readReady(*stream)) {
      deferred = true;
      return stream->readEvent().AsyncWait(std::move(self));
    }
    if (!deferred) {
      deferred = true;
      return asio::post(std::move(self));
    }
    self.complete(boost::system::error_code{});
  }
};

template <class WaitToken>
auto l4TCPConn::async_wait_read(WaitToken&& token) {
  return boost::asio::async_compose<WaitToken, void(boost::system::error_code)>(WaitReadOp{stream_},
                                                                                token, executor_);
}

template <class MutableBufferSequence, class ReadToken>
auto l4TCPConn::async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
  return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
      ReadOp<MutableBufferSequence>{stream_, buffers}, token, executor_);
}

template <class ConstBufferSequence, class WriteToken>
auto l4TCPConn::async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
  return boost::asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
      WriteOp<ConstBufferSequence>{stream_, buffers}, token, executor_);
}

template <class WriteToken>
auto l4TCPConn::async_write_chunk(L4ChunkRef chunk, std::size_t n, WriteToken&& token) {
  return boost::asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
      WriteChunkOp{stream_, std::move(chunk), n}, token, executor_);
}

}  // namespace ravik::api
