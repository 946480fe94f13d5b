// Two-way byte relay between two stream connections, with half-close carried across.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/h3/l4_stream.hpp"
#include "internal/async_event.hpp"
#include "internal/cancelled.hpp"

namespace ravik::frontend {

namespace asio = boost::asio;

// A connection that can end its sending direction while still receiving.
template <class T>
concept closeWriter = requires(T& t) {
  t.CloseWrite();
};

template <class T>
concept closer = requires(T& t) {
  t.Close();
};

inline void relayCloseWrite(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}
template <class T>
void relayCloseWrite(T& t) {
  if constexpr (closeWriter<T>) (void)t.CloseWrite();
}

inline void relayClose(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}
template <closer T>
void relayClose(T& t) {
  (void)t.Close();
}

inline constexpr std::size_t kRelayBufferSize = 32 * 1024;

// Relay buffers shared by the tunnels of a thread: a direction holds one only while bytes move,
// so thousands of idle tunnels hold none. A few are kept for reuse; the rest go back to the heap.
class RelayBufferPool {
 public:
  static constexpr std::size_t kKept = 64;
  static RelayBufferPool& local() {
    thread_local RelayBufferPool pool;
    return pool;
  }
  std::unique_ptr<char[]> take() {
    ++inUse_;
    if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kRelayBufferSize);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<char[]> b) {
    if (!b) return;
    --inUse_;
    if (free_.size() < kKept) free_.push_back(std::move(b));
  }
  // Buffers taken and not given back: held by directions that are moving bytes.
  std::size_t inUse() const { return inUse_; }

 private:
  std::vector<std::unique_ptr<char[]>> free_;
  std::size_t inUse_ = 0;
};

// A buffer from the pool while held; back to the pool when released or destroyed.
class RelayBuffer {
 public:
  RelayBuffer() = default;
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;
  ~RelayBuffer() { release(); }
  char* get() {
    if (!b_) b_ = RelayBufferPool::local().take();
    return b_.get();
  }
  bool held() const { return b_ != nullptr; }
  void release() { RelayBufferPool::local().give(std::move(b_)); }

 private:
  std::unique_ptr<char[]> b_;
};

// Sources that can say whether a read would complete at once, and wait until it would.
template <class T>
concept readWaiter = requires(T& t) {
  { t.readReady() } -> std::convertible_to<bool>;
  t.async_wait_read(asio::use_awaitable);
};

inline asio::awaitable<boost::system::error_code> relayWaitReadable(asio::ip::tcp::socket& s) {
  auto [ec] =
      co_await s.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}
template <readWaiter T>
asio::awaitable<boost::system::error_code> relayWaitReadable(T& t) {
  auto [ec] = co_await t.async_wait_read(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// After a read of n bytes: whether more is waiting, so the buffer is worth keeping.
inline bool relayMoreReady(asio::ip::tcp::socket&, std::size_t n) {
  // A short read drained the kernel's queue.
  return n == kRelayBufferSize;
}
template <readWaiter T>
bool relayMoreReady(T& t, std::size_t) {
  return t.readReady();
}

template <class T>
concept waitsForReadable = requires(T& t, std::size_t n) {
  relayWaitReadable(t);
  { relayMoreReady(t, n) } -> std::convertible_to<bool>;
};
// Sources whose payload can be taken where it lies (a stream connection's receive buffer), and
// sinks that take a chunk as it is: the bytes then cross the proxy with no copy of their own.
template <class T>
concept payloadSource = readWaiter<T> &&
    requires(T& t, api::L4Payload& p, boost::system::error_code& ec) {
  { t.tryTake(std::size_t{}, p, ec) } -> std::convertible_to<std::size_t>;
};
template <class T>
concept chunkSink = requires(T& t, api::L4ChunkRef c) {
  t.async_write_chunk(std::move(c), std::size_t{}, asio::use_awaitable);
  { t.tryWriteChunk(c, std::size_t{}) } -> std::convertible_to<boost::system::error_code>;
};
// Payload already received is written to TCP in writes of up to this much: fewer system calls
// and wake-ups of the reader than one write per frame.
inline constexpr std::size_t kRelayGatherBytes = 8 * kRelayBufferSize;
// Chunks one read from a TCP source fills at most (fewer system calls than one per frame).
inline constexpr std::size_t kRelayReadChunks = 4;
// A shorter read than this is copied into a frame of its own size, and the chunk is read into
// again: a queue of small frames then does not hold a whole chunk each.
inline constexpr std::size_t kRelayCopyBelow = api::L4Chunk::kSize / 2;

// How long the open direction of a half-closed tunnel may move no byte.
inline constexpr std::chrono::seconds kHalfClosedTunnelIdle{60};

// What the two directions of a relay share: bytes moved, and which have ended.
struct RelayProgress {
  explicit RelayProgress(const asio::any_io_executor& ex) : changed(ex) {}
  std::uint64_t moved = 0;
  int ended = 0;
  internal::AsyncEvent changed;  // a direction ended
};

// The plain copy through a pooled buffer, for ends that offer neither.
template <class Src, class Dst>
asio::awaitable<void> relayCopyBuffered(Src& src, Dst& dst, RelayProgress& p) {
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  RelayBuffer buf;
  for (;;) {
    if constexpr (waitsForReadable<Src>) {
      // Idle: no buffer held until there is something to read.
      if (!buf.held() && co_await relayWaitReadable(src) == asio::error::operation_aborted) break;
    }
    auto [ec, n] = co_await src.async_read_some(asio::buffer(buf.get(), kRelayBufferSize), nothrow);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(dst, asio::buffer(buf.get(), n), nothrow);
      p.moved += wn;
      if (wec) break;
    }
    if (ec) break;
    if constexpr (waitsForReadable<Src>) {
      if (!relayMoreReady(src, n)) buf.release();
    }
  }
}

// Copies src to dst until src ends or either side fails, then half-closes dst. `first` goes out
// before anything read from src.
template <class Src, class Dst>
asio::awaitable<void> relayCopy(Src& src, Dst& dst, std::string first, RelayProgress& p) {
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  bool ok = true;
  if (!first.empty()) {
    auto [ec, n] = co_await asio::async_write(dst, asio::buffer(first), nothrow);
    ok = !ec;
  }
  if constexpr (payloadSource<Src>) {
    while (ok) {
      api::L4Payload data;
      boost::system::error_code ec;
      // Frame after frame while they are there, so one TCP write carries several.
      while (!ec && !data.full() && data.bytes < kRelayGatherBytes) {
        if (src.tryTake(std::min(kRelayBufferSize, kRelayGatherBytes - data.bytes), data, ec) == 0)
          break;
      }
      if (ec == asio::error::would_block) {
        ec = {};
        if (data.bytes == 0) {
          // Idle: nothing held until there is something to take.
          if (co_await relayWaitReadable(src) == asio::error::operation_aborted) break;
          continue;
        }
      }
      if (data.bytes > 0) {
        auto bufs = data.buffers();
        auto [wec, wn] = co_await asio::async_write(
            dst, std::span<const asio::const_buffer>(bufs.data(), data.count), nothrow);
        p.moved += wn;
        if (wec) break;
      }
      if (ec) break;
    }
  } else if constexpr (chunkSink<Dst> && waitsForReadable<Src>) {
    // One read fills up to kRelayReadChunks chunks; each filled chunk becomes one frame.
    std::array<api::L4ChunkRef, kRelayReadChunks> chunks;  // held only while more is ready
    bool more = false;
    while (ok) {
      if (!more && co_await relayWaitReadable(src) == asio::error::operation_aborted) break;
      std::array<asio::mutable_buffer, kRelayReadChunks> bufs;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (!chunks[i]) chunks[i] = api::L4ChunkRef::New();
        bufs[i] = asio::buffer(chunks[i].data(), api::L4Chunk::kSize);
      }
      auto [ec, n] = co_await src.async_read_some(bufs, nothrow);
      for (std::size_t i = 0, off = 0; off < n && ok; ++i, off += api::L4Chunk::kSize) {
        const std::size_t len = std::min(n - off, api::L4Chunk::kSize);
        api::L4ChunkRef frame;
        if (len < kRelayCopyBelow) {
          frame = api::L4ChunkRef::New(len);
          std::memcpy(frame.data(), chunks[i].data(), len);
        } else {
          frame = std::move(chunks[i]);
        }
        // Queued at once while there is room, so the frames of one read leave together.
        boost::system::error_code wec = dst.tryWriteChunk(frame, len);
        if (wec == asio::error::would_block) {
          std::tie(wec, std::ignore) =
              co_await dst.async_write_chunk(std::move(frame), len, nothrow);
        }
        if (!wec) p.moved += len;
        ok = !wec;
      }
      if (ec || !ok) break;
      // A short read drained what was there: idle, the direction holds no chunk.
      more = n == chunks.size() * api::L4Chunk::kSize;
      if (!more) {
        for (auto& c : chunks) c.reset();
      }
    }
  } else if (ok) {
    co_await relayCopyBuffered(src, dst, p);
  }
  relayCloseWrite(dst);
  ++p.ended;
  p.changed.Notify();
}

// Returns once one direction has ended and the other has then moved no byte for `limit`.
inline asio::awaitable<void> halfClosedWatch(RelayProgress& p,
                                             std::chrono::steady_clock::duration limit) {
  while (p.ended == 0) {
    if (!co_await internal::WaitUnlessCancelled(p.changed)) co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (std::uint64_t seen = p.moved - 1; seen != p.moved;) {
    seen = p.moved;
    t.expires_after(limit);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Relays a <-> b until both directions have ended, then closes a and then b. pendingAtoB holds
// bytes already read from a (a server's read-ahead) that b must get first. A tunnel with one
// direction ended also ends when the other stays silent for halfClosedIdle.
template <class A, class B>
asio::awaitable<void> RelayTCP(
    A& a, B& b, std::string pendingAtoB = {},
    std::chrono::steady_clock::duration halfClosedIdle = kHalfClosedTunnelIdle) {
  using namespace asio::experimental::awaitable_operators;
  RelayProgress p(co_await asio::this_coro::executor);
  co_await ((relayCopy(b, a, std::string(), p) && relayCopy(a, b, std::move(pendingAtoB), p)) ||
            halfClosedWatch(p, halfClosedIdle));
  relayClose(a);
  relayClose(b);
}

}  // namespace ravik::frontend
