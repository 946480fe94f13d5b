// The TLS client configuration of the tunnel connection: client certificate, server name, ALPN
// "h3", no chain validation, and the endpoint key pin.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/keys.hpp"

namespace ravik::api {

struct TLSClientConfig {
  internal::PKey privKey;                  // device key, signs the handshake
  std::vector<internal::Bytes> certChain;  // DER, leaf first
  std::string serverName;                  // SNI
  std::vector<std::string> alpn{"h3"};
  internal::PKey pinnedKey;  // endpoint key; null when insecure
  bool insecure = false;
};
using TLSConfig = std::shared_ptr<const TLSClientConfig>;

TLSConfig PrepareTlsConfig(internal::PKey privKey, internal::PKey peerPubKey,
                           std::vector<internal::Bytes> cert, std::string sni, bool insecure);

}  // namespace ravik::api
