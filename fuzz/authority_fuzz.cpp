// The CONNECT authority normalisation on arbitrary request-line authorities, then what the stream
// proxy does with the result: its ASCII form and the URL check before the CONNECT goes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "api/streamproxy/punycode.hpp"
#include "frontend/connect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = ravik::frontend::authorityWithPort(in, "443");
  if (r) {
    // A normalised authority always carries its port separator.
    if (r->find(':') == std::string::npos) __builtin_trap();
    (void)boost::urls::parse_uri("https://" + ravik::api::asciiAuthority(*r));
  }
  return 0;
}
