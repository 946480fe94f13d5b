// The GnuTLS client session inside one QUIC connection: client certificate, server name, ALPN
// "h3", no chain validation, and the endpoint key pin as the verify callback.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>

#include "api/quic/tls_config.hpp"
#include "internal/c_handles.hpp"
#include "internal/result.hpp"

namespace ravik::api {

class TLSClientSession {
 public:
  // getConn/connUserData let ngtcp2's GnuTLS glue find the QUIC connection from the session.
  // cfg must be set.
  static Result<std::unique_ptr<TLSClientSession>> New(TLSConfig cfg,
                                                       ngtcp2_crypto_get_conn getConn,
                                                       void* connUserData);
  TLSClientSession(const TLSClientSession&) = delete;
  TLSClientSession& operator=(const TLSClientSession&) = delete;

  gnutls_session_t native() const { return session_.get(); }
  // Why the pin check refused the endpoint, when it did.
  const std::optional<Error>& verifyError() const { return verifyError_; }
  // The handshake must have selected "h3".
  Result<void> checkALPN() const;

 private:
  struct Ref {
    ngtcp2_crypto_conn_ref base;  // first: ngtcp2 casts the session pointer to it
    TLSClientSession* self;
  };
  TLSClientSession() = default;
  Result<void> loadClientCertificate();
  static int verifyTrampoline(gnutls_session_t s);
  int verifyPeer();

  TLSConfig cfg_;
  Ref ref_{};
  // Declared before the session, which refers to them until it is gone.
  internal::GnutlsCredentials cred_;
  internal::GnutlsSession session_;
  std::optional<Error> verifyError_;
};

}  // namespace ravik::api
