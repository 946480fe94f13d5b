/*
 * Sets up the GnuTLS client session that ngtcp2 drives during the QUIC handshake. New allocates
 * credentials, loads the device key and certificates, then creates a TLS 1.3 session linked to
 * ngtcp2 through ref_, with ALPN, SNI and, unless insecure, a verify callback. That callback finds
 * the object through the session pointer and passes the endpoint's certificates to
 * VerifyPinnedPeer. It keeps any failure in verifyError_. checkALPN reports whether the endpoint
 * selected "h3".
 */
#include "api/quic/tls_session.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/x509.h>

#include <vector>

#include "api/quic/pin_check.hpp"
#include "internal/openssl_error.hpp"

namespace ravik::api {

namespace {

// Allows only TLS 1.3 with the listed AEAD ciphers and turns off TLS 1.3 middlebox compatibility
// mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

Error gnutlsError(const char* what, int rv) {
  return Errorf("tls: {}: {}", what, gnutls_strerror(rv));
}

// The device key goes to GnuTLS as unencrypted PKCS#8 DER made by OpenSSL.
Result<std::vector<uint8_t>> pkcs8DER(EVP_PKEY* key) {
  internal::BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher or password is given, so the PKCS#8 output is unencrypted; a failed BIO allocation
  // is reported through the same error.
  if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("tls: cannot encode the private key: {}", internal::OpenSSLError());
  }
  char* p = nullptr;
  // p points into the BIO's own buffer, so the bytes are copied into the vector before bio is
  // released at return.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::vector<uint8_t>(p, p + n);
}

}  // namespace

Result<std::unique_ptr<TLSClientSession>> TLSClientSession::New(TLSConfig cfg,
                                                                ngtcp2_crypto_get_conn getConn,
                                                                void* connUserData) {
  // The session is built only here. ref_.self lets the verify callback reach this object, and
  // ref_.base gives ngtcp2 the connection through getConn.
  std::unique_ptr<TLSClientSession> t(new TLSClientSession());
  t->cfg_ = std::move(cfg);
  t->ref_.base.get_conn = getConn;
  t->ref_.base.user_data = connUserData;
  t->ref_.self = t.get();

  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0) {
    return gnutlsError("credentials", rv);
  }
  t->cred_.reset(cred);
  // Each failure from here on returns the error and drops t along with whatever it already holds.
  if (auto r = t->loadClientCertificate(); !r) return r.error();

  // Without FORCE_CLIENT_CERT GnuTLS withholds the certificate when the endpoint names issuers.
  gnutls_session_t session = nullptr;
  if (int rv = gnutls_init(&session,
                           GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_FORCE_CLIENT_CERT);
      rv != 0) {
    return gnutlsError("session", rv);
  }
  t->session_.reset(session);
  if (int rv = gnutls_priority_set_direct(session, kPriority, nullptr); rv != 0) {
    return gnutlsError("priority", rv);
  }
  // Installs ngtcp2's hooks so that handshake bytes travel in QUIC CRYPTO frames rather than TLS
  // records.
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    return Error::New("tls: cannot configure the QUIC session");
  }
  // verifyTrampoline casts this pointer back to Ref*, which relies on base being the start of Ref.
  gnutls_session_set_ptr(session, &t->ref_.base);
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, t->cred_.get()); rv != 0) {
    return gnutlsError("credentials", rv);
  }
  std::vector<gnutls_datum_t> alpn;
  for (const auto& p : t->cfg_->alpn) {
    // Each datum points into cfg_->alpn's strings; const_cast only satisfies gnutls_datum_t's
    // non-const field.
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                    static_cast<unsigned>(p.size())});
  }
  // With GNUTLS_ALPN_MANDATORY, the handshake fails when the endpoint agrees on none of the
  // offered protocols.
  if (int rv = gnutls_alpn_set_protocols(session, alpn.data(), static_cast<unsigned>(alpn.size()),
                                         GNUTLS_ALPN_MANDATORY);
      rv != 0) {
    return gnutlsError("alpn", rv);
  }
  const std::string& sni = t->cfg_->serverName;
  // An empty serverName sends no SNI.
  if (!sni.empty()) gnutls_server_name_set(session, GNUTLS_NAME_DNS, sni.data(), sni.size());
  // No trust store and no gnutls_session_set_verify_cert: the pin is the only check.
  if (!t->cfg_->insecure) gnutls_session_set_verify_function(session, &verifyTrampoline);
  return t;
}

Result<void> TLSClientSession::loadClientCertificate() {
  // Without both a key and at least one certificate, no client certificate is loaded and the
  // function returns success.
  if (!cfg_->privKey || cfg_->certChain.empty()) return {};
  auto der = pkcs8DER(cfg_->privKey.get());
  if (!der) return der.error();
  gnutls_x509_privkey_t rawKey = nullptr;
  gnutls_x509_privkey_init(&rawKey);
  internal::GnutlsPrivKey key(rawKey);
  gnutls_datum_t kd{der->data(), static_cast<unsigned>(der->size())};
  if (int rv = gnutls_x509_privkey_import2(key.get(), &kd, GNUTLS_X509_FMT_DER, nullptr,
                                           GNUTLS_PKCS_PLAIN);
      rv != 0) {
    return gnutlsError("private key", rv);
  }
  // held keeps each certificate handle owned until return, and crts is the plain array GnuTLS
  // takes. A handle goes into held before its import, so it is still held if the import fails.
  std::vector<internal::GnutlsCert> held;
  std::vector<gnutls_x509_crt_t> crts;
  for (const auto& c : cfg_->certChain) {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    held.emplace_back(crt);
    crts.push_back(crt);
    gnutls_datum_t cd{const_cast<uint8_t*>(c.data()), static_cast<unsigned>(c.size())};
    if (int rv = gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_DER); rv != 0) {
      return gnutlsError("client certificate", rv);
    }
  }
  // GnuTLS copies the certificates and the key into the credentials.
  if (int rv = gnutls_certificate_set_x509_key(cred_.get(), crts.data(),
                                               static_cast<int>(crts.size()), key.get());
      rv != 0) {
    return gnutlsError("client certificate", rv);
  }
  return {};
}

int TLSClientSession::verifyTrampoline(gnutls_session_t s) {
  // The session pointer is &ref_.base, set in New; read as a Ref, it leads to self.
  return reinterpret_cast<Ref*>(gnutls_session_get_ptr(s))->self->verifyPeer();
}

int TLSClientSession::verifyPeer() {
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session_.get(), &n);
  std::vector<internal::Bytes> certs;
  // A null list leaves certs empty, and VerifyPinnedPeer rejects that as a key mismatch.
  for (unsigned i = 0; list != nullptr && i < n; ++i) {
    certs.emplace_back(list[i].data, list[i].data + list[i].size);
  }
  auto res = VerifyPinnedPeer(certs, cfg_->pinnedKey.get());
  if (!res) {
    // The pin error is stored for later reporting; -1 makes GnuTLS abort the handshake.
    verifyError_ = res.error();
    return -1;
  }
  return 0;
}

Result<void> TLSClientSession::checkALPN() const {
  gnutls_datum_t sel{};
  // Non-zero when no protocol was negotiated.
  if (gnutls_alpn_get_selected_protocol(session_.get(), &sel) != 0) {
    return Error::New("tls: the endpoint selected no application protocol");
  }
  std::string proto(reinterpret_cast<const char*>(sel.data), sel.size);
  // The check is against "h3" whatever cfg_->alpn holds.
  if (proto != "h3") return Errorf("tls: the endpoint selected application protocol {}", proto);
  return {};
}

}  // namespace ravik::api
