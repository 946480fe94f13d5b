// One HTTP/3 request stream of the tunnel connection: the CONNECT request, its response header,
// and the DATA frames both ways with flow control that follows the application's consumption.
#pragma once

#include <nghttp3/nghttp3.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "api/h3/frame_scanner.hpp"
#include "api/h3/l4_stream.hpp"
#include "internal/async_event.hpp"
#include "internal/result.hpp"

namespace ravik::api {

class H3ClientConn;

// The field section size announced in SETTINGS.
inline constexpr uint64_t kMaxFieldSectionSize = 10485760;
// The largest response HEADERS frame taken: a CONNECT answer is a status and a few fields, and
// header bytes bypass flow control, so a larger one would let the endpoint grow our memory.
inline constexpr uint64_t kMaxResponseHeadersFrame = 64 * 1024;

class H3Stream : public l4Stream, public std::enable_shared_from_this<H3Stream> {
 public:
  H3Stream(std::shared_ptr<H3ClientConn> conn, int64_t id);
  ~H3Stream() override;

  int64_t id() const { return id_; }
  // Sends the CONNECT request header for this authority.
  Result<void> SendConnect(const std::string& authority);
  // The status of the first response header. Cancellable.
  boost::asio::awaitable<Result<int>> ReadResponse();
  // Abandons both directions (RESET_STREAM and STOP_SENDING with this code).
  void Abort(uint64_t code);
  // Payload bytes handed to the transport so far (tests).
  uint64_t bytesWritten() const { return bytesWritten_; }

  // l4Stream
  std::size_t tryRead(std::span<const boost::asio::mutable_buffer> bufs,
                      boost::system::error_code& ec) override;
  boost::system::error_code writeReady(std::size_t n) override;
  void writeFrame(std::vector<uint8_t> frame) override;
  void writeChunk(L4ChunkRef chunk, std::size_t n) override;
  std::size_t tryTake(std::size_t max, L4Payload& out, boost::system::error_code& ec) override;
  internal::AsyncEvent& readEvent() override { return readEvent_; }
  internal::AsyncEvent& writeEvent() override { return writeEvent_; }
  Result<void> Close() override;
  void CancelRead(uint64_t code) override;
  void SetReadDeadline(time_point t) override;
  void SetWriteDeadline(time_point t) override;

  // Events from the connection.
  // Follows the frame layout of the incoming bytes (before nghttp3 parses them); false when a
  // HEADERS frame is larger than allowed.
  bool scanFrames(const uint8_t* data, size_t len);
  void onHeader(int32_t token, std::string_view value);
  void onEndHeaders();
  void onData(const uint8_t* data, size_t len);
  void onEndStream();
  void onPeerReset(uint64_t code);
  void onPeerStopSending(uint64_t code);
  void onAcked(uint64_t n);
  void onClosed(uint64_t code);
  void fail(const Error& err, boost::system::error_code ec);
  nghttp3_ssize readData(nghttp3_vec* vec, size_t n, uint32_t* flags);

 private:
  void releaseCredit(uint64_t n);
  // How much one read may take now (at most one frame); 0 with ec set when nothing.
  size_t readable(boost::system::error_code& ec) const;
  // After a read took n bytes from the front.
  void advance(size_t n);
  void finishRead(size_t total);
  // Discards received bytes nobody will read and returns their flow-control credit.
  void dropUnread();
  void wakeReader() { readEvent_.Notify(); }
  void wakeWriter() { writeEvent_.Notify(); }
  bool pastReadDeadline() const;
  bool pastWriteDeadline() const;

  std::shared_ptr<H3ClientConn> conn_;
  int64_t id_;
  // Each direction's deadline is its event's deadline.
  internal::AsyncEvent readEvent_, writeEvent_;

  // Response.
  bool submitted_ = false;
  bool headersSeen_ = false;  // first header section started
  bool headersDone_ = false;
  int status_ = 0;
  bool statusBad_ = false;

  // Receive side: payload not yet read (the chunks from rxPos_ in the first on), and for each
  // DATA frame how much of it is still to be read, since a read never spans two frames. A window
  // full of tiny frames costs a few bytes per frame, not an allocation each. Chunks fill up in
  // turn and never move, so a reader can take bytes where they lie; a drained stream holds none.
  struct RxChunk {
    L4ChunkRef chunk;
    size_t len = 0;
  };
  H3FrameScanner scan_;
  std::deque<RxChunk> rxChunks_;
  size_t rxPos_ = 0;
  size_t rxSize_ = 0;
  std::deque<uint64_t> rxFrameLeft_;
  bool rxFin_ = false;
  bool readShut_ = false;
  std::optional<boost::system::error_code> rxErr_;
  std::optional<Error> rxError_;

  // Send side: frames kept until acknowledged (nghttp3 refers to their bytes).
  struct TxFrame {
    L4ChunkRef chunk;
    size_t size = 0;
  };
  std::deque<TxFrame> tx_;
  size_t handed_ = 0;      // frames of tx_ already given to nghttp3
  uint64_t unacked_ = 0;   // bytes in tx_
  uint64_t ackCarry_ = 0;  // acknowledged bytes not yet matched to whole frames
  uint64_t frontAcked_ = 0;
  bool finQueued_ = false;
  std::optional<boost::system::error_code> txErr_;
  uint64_t bytesWritten_ = 0;
};

}  // namespace ravik::api
