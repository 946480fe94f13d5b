// OpenSSL knows nothing of the Windows certificate store: its root certificates are copied into
// the context's store once, when the context is made.
// Order matters: winsock2 before windows, windows before wincrypt.
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal/c_handles.hpp"
#include "platform/system_roots.hpp"

namespace ravik::platform {

bool LoadSystemRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return false;
  int added = 0;
  // HKCU's ROOT store shows the machine's roots too; the flag keeps it read-only.
  HCERTSTORE sys =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (sys == nullptr) return false;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(sys, cert)) != nullptr) {
    const unsigned char* p = cert->pbCertEncoded;
    const internal::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)));
    if (!x) continue;
    // A root already present is not an error (the store takes its own reference).
    if (X509_STORE_add_cert(store, x.get()) == 1) ++added;
  }
  CertCloseStore(sys, 0);
  ERR_clear_error();
  return added > 0;
}

}  // namespace ravik::platform
