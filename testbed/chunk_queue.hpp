// A byte queue of fixed-size chunks: appending never moves bytes already held, so pointers handed
// to nghttp3 or to an in-flight TCP write stay valid until consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace ravik::testbed::endpoint {

class ChunkQueue {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Free space at the back, at least minFree bytes (a new chunk when the last one is nearly full).
  std::span<uint8_t> Tail(size_t minFree = 4096);
  void Commit(size_t n);
  void Append(const uint8_t* p, size_t n);
  void Consume(size_t n);
  // Up to `max` spans of held bytes starting `skip` bytes after the front.
  template <class F>
  size_t Gather(size_t skip, size_t max, F&& f) const {
    size_t count = 0;
    size_t off = front_;
    for (const auto& c : chunks_) {
      if (count == max) break;
      size_t avail = c.len - off;
      if (skip >= avail) {
        skip -= avail;
      } else {
        f(c.buf.get() + off + skip, avail - skip);
        skip = 0;
        ++count;
      }
      off = 0;
    }
    return count;
  }

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> buf;
    size_t len = 0;
  };
  std::deque<Chunk> chunks_;
  size_t front_ = 0;
  size_t size_ = 0;
};

}  // namespace ravik::testbed::endpoint
