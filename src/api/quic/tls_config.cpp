/*
 * Packs the arguments into a shared, read-only client configuration whose ALPN is "h3".
 */
#include "api/quic/tls_config.hpp"

namespace ravik::api {

TLSConfig PrepareTlsConfig(internal::PKey privKey, internal::PKey peerPubKey,
                           std::vector<internal::Bytes> cert, std::string sni, bool insecure) {
  auto cfg = std::make_shared<TLSClientConfig>();
  cfg->privKey = std::move(privKey);
  cfg->certChain = std::move(cert);
  cfg->serverName = std::move(sni);
  cfg->alpn = {"h3"};
  cfg->insecure = insecure;
  // An insecure config keeps no pinned key, so peerPubKey is dropped.
  if (!insecure) cfg->pinnedKey = std::move(peerPubKey);
  return cfg;
}

}  // namespace ravik::api
