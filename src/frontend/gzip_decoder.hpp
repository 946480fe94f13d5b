// Streaming gzip decoding of origin bodies that the proxy asked to have compressed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/result.hpp"

namespace ravik::frontend {

// Streaming gzip decoder; accepts concatenated members.
class gzipDecoder {
 public:
  gzipDecoder();
  ~gzipDecoder();
  gzipDecoder(const gzipDecoder&) = delete;
  gzipDecoder& operator=(const gzipDecoder&) = delete;

  // Feeds compressed bytes; decoded bytes are appended to out.
  Result<void> Write(std::string_view in, std::string& out);
  // Whether the input ended on a member boundary.
  Result<void> Finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace ravik::frontend
