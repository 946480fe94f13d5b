// The TLS client configuration of the tunnel connection: client certificate, server name, ALPN
// "h3", no chain validation, and the endpoint key pin.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "internal/result.hpp"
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

// The pin check on the endpoint's certificate list (DER, leaf first). Returns the error the
// handshake fails with, or success.
Result<void> VerifyPinnedPeer(const std::vector<internal::Bytes>& peerCerts, EVP_PKEY* pinnedKey);

// The stream proxy's transport from the loaded configuration: the pinned TLS configuration (with
// a fresh client certificate) and the UDP endpoint. Logs the insecure-mode warning when asked.
Result<std::pair<TLSConfig, boost::asio::ip::udp::endpoint>> PrepareL4Transport(
    bool insecure, bool useIPv6, int64_t connectPort, const std::string& sni);

}  // namespace ravik::api
