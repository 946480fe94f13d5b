// The registration API's answer decoder: the first two bytes pick the HTTP status, the rest is
// the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/registration/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  (void)ravik::api::DecodeAnswer(status, body);
  return 0;
}
