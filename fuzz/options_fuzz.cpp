// Duration options and DNS server options: each line of the input is one value. A parsed
// duration must come back unchanged through its text form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/stream_proxy_options.hpp"
#include "internal/text.hpp"

using namespace ravik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= in.size()) {
    const size_t nl = in.find('\n', start);
    lines.emplace_back(
        in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (const auto& l : lines) {
    auto d = internal::ParseDuration(l);
    if (!d) continue;
    auto back = internal::ParseDuration(internal::FormatDuration(*d));
    if (!back || *back != *d) __builtin_trap();
  }
  (void)cmd::parseDNSAddrs(lines);
  return 0;
}
