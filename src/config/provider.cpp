/*
 * Keeps the process-wide provider profile: either the built-in one, from macros the build may
 * override, or one read from a JSON file. Current creates the profile from BuiltinProvider on
 * first use; CurrentProvider reads it and SetProvider replaces it. LoadProviderFile starts from
 * the built-in values and lets the file's keys overwrite them through ProviderFile, which maps
 * each JSON key onto a field of the Provider it refers to.
 */
#include "config/provider.hpp"

#include <fstream>
#include <sstream>

#include "internal/json.hpp"

#ifndef RAVIK_PROVIDER_API_URL
#define RAVIK_PROVIDER_API_URL "https://api.tunnel.invalid"
#endif
#ifndef RAVIK_PROVIDER_API_CA_FILE
#define RAVIK_PROVIDER_API_CA_FILE ""
#endif
#ifndef RAVIK_PROVIDER_SNI
#define RAVIK_PROVIDER_SNI "masque.tunnel.invalid"
#endif
#ifndef RAVIK_PROVIDER_PROBE_URL
#define RAVIK_PROVIDER_PROBE_URL "https://192.0.2.1/trace"
#endif
#ifndef RAVIK_PROVIDER_PROBE_CA_FILE
#define RAVIK_PROVIDER_PROBE_CA_FILE ""
#endif
#ifndef RAVIK_PROVIDER_H2_ENDPOINT_V4
#define RAVIK_PROVIDER_H2_ENDPOINT_V4 "192.0.2.2"
#endif
#ifndef RAVIK_PROVIDER_CONNECT_PORT
#define RAVIK_PROVIDER_CONNECT_PORT 443
#endif
#ifndef RAVIK_PROVIDER_DNS
#define RAVIK_PROVIDER_DNS "192.0.2.53,198.51.100.53,2001:db8::53,2001:db8::153"
#endif

namespace ravik::config {
namespace {

// Holds a reference, so decoding writes straight into the Provider it was made from, which must
// outlive it.
struct ProviderFile {
  static constexpr const char* kTypeName = "config.ProviderFile";
  Provider& p;
  template <class V>
  void Describe(V& v) {
    v("api_url", p.apiURL);
    v("api_ca_file", p.apiCAFile);
    v("sni", p.sni);
    v("probe_url", p.probeURL);
    v("probe_ca_file", p.probeCAFile);
    v("h2_endpoint_v4", p.h2EndpointV4);
    v("dns", p.dns);
    v("connect_port", p.connectPort);
  }
};

// A function-local static is built on the first call, and C++ makes that first construction
// thread-safe.
Provider& Current() {
  static Provider p = BuiltinProvider();
  return p;
}

}  // namespace

Provider BuiltinProvider() {
  Provider p{RAVIK_PROVIDER_API_URL,
             RAVIK_PROVIDER_API_CA_FILE,
             RAVIK_PROVIDER_SNI,
             RAVIK_PROVIDER_PROBE_URL,
             RAVIK_PROVIDER_PROBE_CA_FILE,
             RAVIK_PROVIDER_H2_ENDPOINT_V4,
             {},
             RAVIK_PROVIDER_CONNECT_PORT};
  // Splits the comma list and skips empty items. For "a,,b," it adds a, skips the empty item, adds
  // b, and stops once nothing is left. On the last item find gives npos, so substr takes the rest.
  std::string_view list = RAVIK_PROVIDER_DNS;
  while (!list.empty()) {
    const auto semi = list.find(',');
    if (semi != 0) p.dns.emplace_back(list.substr(0, semi));
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return p;
}

const Provider& CurrentProvider() {
  return Current();
}
void SetProvider(Provider p) {
  Current() = std::move(p);
}

Result<Provider> LoadProviderFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("failed to open provider file {}", path);
  std::ostringstream text;
  text << in.rdbuf();
  auto json = internal::json::Parse(text.str());
  if (!json) return Errorf("failed to decode provider file {}: {}", path, json.error().message());
  // Checked before decoding, so a file holding an array or a scalar gets this message.
  if (!json->is_object())
    return Errorf("failed to decode provider file {}: not a JSON object", path);
  // p is returned only when every step succeeds, so a file that fails here leaves the current
  // profile untouched.
  Provider p = BuiltinProvider();
  ProviderFile file{p};
  if (auto r = internal::json::detail::DecodeRecord(*json, file, {"provider", ""}); !r) {
    return Errorf("failed to decode provider file {}: {}", path, r.error().message());
  }
  return p;
}

}  // namespace ravik::config
