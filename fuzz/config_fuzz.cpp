// The configuration file decoder, then the key readers on whatever it decoded, and the encoder:
// what the encoder writes must decode to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "internal/json.hpp"

using namespace ravik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto json = internal::json::ParseFirst(in);
  if (!json) return 0;
  config::Config c;
  if (!internal::json::Decode(*json, c)) return 0;
  (void)c.GetEcPrivateKey();
  (void)c.GetEcEndpointPublicKey();
  const std::string text = config::EncodeConfig(c);
  auto again = internal::json::ParseFirst(text);
  if (!again) __builtin_trap();
  config::Config back;
  if (!internal::json::Decode(*again, back) || !(back == c)) __builtin_trap();
  return 0;
}
