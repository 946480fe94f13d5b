// What a stream connection needs of an HTTP/3 CONNECT request stream: its bytes both ways,
// deadlines and the ends of each direction, without blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio.hpp>

#include "internal/async_event.hpp"
#include "internal/result.hpp"

namespace ravik::api {

// The operations never block: the "try" forms report asio::error::would_block, and the caller
// then waits on the direction's event (its deadline is that direction's deadline).
class l4Stream {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~l4Stream() = default;

  // Copies payload of at most one DATA frame. End of the peer's stream: asio::error::eof; past
  // the read deadline: asio::error::timed_out. With no buffers it only reports readiness.
  virtual std::size_t tryRead(std::span<const boost::asio::mutable_buffer> bufs,
                              boost::system::error_code& ec) = 0;
  // Whether one DATA frame of n bytes can be queued now (would_block while the send window and
  // the local send buffer are full; timed_out past the write deadline).
  virtual boost::system::error_code writeReady(std::size_t n) = 0;
  // Queues exactly one DATA frame with these bytes (after writeReady said yes).
  virtual void writeFrame(std::vector<uint8_t> frame) = 0;
  virtual internal::AsyncEvent& readEvent() = 0;
  virtual internal::AsyncEvent& writeEvent() = 0;

  // Ends the send direction (QUIC FIN).
  virtual Result<void> Close() = 0;
  // Cancels the receive direction (STOP_SENDING with this HTTP/3 error code).
  virtual void CancelRead(uint64_t code) = 0;
  virtual void SetReadDeadline(time_point t) = 0;
  virtual void SetWriteDeadline(time_point t) = 0;
  void SetDeadline(time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
};

}  // namespace ravik::api
