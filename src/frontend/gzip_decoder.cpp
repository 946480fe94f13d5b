// Streaming gzip decoding of origin bodies that the proxy asked to have compressed.
#include "frontend/gzip_decoder.hpp"

#include <zlib.h>

#include <array>

namespace ravik::frontend {

struct GzipDecoder::State {
  z_stream z{};
  bool open = false;
  bool atBoundary = false;  // a member ended and nothing of the next one arrived yet
  bool started = false;
  std::array<char, kSlice> out;
};

GzipDecoder::GzipDecoder() : s_(std::make_unique<State>()) {
  s_->open = inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (s_->open) inflateEnd(&s_->z);
}

void GzipDecoder::Feed(std::string_view in) {
  s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s_->z.avail_in = static_cast<uInt>(in.size());
  if (!in.empty()) s_->started = true;
}

Result<std::string_view> GzipDecoder::Next() {
  if (!s_->open) return Error::New("gzip: decoder not initialised");
  auto& z = s_->z;
  for (;;) {
    if (s_->atBoundary) {
      if (z.avail_in == 0) return std::string_view();
      inflateReset(&z);
      s_->atBoundary = false;
    }
    // Also with no input left: output held back by a full slice is still to come.
    z.next_out = reinterpret_cast<Bytef*>(s_->out.data());
    z.avail_out = static_cast<uInt>(s_->out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::string_view got(s_->out.data(), s_->out.size() - z.avail_out);
    if (rc == Z_STREAM_END) {
      s_->atBoundary = true;
      if (got.empty()) continue;
      return got;
    }
    if (rc == Z_BUF_ERROR) return got;  // no progress without more input
    if (rc != Z_OK) return Errorf("gzip: invalid data: {}", z.msg ? z.msg : "inflate failed");
    if (!got.empty() || z.avail_in == 0) return got;
  }
}

Result<void> GzipDecoder::Finish() {
  if (s_->started && !s_->atBoundary) return Error::New("unexpected EOF");
  return {};
}

}  // namespace ravik::frontend
