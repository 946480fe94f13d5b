// Every value that belongs to the tunnel provider rather than to this program, in one place.
// The built-in profile comes from the build (CMake cache variables); ravik-cli may replace it with
// a JSON file, the launcher never does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/result.hpp"

namespace ravik::config {

struct Provider {
  std::string apiURL;        // registration API base, e.g. https://api.example.invalid
  std::string apiCAFile;     // CA bundle for the API; empty: the system's roots
  std::string sni;           // server name of the stream proxy endpoint
  std::string probeURL;      // the launcher's reachability probe
  std::string probeCAFile;   // CA bundle for the probe; empty: the system's roots
  std::string h2EndpointV4;  // written to "endpoint_h2_v4" by the registration
  std::vector<std::string> dns;  // default DNS servers: two IPv4, then two IPv6
  int64_t connectPort = 443;     // UDP port of the stream proxy endpoint
};

Provider BuiltinProvider();
const Provider& CurrentProvider();
void SetProvider(Provider p);

// Reads a provider file (keys api_url, api_ca_file, sni, probe_url, probe_ca_file,
// h2_endpoint_v4, dns, connect_port); absent keys keep the built-in values.
Result<Provider> LoadProviderFile(const std::string& path);

}  // namespace ravik::config
