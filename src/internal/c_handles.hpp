// Owning handles for the C libraries' objects: each is a unique_ptr whose deleter is the
// library's own release function, so no code path calls a *_free by hand.
#pragma once

#include <memory>
#include <type_traits>

#include <ares.h>
#include <curl/curl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ravik::internal {

template <auto Release>
struct CDeleter {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) Release(p);
  }
};

// Handle<T, release>: T may be the object type or the library's pointer typedef.
template <class T, auto Release>
using Handle = std::unique_ptr<std::remove_pointer_t<T>, CDeleter<Release>>;

// QUIC and HTTP/3.
using NgtcpConn = Handle<ngtcp2_conn, ngtcp2_conn_del>;
using Nghttp3Conn = Handle<nghttp3_conn, nghttp3_conn_del>;

// GnuTLS (TLS inside QUIC).
using GnutlsSession = Handle<gnutls_session_t, gnutls_deinit>;
using GnutlsCredentials =
    Handle<gnutls_certificate_credentials_t, gnutls_certificate_free_credentials>;
using GnutlsCert = Handle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using GnutlsPrivKey = Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using GnutlsPubKey = Handle<gnutls_pubkey_t, gnutls_pubkey_deinit>;

// OpenSSL.
using BioPtr = Handle<BIO, BIO_free>;
using X509Ptr = Handle<X509, X509_free>;
using X509NamePtr = Handle<X509_NAME, X509_NAME_free>;
using X509ExtensionPtr = Handle<X509_EXTENSION, X509_EXTENSION_free>;
using EvpPKeyPtr = Handle<EVP_PKEY, EVP_PKEY_free>;
using EvpPKeyCtxPtr = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using BignumPtr = Handle<BIGNUM, BN_free>;
using Pkcs8InfoPtr = Handle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using SslCtxPtr = Handle<SSL_CTX, SSL_CTX_free>;
// Buffers OpenSSL allocates for the caller (PEM_read_bio's name, header and data).
inline void OpenSslFree(void* p) { OPENSSL_free(p); }
template <class T>
using OpenSslMem = Handle<T, OpenSslFree>;

// libcurl.
using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlSlist = Handle<curl_slist, curl_slist_free_all>;
using CurlUrl = Handle<CURLU, curl_url_cleanup>;
using CurlStr = Handle<char, curl_free>;  // texts libcurl allocates (curl_url_get's parts)

// c-ares.
using AresChannel = Handle<ares_channel, ares_destroy>;
using AresAddrinfo = Handle<ares_addrinfo, ares_freeaddrinfo>;

}  // namespace ravik::internal
