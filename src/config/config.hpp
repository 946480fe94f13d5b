// The configuration file: the device identity the registration writes and the proxy reads.
#pragma once

#include <string>

#include "internal/result.hpp"
#include "internal/keys.hpp"

namespace ravik::config {

struct Config {
  static constexpr const char* kTypeName = "config.Config";

  std::string PrivateKey;
  std::string EndpointV4;
  std::string EndpointV6;
  std::string EndpointH2V4;
  std::string EndpointH2V6;
  std::string EndpointPubKey;
  std::string ID;
  std::string AccessToken;
  std::string IPv4;
  std::string IPv6;

  template <class V>
  void Describe(V& v) {
    v("private_key", PrivateKey);
    v("endpoint_v4", EndpointV4);
    v("endpoint_v6", EndpointV6);
    v("endpoint_h2_v4", EndpointH2V4);
    v("endpoint_h2_v6", EndpointH2V6);
    v("endpoint_pub_key", EndpointPubKey);
    v("id", ID);
    v("access_token", AccessToken);
    v("ipv4", IPv4);
    v("ipv6", IPv6);
  }

  // Writes the file through a temporary beside it, so a failed save leaves the old file whole.
  Result<void> SaveConfig(const std::string& path) const;
  Result<internal::PKey> GetEcPrivateKey() const;
  Result<internal::PKey> GetEcEndpointPublicKey() const;

  bool operator==(const Config&) const = default;
};

extern Config AppConfig;
extern bool ConfigLoaded;

// Decodes the file into AppConfig and sets ConfigLoaded.
Result<void> LoadConfig(const std::string& path);

// The exact text SaveConfig writes.
std::string EncodeConfig(const Config& c);

}  // namespace ravik::config
