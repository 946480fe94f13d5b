#include "api/quic/tls_config.hpp"

#include <openssl/x509.h>

#include "config/config.hpp"
#include "config/endpoints.hpp"

namespace ravik::api {
namespace {

constexpr const char* kPinMismatch =
    "x509: no valid chains built: remote endpoint has a different public key than what we trust "
    "in config.json";

}  // namespace

TLSConfig PrepareTlsConfig(internal::PKey privKey, internal::PKey peerPubKey,
                           std::vector<internal::Bytes> cert, std::string sni, bool insecure) {
  auto cfg = std::make_shared<TLSClientConfig>();
  cfg->privKey = std::move(privKey);
  cfg->certChain = std::move(cert);
  cfg->serverName = std::move(sni);
  cfg->alpn = {"h3"};
  cfg->insecure = insecure;
  if (!insecure) cfg->pinnedKey = std::move(peerPubKey);
  return cfg;
}

Result<void> VerifyPinnedPeer(const std::vector<internal::Bytes>& peerCerts, EVP_PKEY* pinnedKey) {
  if (peerCerts.empty()) return Error::New(kPinMismatch);
  const internal::Bytes& leafDER = peerCerts.front();
  const unsigned char* p = leafDER.data();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      d2i_X509(nullptr, &p, static_cast<long>(leafDER.size())), X509_free);
  if (!leaf) return Errorf("x509: malformed certificate: {}", internal::OpenSSLError());
  if (p != leafDER.data() + leafDER.size()) return Error::New("x509: trailing data");
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (key == nullptr) return Errorf("x509: malformed public key: {}", internal::OpenSSLError());
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC) {
    return Error::New("x509: cannot verify signature: algorithm unimplemented");
  }
  if (!internal::EqualECPublicKeys(key, pinnedKey)) return Error::New(kPinMismatch);
  return {};
}

Result<std::pair<TLSConfig, boost::asio::ip::udp::endpoint>> PrepareL4Transport(
    bool insecure, bool useIPv6, int64_t connectPort, const std::string& sni) {
  auto privKey = config::AppConfig.GetEcPrivateKey();
  if (!privKey) return Errorf("failed to get private key: {}", privKey.error().message());
  auto peerPubKey = config::AppConfig.GetEcEndpointPublicKey();
  if (!peerPubKey) return Errorf("failed to get public key: {}", peerPubKey.error().message());
  auto cert = internal::GenerateCert(*privKey);
  if (!cert) return Errorf("failed to generate cert: {}", cert.error().message());

  TLSConfig tlsConfig = PrepareTlsConfig(*privKey, *peerPubKey, std::move(*cert), sni, insecure);
  if (insecure) config::WarnInsecure();

  auto endpoint = config::SelectEndpointFromConfig(useIPv6, connectPort);
  if (!endpoint) return Errorf("failed to select endpoint: {}", endpoint.error().message());
  return std::make_pair(std::move(tlsConfig), *endpoint);
}

}  // namespace ravik::api
