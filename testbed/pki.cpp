// The testbed's throw-away PKI: a CA for its HTTPS services and the tunnel endpoint's key.
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>

#include "testbed/components.hpp"

namespace ravik::testbed {
namespace {

using internal::PKey;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

Error SSLFailure(const char* what) {
  return Errorf("pki: {}: {}", what, internal::OpenSSLError());
}

Result<std::string> Pem(int (*write)(BIO*, void*), void* obj) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get(), obj) != 1) return SSLFailure("PEM encoding");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> CertPem(X509* x) {
  return Pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
}

Result<void> AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return SSLFailure("certificate extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return SSLFailure("certificate extension");
  return {};
}

// A certificate for key, valid from an hour ago for a year, signed by signer (or itself).
Result<X509Ptr> MakeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* signer,
                         long serial) {
  X509Ptr x(X509_new());
  if (!x) return SSLFailure("certificate");
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Ravik testbed"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  const std::time_t now = std::time(nullptr);
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial) != 1 ||
      X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), now + 365L * 24 * 3600) == nullptr ||
      X509_set_pubkey(x.get(), key) != 1) {
    return SSLFailure("certificate");
  }
  X509* iss = issuer ? issuer : x.get();
  if (issuer == nullptr) {
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
      if (auto r = AddExt(x.get(), iss, nid, value); !r) return r.error();
    }
  } else {
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_key_usage, "critical,digitalSignature"},
                              std::pair{NID_ext_key_usage, "serverAuth"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                              std::pair{NID_authority_key_identifier, "keyid"}}) {
      if (auto r = AddExt(x.get(), iss, nid, value); !r) return r.error();
    }
  }
  if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) return SSLFailure("signing");
  return x;
}

Result<PKey> MakeEndpointKey(KeyType type) {
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::ECDSA:
      k = EVP_EC_gen("P-256");
      break;
    case KeyType::RSA:
      k = EVP_RSA_gen(2048);
      break;
    case KeyType::Ed25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (k == nullptr) return SSLFailure("endpoint key");
  return internal::AdoptPKey(k);
}

}  // namespace

Result<void> InitPKI(Testbed& tb) {
  PKey caKey = internal::AdoptPKey(EVP_EC_gen("P-256"));
  PKey leafKey = internal::AdoptPKey(EVP_EC_gen("P-256"));
  if (!caKey || !leafKey) return SSLFailure("key generation");
  auto ca = MakeCert(caKey.get(), "Ravik testbed CA", nullptr, caKey.get(), 1);
  if (!ca) return ca.error();
  auto leaf = MakeCert(leafKey.get(), "127.0.0.1", ca->get(), caKey.get(), 2);
  if (!leaf) return leaf.error();

  auto caPem = CertPem(ca->get());
  auto leafPem = CertPem(leaf->get());
  auto keyPem = Pem(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      leafKey.get());
  if (!caPem) return caPem.error();
  if (!leafPem) return leafPem.error();
  if (!keyPem) return keyPem.error();

  auto endpointKey = MakeEndpointKey(tb.opts.keyType);
  if (!endpointKey) return endpointKey.error();
  auto pubPem =
      Pem([](BIO* b, void* o) { return PEM_write_bio_PUBKEY(b, static_cast<EVP_PKEY*>(o)); },
          endpointKey->get());
  if (!pubPem) return pubPem.error();

  if (!tb.opts.dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(tb.opts.dir, ec);
    const auto path = tb.opts.dir / "ca.pem";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *caPem;
    out.close();
    if (!out) return Errorf("pki: cannot write {}", path.string());
  }

  tb.caPEM = std::move(*caPem);
  tb.serverCertPEM = std::move(*leafPem);
  tb.serverKeyPEM = std::move(*keyPem);
  tb.endpointKey = std::move(*endpointKey);
  tb.endpointPubKeyPEM = std::move(*pubPem);
  return {};
}

}  // namespace ravik::testbed
