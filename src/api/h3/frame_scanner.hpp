// Follows the HTTP/3 frame layout of a stream's incoming bytes, fed in pieces of any size:
// frame headers (type and length, QUIC variable-length integers) and the payloads they announce.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ravik::api {

class H3FrameScanner {
 public:
  // Calls onFrame(type, length) as each frame header completes; when it returns false the scan
  // stops there and Feed returns false (the scanner is then spent).
  template <class OnFrame>
  bool Feed(const uint8_t* p, size_t n, OnFrame&& onFrame) {
    while (n > 0) {
      if (st_ == kPayload) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n));
        left_ -= take;
        p += take;
        n -= take;
        if (left_ == 0) st_ = kType;
        continue;
      }
      if (vlen_ == 0) vneed_ = size_t{1} << (p[0] >> 6);
      vbuf_[vlen_++] = *p++;
      --n;
      if (vlen_ < vneed_) continue;
      uint64_t v = vbuf_[0] & 0x3f;
      for (size_t i = 1; i < vneed_; ++i) v = (v << 8) | vbuf_[i];
      vlen_ = 0;
      if (st_ == kType) {
        type_ = v;
        st_ = kLength;
        continue;
      }
      left_ = v;
      st_ = v > 0 ? kPayload : kType;
      if (!onFrame(type_, v)) return false;
    }
    return true;
  }

  // Whether the bytes so far end exactly at a frame boundary.
  bool atFrameBoundary() const { return st_ == kType && vlen_ == 0; }

 private:
  enum State { kType, kLength, kPayload } st_ = kType;
  uint8_t vbuf_[8] = {};
  size_t vlen_ = 0, vneed_ = 0;
  uint64_t type_ = 0, left_ = 0;
};

}  // namespace ravik::api
