/*
 * Tail hands out free space in the last chunk, Commit records what was written there, and Append
 * loops over the two; Consume moves the front offset forward and frees chunks that have been read
 * in full.
 */
#include "testbed/chunk_queue.hpp"

#include <algorithm>
#include <cstring>

namespace ravik::testbed::endpoint {

std::span<uint8_t> ChunkQueue::Tail(size_t minFree) {
  // A new chunk is added when too little space is left: 62000 bytes used leaves 3536, which is
  // below the default 4096.
  if (chunks_.empty() || kChunk - chunks_.back().len < minFree) {
    chunks_.push_back(Chunk{std::make_unique<uint8_t[]>(kChunk), 0});
  }
  auto& c = chunks_.back();
  return {c.buf.get() + c.len, kChunk - c.len};
}

void ChunkQueue::Commit(size_t n) {
  chunks_.back().len += n;
  size_ += n;
}

void ChunkQueue::Append(const uint8_t* p, size_t n) {
  while (n) {
    auto t = Tail(1);
    size_t k = std::min(n, t.size());
    std::memcpy(t.data(), p, k);
    Commit(k);
    p += k;
    n -= k;
  }
}

void ChunkQueue::Consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  front_ += n;
  // The last chunk stays even when drained: a pending read may be filling its tail.
  while (chunks_.size() > 1 && front_ >= chunks_.front().len) {
    front_ -= chunks_.front().len;
    chunks_.pop_front();
  }
}

}  // namespace ravik::testbed::endpoint
