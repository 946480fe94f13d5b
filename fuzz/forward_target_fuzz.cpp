// Where a plain proxy request goes, from arbitrary request-targets and Host fields. Input: the
// request-target, a NUL byte, then the Host field.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frontend/forward_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  const std::string_view target = in.substr(0, nul);
  const std::string_view host = nul == std::string_view::npos ? "" : in.substr(nul + 1);
  auto ft = ravik::frontend::makeForwardTarget(target, host);
  if (ft && !ft->err) {
    // A target the transport takes always has an address to dial and an origin-form path.
    if (ft->dialAddr.empty() || ft->requestURI.empty()) __builtin_trap();
  }
  return 0;
}
