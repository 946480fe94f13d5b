// Streaming gzip decoding of origin bodies that the proxy asked to have compressed.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/result.hpp"

namespace ravik::frontend {

// Streaming gzip decoder; accepts concatenated members. Output comes in slices of at most
// kSlice bytes, so that what one piece of input costs does not grow with its compression ratio
// (about 1000:1 at most for deflate).
class GzipDecoder {
 public:
  static constexpr std::size_t kSlice = 64 * 1024;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // The compressed bytes to decode next; they must stay valid until Next has used them up.
  void Feed(std::string_view in);
  // The next slice decoded from what was fed, valid until the next call; empty once the input
  // is used up and more is needed.
  Result<std::string_view> Next();
  // Whether the input ended on a member boundary.
  Result<void> Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ravik::frontend
