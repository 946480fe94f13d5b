// The testbed's throw-away PKI: a CA for its HTTPS services, the tunnel endpoint's key and its
// self-signed certificate.
#include "testbed/pki.hpp"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>

#include "internal/c_handles.hpp"
#include "internal/der.hpp"
#include "internal/openssl_error.hpp"
#include "testbed/components.hpp"

namespace ravik::testbed {
namespace {

using internal::Bytes;
using internal::PKey;
using internal::X509Ptr;

// Builds a pki error from the caller's label and the text internal::OpenSSLError gives for the
// failed OpenSSL call, so each failure below reads "pki: <step>: <reason>".
Error SSLFailure(const char* what) {
  return Errorf("pki: {}: {}", what, internal::OpenSSLError());
}

// Runs write into a memory BIO and copies out what it produced; write must return 1 on success, as
// the PEM_write_bio_* functions do. The string is built while bio is still alive, so the text
// outlives the BIO.
Result<std::string> Pem(int (*write)(BIO*, void*), void* obj) {
  internal::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), obj) != 1) return SSLFailure("PEM encoding");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> CertPem(X509* x) {
  // The lambda captures nothing, so it converts to the plain function pointer Pem expects; the
  // void* is cast back to the X509 passed in.
  return Pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
}

// Adds one extension written in OpenSSL's config syntax, e.g. "critical,CA:TRUE". The context
// names issuer and subject so that "hash" can digest the subject's public key and "keyid" can copy
// the issuer's subject key identifier; both need the public key already set on cert.
Result<void> AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  internal::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) return SSLFailure("certificate extension");
  if (X509_add_ext(cert, ext.get(), -1) != 1) return SSLFailure("certificate extension");
  return {};
}

// What a certificate is for: its extensions.
enum class CertUse {
  CA,           // signs the HTTPS leaf
  HTTPSServer,  // the registration API and the trace target on loopback
  Endpoint,     // the tunnel endpoint: self-signed, no extensions; clients look at its key only
};

// A certificate for key, valid from an hour ago for a year, signed by signer (or itself).
// Serial numbers start at 1: GnuTLS refuses to load serial 0.
Result<X509Ptr> MakeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* signer,
                         long serial, CertUse use) {
  X509Ptr x(X509_new());
  if (!x) return SSLFailure("certificate");
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Ravik testbed"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  const std::time_t now = std::time(nullptr);
  // With now = T, notBefore is T-3600 and notAfter T+31,536,000 (365 days), so a verifier whose
  // clock is up to an hour behind still accepts it. The public key is set here, before any
  // extension, because the "hash" key identifier is computed from it.
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial) != 1 ||
      X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), now + 365L * 24 * 3600) == nullptr ||
      X509_set_pubkey(x.get(), key) != 1) {
    return SSLFailure("certificate");
  }
  // Without an issuer the certificate is its own issuer, so the CA's "hash" identifier comes from
  // its own key.
  X509* iss = issuer ? issuer : x.get();
  if (use == CertUse::CA) {
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
      if (auto r = AddExt(x.get(), iss, nid, value); !r) return r.error();
    }
  } else if (use == CertUse::HTTPSServer) {
    // The leaf's "keyid" authority identifier is copied from the CA's subject key identifier, and
    // its alternative names cover IPv4 and IPv6 loopback and localhost.
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_key_usage, "critical,digitalSignature"},
                              std::pair{NID_ext_key_usage, "serverAuth"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                              std::pair{NID_authority_key_identifier, "keyid"}}) {
      if (auto r = AddExt(x.get(), iss, nid, value); !r) return r.error();
    }
  }
  // Ed25519 signs the whole message itself and takes no digest.
  const EVP_MD* md = EVP_PKEY_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // X509_sign returns the signature length, so zero or less is failure.
  if (X509_sign(x.get(), signer, md) <= 0) return SSLFailure("signing");
  return x;
}

// ECDSA uses curve P-256 and RSA a 2048-bit modulus; a KeyType value outside the three cases
// leaves k null and ends in the error below.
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
  // The CA and HTTPS leaf keys are P-256 whatever opts.keyType says; that option picks only the
  // endpoint key.
  PKey caKey = internal::AdoptPKey(EVP_EC_gen("P-256"));
  PKey leafKey = internal::AdoptPKey(EVP_EC_gen("P-256"));
  if (!caKey || !leafKey) return SSLFailure("key generation");
  // The CA is self-signed with serial 1; the leaf gets serial 2, with the CA as issuer and the CA
  // key as signer.
  auto ca = MakeCert(caKey.get(), "Ravik testbed CA", nullptr, caKey.get(), 1, CertUse::CA);
  if (!ca) return ca.error();
  auto leaf = MakeCert(leafKey.get(), "127.0.0.1", ca->get(), caKey.get(), 2, CertUse::HTTPSServer);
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

  // ca.pem is written only when a state folder is set; a directory that could not be made shows up
  // as the stream failing below.
  if (!tb.opts.dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(tb.opts.dir, ec);
    const auto path = tb.opts.dir / "ca.pem";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *caPem;
    out.close();
    if (!out) return Errorf("pki: cannot write {}", path.string());
  }

  // tb is filled only here, after every step that can fail, so an error leaves its PKI fields as
  // they were.
  tb.caPEM = std::move(*caPem);
  tb.serverCertPEM = std::move(*leafPem);
  tb.serverKeyPEM = std::move(*keyPem);
  tb.endpointKey = std::move(*endpointKey);
  tb.endpointPubKeyPEM = std::move(*pubPem);
  return {};
}

// Makes a fresh self-signed certificate on each call, serial 1 and no extensions, and returns it
// first and the key as PKCS#8 second, both DER from internal::EncodeDER.
Result<std::pair<Bytes, Bytes>> MakeEndpointCertificate(EVP_PKEY* key) {
  auto x = MakeCert(key, "ravik testbed endpoint", nullptr, key, 1, CertUse::Endpoint);
  if (!x) return x.error();
  auto cert = internal::EncodeDER([&](uint8_t** p) { return i2d_X509(x->get(), p); });
  if (!cert) return Errorf("pki: encoding the endpoint certificate: {}", cert.error().message());
  internal::Pkcs8InfoPtr p8(EVP_PKEY2PKCS8(key));
  if (!p8) return SSLFailure("endpoint key");
  auto pkcs8 =
      internal::EncodeDER([&](uint8_t** p) { return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), p); });
  if (!pkcs8) return Errorf("pki: encoding the endpoint key: {}", pkcs8.error().message());
  return std::make_pair(std::move(*cert), std::move(*pkcs8));
}

}  // namespace ravik::testbed
