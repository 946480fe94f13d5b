/*
 * Tests for the key and identity generators. They check the formats of the random serial and of
 * GenerateRandomWgPubkey, the DER sizes and consistency of EC key pairs, and the fields of the
 * generated certificate and its loading into GnuTLS. They also check Base64Decode's strictness,
 * its error positions and round trips through Base64Encode. Each test parses the generated DER
 * with OpenSSL and checks it from there.
 */
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <regex>

#include "internal/base64.hpp"
#include "internal/c_handles.hpp"
#include "internal/client_cert.hpp"
#include "internal/keys.hpp"
#include "internal/random_identity.hpp"

namespace ravik::internal {
namespace {

TEST(Keys, SerialAndPlaceholderKeyHaveTheirForms) {
  auto serial = GenerateRandomAndroidSerial();
  ASSERT_TRUE(serial);
  // Exactly 16 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(*serial, std::regex("[0-9a-f]{16}"))) << *serial;
  auto wg = GenerateRandomWgPubkey();
  ASSERT_TRUE(wg);
  // 32 bytes encode to 44 characters: 10 full 3-byte groups give 40, and the last 2 bytes give 3
  // characters plus one '='. So only position 43 is padding.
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
  EXPECT_EQ(a->privateDER.size(), 121u);
  EXPECT_EQ(a->publicDER.size(), 91u);
  // Two calls must yield different private keys.
  EXPECT_NE(a->privateDER, b->privateDER);
  const unsigned char* p = a->privateDER.data();
  PKey priv = AdoptPKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(a->privateDER.size())));
  ASSERT_TRUE(priv);
  // d2i advances p past the parsed bytes, so it is reset before the second parse.
  p = a->publicDER.data();
  PKey pub = AdoptPKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(a->publicDER.size())));
  ASSERT_TRUE(pub);
  // The key parsed from the private DER and the one parsed from the public DER must be the same EC
  // public key.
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
  // The chain holds a single certificate and no intermediates.
  ASSERT_EQ(chain->size(), 1u);
  const Bytes& der = (*chain)[0];
  p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  // Serial 0, empty issuer and subject names, and no extensions.
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 0);
  EXPECT_EQ(X509_get_ext_count(x.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  int days = -1, secs = -1;
  // ASN1_TIME_diff returns 1 on success. The check then allows one day plus up to a second between
  // notBefore and notAfter.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())),
            1);
  EXPECT_EQ(days, 1);
  EXPECT_LE(secs, 1);
  EXPECT_TRUE(EqualECPublicKeys(X509_get0_pubkey(x.get()), key.get()));
  // The certificate verifies against its own key, which makes it self-signed.
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);

  // The QUIC layer loads it into GnuTLS.
  gnutls_x509_crt_t raw = nullptr;
  ASSERT_EQ(gnutls_x509_crt_init(&raw), 0);
  const GnutlsCert crt(raw);
  // gnutls_datum_t takes a non-const pointer. The import returns 0 on success.
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER), 0);
}

TEST(Keys, Base64DecodeIsStrictButSkipsLineBreaks) {
  // Line breaks are skipped anywhere in the input.
  EXPECT_EQ(*Base64Decode("aGVs\nbG8=\r\n"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  // Unpadded input is rejected. rfind(prefix, 0) == 0 is a starts-with test on the error message.
  EXPECT_EQ(
      Base64Decode("aGVsbG8").error().message().rfind("illegal base64 data at input byte ", 0), 0u);
  // '-' is outside the standard alphabet, and the error reports its index, 2.
  EXPECT_EQ(Base64Decode("aG-s").error().message(), "illegal base64 data at input byte 2");
  // Any data after the padding is rejected.
  EXPECT_FALSE(Base64Decode("aGVsbG8=x"));
}

TEST(Keys, Base64PaddingRules) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""},        {"Zg==", "f"},   {"Zm8=", "fo"},
      {"Zm9v", "foo"}, {"Zg=\n=", "f"}, {"Zm9v\r\nYmFy", "foobar"},
  };
  // Every good case also round-trips: re-encoding gives the input without its line breaks, so the
  // encoder always pads.
  for (const auto& [in, want] : good) {
    auto b = Base64Decode(in);
    ASSERT_TRUE(b) << in << ": " << b.error().message();
    EXPECT_EQ(std::string(b->begin(), b->end()), want) << in;
    std::string unbroken = in;
    std::erase_if(unbroken, [](char c) { return c == '\r' || c == '\n'; });
    EXPECT_EQ(Base64Encode(*b), unbroken);
  }
  // The position of the first offending character, line breaks not counted.
  const std::pair<std::string, size_t> bad[] = {
      {"Zg", 2},       {"Zg=", 3},   {"Z===", 1}, {"Zg===", 4},  {"Zg=a", 3},
      {"Zm8=Zm8=", 4}, {"Zm 9v", 2}, {"\xff", 0}, {"\nZ\n=", 1}, {std::string("Zm\0v", 4), 2},
  };
  // For example, "Zm8=Zm8=" fails at 4, the first byte after padding, and "\nZ\n=" fails at 1
  // because the newlines are not counted.
  for (const auto& [in, pos] : bad) {
    auto b = Base64Decode(in);
    ASSERT_FALSE(b) << in;
    EXPECT_EQ(b.error().message(), "illegal base64 data at input byte " + std::to_string(pos))
        << in;
  }
}

}  // namespace
}  // namespace ravik::internal
