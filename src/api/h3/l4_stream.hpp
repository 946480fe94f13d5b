// What a stream connection needs of an HTTP/3 CONNECT request stream: its bytes both ways,
// deadlines and the ends of each direction, without blocking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "internal/async_event.hpp"
#include "internal/result.hpp"

namespace ravik::api {

// Payload memory shared by a stream's queues and the relay that moves its bytes: a frame goes
// from a TCP read to nghttp3, or from the receive buffer to a TCP write, without a copy. A chunk
// lives while any reference does, so a buffer dropped by the stream (reset, cancel) stays valid
// for a write already in flight. Chunks of the standard size are recycled per thread, not
// zero-filled. One thread uses a chunk at a time (the counts are not atomic).
class L4Chunk {
 public:
  static constexpr std::size_t kSize = 32 * 1024;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  std::size_t capacity() const { return cap_; }

 private:
  friend class L4ChunkRef;
  friend class L4ChunkPool;
  explicit L4Chunk(std::size_t cap) : cap_(cap) {}
  std::size_t refs_ = 0;
  std::size_t cap_;
};
static_assert(sizeof(L4Chunk) % alignof(std::max_align_t) == 0);

class L4ChunkPool {
 public:
  // Free chunks kept per thread: enough for a few busy tunnels; idle ones hold none.
  static constexpr std::size_t kKept = 64;
  ~L4ChunkPool() {
    gone() = true;
    for (L4Chunk* c : free_) ::operator delete(c);
  }
  static L4Chunk* take(std::size_t cap) {
    if (cap == L4Chunk::kSize && !gone()) {
      auto& p = local();
      ++p.inUse_;
      if (!p.free_.empty()) {
        L4Chunk* c = p.free_.back();
        p.free_.pop_back();
        return c;
      }
    }
    return new (::operator new(sizeof(L4Chunk) + cap)) L4Chunk(cap);
  }
  static void give(L4Chunk* c) {
    if (c->cap_ == L4Chunk::kSize && !gone()) {
      auto& p = local();
      --p.inUse_;
      if (p.free_.size() < kKept) return p.free_.push_back(c);
    }
    ::operator delete(c);
  }
  // Standard chunks of this thread referenced somewhere (tests: idle tunnels hold none).
  static std::size_t inUse() { return gone() ? 0 : local().inUse_; }

 private:
  static L4ChunkPool& local() {
    thread_local L4ChunkPool pool;
    return pool;
  }
  // Set once the thread's pool is destroyed: chunks released later go straight to the heap.
  static bool& gone() {
    thread_local bool g = false;
    return g;
  }
  std::vector<L4Chunk*> free_;
  std::size_t inUse_ = 0;
};

class L4ChunkRef {
 public:
  L4ChunkRef() = default;
  // A chunk of n bytes, its contents undefined (recycled when n is the standard size).
  static L4ChunkRef New(std::size_t n = L4Chunk::kSize) { return L4ChunkRef(L4ChunkPool::take(n)); }
  L4ChunkRef(const L4ChunkRef& o) : c_(o.c_) {
    if (c_) ++c_->refs_;
  }
  L4ChunkRef(L4ChunkRef&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  L4ChunkRef& operator=(L4ChunkRef o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~L4ChunkRef() { reset(); }
  void reset() {
    if (c_ && --c_->refs_ == 0) L4ChunkPool::give(c_);
    c_ = nullptr;
  }
  explicit operator bool() const { return c_ != nullptr; }
  L4Chunk* operator->() const { return c_; }
  uint8_t* data() const { return c_->data(); }

 private:
  explicit L4ChunkRef(L4Chunk* c) : c_(c) { ++c_->refs_; }
  L4Chunk* c_ = nullptr;
};

// Payload taken from a stream without a copy: up to kMaxParts pieces (of one frame or, taken
// one after the other, of several), each kept alive by its chunk reference.
struct L4Payload {
  static constexpr std::size_t kMaxParts = 16;
  struct Part {
    L4ChunkRef chunk;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  std::array<Part, kMaxParts> parts;
  std::size_t count = 0;
  std::size_t bytes = 0;

  bool full() const { return count == kMaxParts; }
  void add(L4ChunkRef c, const uint8_t* p, std::size_t n) {
    parts[count++] = Part{std::move(c), p, n};
    bytes += n;
  }
  void clear() {
    for (std::size_t i = 0; i < count; ++i) parts[i] = Part{};
    count = 0;
    bytes = 0;
  }
  // The pieces as Asio buffers (valid while this payload holds them).
  std::array<boost::asio::const_buffer, kMaxParts> buffers() const {
    std::array<boost::asio::const_buffer, kMaxParts> b;
    for (std::size_t i = 0; i < count; ++i)
      b[i] = boost::asio::const_buffer(parts[i].data, parts[i].size);
    return b;
  }
};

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
  // The same as writeFrame for the first n bytes of chunk, which the stream keeps (no copy).
  virtual void writeChunk(L4ChunkRef chunk, std::size_t n) {
    writeFrame(std::vector<uint8_t>(chunk.data(), chunk.data() + n));
  }
  // As tryRead, but hands out the payload (at most max bytes of one DATA frame) where it lies.
  virtual std::size_t tryTake(std::size_t max, L4Payload& out, boost::system::error_code& ec) {
    L4ChunkRef c = L4ChunkRef::New(max);
    boost::asio::mutable_buffer b(c.data(), max);
    const std::size_t n = tryRead({&b, 1}, ec);
    if (n > 0) out.add(c, c.data(), n);
    return n;
  }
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
