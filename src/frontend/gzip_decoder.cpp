// Streaming gzip decoding of origin bodies that the proxy asked to have compressed.
#include "frontend/gzip_decoder.hpp"

#include <zlib.h>

#include <array>

namespace ravik::frontend {

struct gzipDecoder::state {
  z_stream z{};
  bool open = false;
  bool atBoundary = false;  // a member ended and nothing of the next one arrived yet
  bool started = false;
};

gzipDecoder::gzipDecoder() : s_(std::make_unique<state>()) {
  s_->open = inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK;
}

gzipDecoder::~gzipDecoder() {
  if (s_->open) inflateEnd(&s_->z);
}

Result<void> gzipDecoder::Write(std::string_view in, std::string& out) {
  if (!s_->open) return Error::New("gzip: decoder not initialised");
  auto& z = s_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  if (!in.empty()) s_->started = true;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    if (s_->atBoundary) {
      if (z.avail_in == 0) break;
      inflateReset(&z);
      s_->atBoundary = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
    if (rc == Z_STREAM_END) {
      s_->atBoundary = true;
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // needs more input
    if (rc != Z_OK) return Errorf("gzip: invalid data: {}", z.msg ? z.msg : "inflate failed");
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  return {};
}

Result<void> gzipDecoder::Finish() {
  if (s_->started && !s_->atBoundary) return Error::New("unexpected EOF");
  return {};
}

}  // namespace ravik::frontend
