/*
 * Checks the key helpers against fixed forms. It covers the hex serial, the placeholder key as
 * base64 of 32 bytes, and EC key pairs whose private and public DER decode back to the same key.
 * It also checks a bare self-signed certificate that OpenSSL verifies and GnuTLS imports, and
 * base64 decoding that rejects missing padding, foreign characters and trailing data.
 */
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <regex>

#include "internal/keys.hpp"

namespace ravik::internal {
namespace {

TEST(Keys, SerialAndPlaceholderKeyHaveTheirForms) {
  auto serial = GenerateRandomAndroidSerial();
  ASSERT_TRUE(serial);
  EXPECT_TRUE(std::regex_match(*serial, std::regex("[0-9a-f]{16}"))) << *serial;
  auto wg = GenerateRandomWgPubkey();
  ASSERT_TRUE(wg);
  // 32 bytes encode as 11 groups of 4 characters, which is 44 characters. Because 32 = 10 × 3 + 2,
  // the last group has exactly one '='.
  ASSERT_EQ(wg->size(), 44u);
  EXPECT_EQ((*wg)[43], '=');
  EXPECT_NE((*wg)[42], '=');
  auto raw = Base64Decode(*wg);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
}

TEST(Keys, KeyPairEncodingsMatch) {
  auto a = GenerateEcKeyPair();
  auto b = GenerateEcKeyPair();
  ASSERT_TRUE(a && b);
  // Fixed DER sizes pin the encoding form, and two calls must give different keys.
  EXPECT_EQ(a->privateDER.size(), 121u);
  EXPECT_EQ(a->publicDER.size(), 91u);
  EXPECT_NE(a->privateDER, b->privateDER);
  const unsigned char* p = a->privateDER.data();
  PKey priv = AdoptPKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(a->privateDER.size())));
  ASSERT_TRUE(priv);
  // The d2i functions move p past what they parse, so p is reset before the next decode.
  p = a->publicDER.data();
  PKey pub = AdoptPKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(a->publicDER.size())));
  ASSERT_TRUE(pub);
  EXPECT_TRUE(EqualECPublicKeys(priv.get(), pub.get()));
  EXPECT_EQ(a->publicDER[26], 0x04);  // uncompressed point
}

TEST(Keys, CertificateIsBareSelfSignedV3ForADay) {
  auto pair = GenerateEcKeyPair();
  ASSERT_TRUE(pair);
  const unsigned char* p = pair->privateDER.data();
  PKey key = AdoptPKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pair->privateDER.size())));
  auto chain = GenerateCert(key);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 1u);
  const Bytes& der = (*chain)[0];
  p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                X509_free);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  // Serial 0, empty issuer and subject, and no extensions: nothing beyond the key and the validity
  // period.
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 0);
  EXPECT_EQ(X509_get_ext_count(x.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  int days = -1, secs = -1;
  // ASN1_TIME_diff returns 1 on success. days 1 with at most 1 extra second means notAfter lies
  // one day after notBefore.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days, 1);
  EXPECT_LE(secs, 1);
  EXPECT_TRUE(EqualECPublicKeys(X509_get0_pubkey(x.get()), key.get()));
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);

  // The QUIC layer loads it into GnuTLS.
  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  // gnutls_datum_t holds a non-const pointer, hence the const_cast.
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  gnutls_x509_crt_deinit(crt);
}

TEST(Keys, Base64DecodeIsStrictButSkipsLineBreaks) {
  EXPECT_EQ(*Base64Decode("aGVs\nbG8=\r\n"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  // rfind(prefix, 0) == 0 tests only that the message starts with the prefix. The unpadded input
  // is rejected, whatever byte the message names.
  EXPECT_EQ(Base64Decode("aGVsbG8").error().message().rfind("illegal base64 data at input byte ", 0), 0u);
  // '-' at index 2 is outside the standard alphabet, and the message names that index.
  EXPECT_EQ(Base64Decode("aG-s").error().message(), "illegal base64 data at input byte 2");
  // Any byte after the padding makes decoding fail.
  EXPECT_FALSE(Base64Decode("aGVsbG8=x"));
}

}  // namespace
}  // namespace ravik::internal
