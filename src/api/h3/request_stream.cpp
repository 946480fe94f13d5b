#include "api/h3/request_stream.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "api/h3/client_conn.hpp"
#include "internal/cancelled.hpp"

namespace ravik::api {

namespace asio = boost::asio;

namespace {

// Bytes a writer may queue beyond what the endpoint acknowledged; then writes wait. The frame
// count is bounded too, so a writer of tiny frames cannot pile up records instead.
constexpr uint64_t kMaxUnacked = 2 * 1024 * 1024;
constexpr size_t kMaxQueuedFrames = 4096;
constexpr uint64_t kWriterWakeRoom = 2 * L4Chunk::kSize;
constexpr uint64_t kFrameData = 0x00, kFrameHeaders = 0x01;
// A reader is woken once a whole DATA frame is here or at least this much: an endpoint that
// sends one datagram at a time then costs one read and one TCP write per frame rather than per
// datagram, and a long frame arriving goes out in TCP writes of this size or more rather than
// one per 32 KiB. Half the stream window when that is smaller, or a frame larger than the window
// would wait for credit that only its own reading gives back.
constexpr size_t kWakeBytes = 128 * 1024;

nghttp3_nv header(std::string_view name, std::string_view value) {
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP3_NV_FLAG_NONE};
}

nghttp3_ssize readDataTrampoline(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t n,
                                 uint32_t* flags, void*, void* sud) {
  return static_cast<H3Stream*>(sud)->readData(vec, n, flags);
}

}  // namespace

H3Stream::H3Stream(std::shared_ptr<H3ClientConn> conn, int64_t id)
    : conn_(std::move(conn)),
      id_(id),
      readEvent_(conn_->quic().executor()),
      writeEvent_(conn_->quic().executor()) {}

H3Stream::~H3Stream() {
  // Bytes nobody read still hold stream credit.
  dropUnread();
}

Result<void> H3Stream::SendConnect(const std::string& authority) {
  static const std::string userAgent = "nghttp3/" NGHTTP3_VERSION;
  const nghttp3_nv nva[] = {
      header(":authority", authority),
      header(":method", "CONNECT"),
      header("accept-encoding", "gzip"),
      header("user-agent", userAgent),
  };
  static const nghttp3_data_reader dr{&readDataTrampoline};
  if (rxError_) return *rxError_;
  int rv = nghttp3_conn_submit_request(conn_->native(), id_, nva, std::size(nva), &dr, this);
  if (rv != 0) return Errorf("http3: cannot send request: {}", nghttp3_strerror(rv));
  submitted_ = true;
  conn_->submitted(this);
  return {};
}

asio::awaitable<Result<int>> H3Stream::ReadResponse() {
  auto me = shared_from_this();
  for (;;) {
    if (headersDone_) {
      if (statusBad_) co_return Error::New("http3: malformed response status");
      co_return status_;
    }
    if (rxError_) co_return *rxError_;
    if (rxFin_ || readShut_) co_return Error::New("http3: stream ended before the response");
    if (pastReadDeadline()) co_return Error::FromCode(asio::error::timed_out);
    if (auto woke = co_await internal::WaitUnlessCancelled(readEvent_); !woke) {
      co_return woke.error();
    }
  }
}

void H3Stream::dropUnread() {
  const uint64_t unread = rxSize_;
  // A reader's write in flight keeps its own references to the chunks it took.
  rxChunks_.clear();
  rxPos_ = 0;
  rxSize_ = 0;
  rxFrameLeft_.clear();
  releaseCredit(unread);
}

void H3Stream::Abort(uint64_t code) {
  finQueued_ = true;
  readShut_ = true;
  dropUnread();
  conn_->abortStream(id_, code);
  if (!txErr_) txErr_ = asio::error::operation_aborted;
  wakeReader();
  wakeWriter();
}

// Receive side.

bool H3Stream::scanFrames(const uint8_t* p, size_t n) {
  return scan_.Feed(p, n, [this](uint64_t type, uint64_t len) {
    if (type == kFrameHeaders && len > kMaxResponseHeadersFrame) return false;
    if (type == kFrameData && len > 0 && !readShut_ && !rxErr_) rxFrameLeft_.push_back(len);
    return true;
  });
}

void H3Stream::onHeader(int32_t token, std::string_view value) {
  if (headersDone_ || token != NGHTTP3_QPACK_TOKEN__STATUS) return;
  headersSeen_ = true;
  int st = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), st);
  if (ec != std::errc() || end != value.data() + value.size() || value.size() != 3) {
    statusBad_ = true;
  }
  status_ = st;
}

void H3Stream::onEndHeaders() {
  if (headersDone_) return;  // trailers or a final response after 1xx: not considered
  headersDone_ = true;
  if (!headersSeen_) statusBad_ = true;
  wakeReader();
}

void H3Stream::onData(const uint8_t* data, size_t len) {
  if (readShut_ || rxErr_) {
    releaseCredit(len);
    return;
  }
  // Unread payload never exceeds the stream window: frame headers get their stream credit at
  // once, payload only when read.
  rxSize_ += len;
  while (len > 0) {
    if (rxChunks_.empty() || rxChunks_.back().len == rxChunks_.back().chunk->capacity()) {
      rxChunks_.push_back(RxChunk{L4ChunkRef::New(), 0});
    }
    RxChunk& b = rxChunks_.back();
    const size_t k = std::min(len, b.chunk->capacity() - b.len);
    std::memcpy(b.chunk.data() + b.len, data, k);
    b.len += k;
    data += k;
    len -= k;
  }
  const size_t avail = rxSize_;
  const uint64_t wakeAt = std::min<uint64_t>(kWakeBytes, conn_->streamWindow() / 2);
  if (avail >= wakeAt || rxFrameLeft_.empty() || avail >= rxFrameLeft_.front()) wakeReader();
}

void H3Stream::onEndStream() {
  rxFin_ = true;
  wakeReader();
}

void H3Stream::onPeerReset(uint64_t code) {
  dropUnread();
  if (!rxErr_) {
    rxErr_ = asio::error::connection_reset;
    rxError_ = Errorf("http3: stream reset by the endpoint (error code 0x{:x})", code);
  }
  wakeReader();
}

size_t H3Stream::readable(boost::system::error_code& ec) const {
  ec = {};
  if (rxErr_) {
    ec = *rxErr_;
    return 0;
  }
  if (readShut_) {
    ec = asio::error::eof;
    return 0;
  }
  if (pastReadDeadline()) {
    ec = asio::error::timed_out;
    return 0;
  }
  if (rxSize_ == 0) {
    // At the FIN even a frame cut short ends the stream.
    if (rxFin_) {
      ec = asio::error::eof;
    } else {
      ec = asio::error::would_block;
    }
    return 0;
  }
  if (rxFrameLeft_.empty()) return rxSize_;
  return static_cast<size_t>(std::min<uint64_t>(rxSize_, rxFrameLeft_.front()));
}

void H3Stream::advance(size_t n) {
  rxPos_ += n;
  if (rxPos_ == rxChunks_.front().len) {
    rxChunks_.pop_front();
    rxPos_ = 0;
  }
}

void H3Stream::finishRead(size_t total) {
  rxSize_ -= total;
  if (!rxFrameLeft_.empty()) {
    rxFrameLeft_.front() -= total;
    if (rxFrameLeft_.front() == 0) rxFrameLeft_.pop_front();
  }
  releaseCredit(total);
}

std::size_t H3Stream::tryRead(std::span<const asio::mutable_buffer> bufs,
                              boost::system::error_code& ec) {
  const size_t limit = readable(ec);
  if (limit == 0) return 0;
  size_t total = 0;
  for (const auto& b : bufs) {
    size_t off = 0;
    while (off < b.size() && total < limit) {
      const RxChunk& c = rxChunks_.front();
      const size_t k = std::min({c.len - rxPos_, b.size() - off, limit - total});
      std::memcpy(static_cast<uint8_t*>(b.data()) + off, c.chunk.data() + rxPos_, k);
      off += k;
      total += k;
      advance(k);
    }
    if (total == limit) break;
  }
  finishRead(total);
  return total;
}

std::size_t H3Stream::tryTake(std::size_t max, L4Payload& out, boost::system::error_code& ec) {
  const size_t limit = std::min(readable(ec), max);
  size_t total = 0;
  while (total < limit && !out.full()) {
    const RxChunk& c = rxChunks_.front();
    const size_t k = std::min(c.len - rxPos_, limit - total);
    out.add(c.chunk, c.chunk.data() + rxPos_, k);
    total += k;
    advance(k);
  }
  finishRead(total);
  return total;
}

void H3Stream::releaseCredit(uint64_t n) {
  conn_->consumed(id_, n);
}

void H3Stream::CancelRead(uint64_t code) {
  if (readShut_) return;
  readShut_ = true;
  dropUnread();
  if (!rxFin_ && !rxErr_) conn_->shutdownRead(id_, code);
  wakeReader();
}

void H3Stream::SetReadDeadline(time_point t) {
  readEvent_.SetDeadline(t);  // also wakes a waiting reader to look again
}

void H3Stream::SetWriteDeadline(time_point t) {
  writeEvent_.SetDeadline(t);
}

bool H3Stream::pastReadDeadline() const {
  return std::chrono::steady_clock::now() >= readEvent_.Deadline();
}

bool H3Stream::pastWriteDeadline() const {
  return std::chrono::steady_clock::now() >= writeEvent_.Deadline();
}

// Send side.

boost::system::error_code H3Stream::writeReady(std::size_t) {
  if (txErr_) return *txErr_;
  if (finQueued_) return asio::error::shut_down;
  if (pastWriteDeadline()) return asio::error::timed_out;
  if (unacked_ >= kMaxUnacked || tx_.size() >= kMaxQueuedFrames) return asio::error::would_block;
  return {};
}

void H3Stream::writeFrame(std::vector<uint8_t> frame) {
  if (frame.empty()) return;
  L4ChunkRef c = L4ChunkRef::New(frame.size());
  std::memcpy(c.data(), frame.data(), frame.size());
  writeChunk(std::move(c), frame.size());
}

void H3Stream::writeChunk(L4ChunkRef chunk, std::size_t n) {
  // nghttp3 cannot emit an empty DATA frame; an empty write sends nothing.
  if (n == 0) return;
  unacked_ += n;
  bytesWritten_ += n;
  tx_.push_back(TxFrame{std::move(chunk), n});
  conn_->resume(id_);
}

nghttp3_ssize H3Stream::readData(nghttp3_vec* vec, size_t n, uint32_t* flags) {
  // One queued frame per call: nghttp3 makes one DATA frame of each call's bytes.
  if (handed_ < tx_.size() && n > 0) {
    auto& f = tx_[handed_++];
    vec[0] = nghttp3_vec{f.chunk.data(), f.size};
    if (handed_ == tx_.size() && finQueued_) *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 1;
  }
  if (finQueued_) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  conn_->readBlocked();
  return NGHTTP3_ERR_WOULDBLOCK;
}

void H3Stream::onAcked(uint64_t n) {
  ackCarry_ += n;
  while (!tx_.empty() && handed_ > 0 && ackCarry_ >= tx_.front().size - frontAcked_) {
    const uint64_t rest = tx_.front().size - frontAcked_;
    ackCarry_ -= rest;
    unacked_ -= rest;
    frontAcked_ = 0;
    tx_.pop_front();
    --handed_;
  }
  if (ackCarry_ > 0 && !tx_.empty()) {
    frontAcked_ += ackCarry_;
    unacked_ -= ackCarry_;
    ackCarry_ = 0;
  }
  // A writer waiting for room is woken once a few frames fit, not at every ACK (an ACK frees a
  // few packets, and waking for each cost a coroutine resumption per ACK on a busy upload).
  if (unacked_ + kWriterWakeRoom <= kMaxUnacked && tx_.size() < kMaxQueuedFrames) wakeWriter();
}

Result<void> H3Stream::Close() {
  if (txErr_ && *txErr_ != asio::error::operation_aborted) {
    if (rxError_) return *rxError_;
    return Error::FromCode(*txErr_);
  }
  if (finQueued_) return {};
  finQueued_ = true;
  if (!submitted_) {
    // No request went out: a bare FIN would be a malformed request.
    conn_->abortStream(id_, NGHTTP3_H3_REQUEST_CANCELLED);
  } else {
    conn_->resume(id_);
  }
  wakeWriter();
  return {};
}

void H3Stream::onPeerStopSending(uint64_t code) {
  if (!txErr_) txErr_ = asio::error::broken_pipe;
  wakeWriter();
}

void H3Stream::onClosed(uint64_t) {
  if (!rxFin_ && !rxErr_ && !readShut_) {
    rxErr_ = asio::error::connection_reset;
    rxError_ = Error::New("http3: stream closed");
  }
  if (!finQueued_ && !txErr_) txErr_ = asio::error::broken_pipe;
  wakeReader();
  wakeWriter();
}

void H3Stream::fail(const Error& err, boost::system::error_code ec) {
  if (!rxErr_) {
    rxErr_ = ec;
    rxError_ = err;
  }
  if (!txErr_) txErr_ = ec;
  dropUnread();
  wakeReader();
  wakeWriter();
}

}  // namespace ravik::api
