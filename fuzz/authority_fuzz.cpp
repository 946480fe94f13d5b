// The CONNECT authority normalisation on arbitrary request-line authorities.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frontend/connect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = ravik::frontend::authorityWithPort(in, "443");
  if (r) {
    // A normalised authority always carries its port separator.
    if (r->find(':') == std::string::npos) __builtin_trap();
  }
  return 0;
}
