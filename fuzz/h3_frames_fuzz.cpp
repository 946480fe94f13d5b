// The HTTP/3 frame scanner on arbitrary stream bytes, fed in pieces: however the bytes are cut,
// it must report the same frames as a plain reading of the whole buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "api/h3/frame_scanner.hpp"

namespace {

using Frame = std::pair<uint64_t, uint64_t>;  // type, length

std::optional<uint64_t> readVarint(const uint8_t*& p, const uint8_t* end) {
  if (p == end) return std::nullopt;
  const size_t len = size_t{1} << (p[0] >> 6);
  if (static_cast<size_t>(end - p) < len) return std::nullopt;
  uint64_t v = p[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | p[i];
  p += len;
  return v;
}

// Frame headers that complete within the buffer, read in one pass.
std::vector<Frame> wholeReading(const uint8_t* p, const uint8_t* end, bool& boundary) {
  std::vector<Frame> out;
  boundary = true;
  while (p != end) {
    boundary = false;
    auto type = readVarint(p, end);
    if (!type) break;
    auto len = readVarint(p, end);
    if (!len) break;
    out.emplace_back(*type, *len);
    if (static_cast<uint64_t>(end - p) < *len) break;
    p += *len;
    boundary = true;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the cut points; the rest is the stream.
  uint32_t seed = data[0] | 1u;
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;

  bool boundary = false;
  const std::vector<Frame> want = wholeReading(p, end, boundary);

  ravik::api::H3FrameScanner scanner;
  std::vector<Frame> got;
  while (p != end) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(static_cast<size_t>(end - p), 1 + (seed >> 16) % 19);
    const bool ok = scanner.Feed(p, piece, [&](uint64_t type, uint64_t len) {
      got.emplace_back(type, len);
      return true;
    });
    if (!ok) __builtin_trap();
    p += piece;
  }
  if (got != want) __builtin_trap();
  // A zero-length payload ends its frame at once; so does the last byte of a payload.
  if (scanner.atFrameBoundary() != boundary) __builtin_trap();

  // Stopping at a frame: the scan ends there, and the scanner reports no frame after it.
  if (!want.empty()) {
    ravik::api::H3FrameScanner stopper;
    size_t seen = 0;
    const bool ok = stopper.Feed(data + 1, size - 1, [&](uint64_t, uint64_t) {
      ++seen;
      return false;
    });
    if (ok || seen != 1) __builtin_trap();
  }
  return 0;
}
