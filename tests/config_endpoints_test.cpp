// Endpoint selection from the configuration, the endpoint key pin and the transport preparation.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/quic/pin_check.hpp"
#include "api/quic/tls_config.hpp"
#include "cmd/stream_proxy_options.hpp"
#include "config/config.hpp"
#include "config/endpoints.hpp"
#include "internal/base64.hpp"
#include "internal/c_handles.hpp"
#include "internal/client_cert.hpp"
#include "internal/der.hpp"
#include "support/log_capture.hpp"

namespace ravik {
namespace {

using internal::Bytes;
using internal::PKey;

// Expected error when the first certificate's key differs from the pinned key; the table shows it
// is also the text for an empty certificate list.
constexpr const char* kMismatch =
    "x509: no valid chains built: remote endpoint has a different public key than what we trust "
    "in config.json";
// Expected error when the first certificate holds a key that is not EC, as in the RSA and Ed25519
// rows, whereas an EC key on another curve (P-384) gives kMismatch instead.
constexpr const char* kUnimplemented = "x509: cannot verify signature: algorithm unimplemented";
// The single log entry PrepareL4Transport writes in insecure mode; ElementsAre checks it is the
// only one.
constexpr const char* kInsecureWarning =
    "WARNING: --insecure is set, endpoint certificate pinning is disabled. Do not use in "
    "production!";

// Generates a fresh key of the named OpenSSL type; EVP_PKEY_Q_keygen reads a different extra
// argument per type: a curve name when param is given, a size_t bit count for RSA, and nothing for
// types such as ED25519.
PKey NewKey(const char* type, const char* param = nullptr) {
  if (param != nullptr)
    return internal::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, type, param));
  if (std::string(type) == "RSA") {
    // The bit count must be passed as a size_t because EVP_PKEY_Q_keygen reads it from its
    // variadic arguments as that type.
    return internal::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{1024}));
  }
  return internal::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

// A certificate for subject's key signed by signer, with the validity given in days from now.
Bytes MakeCert(const PKey& subject, const PKey& signer, long fromDays, long toDays,
               const char* commonName) {
  // Serial 7 is fixed and the issuer is set to the subject name, so every certificate claims to be
  // self-issued even when signer is another key.
  internal::X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  // Days become seconds at 86400 each; for example fromDays -30 and toDays -1 give a certificate
  // that expired a day ago.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), toDays * 86400);
  X509_set_pubkey(x.get(), subject.get());
  // Ed25519 signs without a separate digest, so X509_sign must get nullptr for it; every other
  // signer uses SHA-256.
  const bool digestless = EVP_PKEY_base_id(signer.get()) == EVP_PKEY_ED25519;
  EXPECT_GT(X509_sign(x.get(), signer.get(), digestless ? nullptr : EVP_sha256()), 0);
  return internal::EncodeDER([&](unsigned char** out) { return i2d_X509(x.get(), out); }).value();
}

// Writes the key as a PEM PUBLIC KEY block into a memory BIO and copies the bytes out, the form
// EndpointPubKey holds in the configuration.
std::string PublicPEM(const PKey& key) {
  internal::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Folds a Result<void> into one string, "ok" on success, so a case table can list successes and
// error texts side by side.
std::string Message(const Result<void>& r) {
  return r ? "ok" : r.error().message();
}

// Each row sets both configured addresses, selects by family and port, and compares the printed
// endpoint or error. The rows show that the chosen field accepts any IP literal whatever its
// family, that IPv6 prints in brackets, that nothing falls back to the other field, that spaces,
// brackets, ports and zones are rejected, and that quotes, backslashes and newlines are escaped in
// the error.
TEST(SelectEndpointFromConfig, ParsesTheChosenFamilysText) {
  struct Case {
    bool useIPv6;
    std::string v4, v6;
    int64_t port;
    std::string want;  // endpoint text or error message
  };
  const Case cases[] = {
      {false, "192.0.2.1", "2001:db8::1", 443, "192.0.2.1:443"},
      {true, "192.0.2.1", "2001:db8::1", 8443, "[2001:db8::1]:8443"},
      {true, "192.0.2.1", "192.0.2.7", 443, "192.0.2.7:443"},  // family is not checked
      {false, "2001:db8::2", "", 443, "[2001:db8::2]:443"},    // either way round
      {false, "::ffff:192.0.2.9", "", 443, "[::ffff:192.0.2.9]:443"},
      {false, "192.0.2.1:443", "", 443, "invalid endpoint_v4 value \"192.0.2.1:443\""},
      {true, "192.0.2.1", "", 443, "invalid endpoint_v6 value \"\""},  // no fallback to v4
      {true, "", "[2001:db8::1]", 443, "invalid endpoint_v6 value \"[2001:db8::1]\""},
      {true, "", "fe80::1%eth0", 443, "invalid endpoint_v6 value \"fe80::1%eth0\""},
      {false, " 192.0.2.1", "", 443, "invalid endpoint_v4 value \" 192.0.2.1\""},
      {false, "a\"b\\\n", "", 443, "invalid endpoint_v4 value \"a\\\"b\\\\\\n\""},
      {false, "192.0.2.1", "", 70000, "invalid port 70000"},
  };
  for (const auto& c : cases) {
    config::AppConfig.EndpointV4 = c.v4;
    config::AppConfig.EndpointV6 = c.v6;
    auto ep = config::SelectEndpointFromConfig(c.useIPv6, c.port);
    std::string got;
    if (ep) {
      std::ostringstream s;
      s << *ep;
      got = s.str();
    } else {
      got = ep.error().message();
    }
    EXPECT_EQ(got, c.want) << c.v4 << " / " << c.v6;
  }
  // AppConfig is global, so it is reset for the tests that follow.
  config::AppConfig = {};
}

TEST(VerifyPinnedPeer, JudgesOnlyTheLeafsKey) {
  const PKey pinned = NewKey("EC", "P-256");
  const PKey other = NewKey("EC", "P-256");
  const PKey p384 = NewKey("EC", "P-384");
  const PKey rsa = NewKey("RSA");
  const PKey ed = NewKey("ED25519");
  ASSERT_TRUE(pinned && other && p384 && rsa && ed);
  // Only the front of the generated chain is used, as a certificate carrying the pinned key.
  auto generated = internal::GenerateCert(pinned);
  ASSERT_TRUE(generated);

  const Bytes good = generated->front();
  // Carries the pinned key but is expired, names another host and is signed by a different key; it
  // still passes, so validity, name and signature are not examined.
  const Bytes expiredOtherHost = MakeCert(pinned, other, -30, -1, "elsewhere.example");
  const Bytes otherKey = MakeCert(other, other, 0, 1, "endpoint");
  // A truncated DER header: as a second certificate it is never looked at, and on its own it is
  // reported as malformed.
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01};

  struct Case {
    const char* what;
    std::vector<Bytes> certs;
    std::string want;
  };
  const Case cases[] = {
      {"pinned key, self-signed", {good}, "ok"},
      {"pinned key, expired, other name, signed by a stranger", {expiredOtherHost}, "ok"},
      {"leaf judged alone", {good, garbage}, "ok"},
      {"other key first", {otherKey, good}, kMismatch},
      {"other P-256 key", {otherKey}, kMismatch},
      {"P-384 key", {MakeCert(p384, p384, 0, 1, "endpoint")}, kMismatch},
      {"RSA key", {MakeCert(rsa, rsa, 0, 1, "endpoint")}, kUnimplemented},
      {"Ed25519 key", {MakeCert(ed, ed, 0, 1, "endpoint")}, kUnimplemented},
      {"no certificate", {}, kMismatch},
  };
  // The rows with good after otherKey, and with garbage after good, show that only the first
  // certificate decides the outcome.
  for (const auto& c : cases) {
    EXPECT_EQ(Message(api::VerifyPinnedPeer(c.certs, pinned.get())), c.want) << c.what;
  }
  EXPECT_THAT(Message(api::VerifyPinnedPeer({garbage}, pinned.get())),
              ::testing::StartsWith("x509: malformed certificate"));
  // One extra byte after an otherwise valid DER certificate gets its own error.
  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(Message(api::VerifyPinnedPeer({trailing}, pinned.get())), "x509: trailing data");
}

// In pinned mode the config carries the server name, ALPN h3, the device chain and key, and the
// endpoint key as the pin; insecure mode sets the flag and leaves pinnedKey null.
TEST(PrepareTlsConfig, CarriesIdentityServerNameAndPinUnlessInsecure) {
  const PKey device = NewKey("EC", "P-256");
  const PKey endpoint = NewKey("EC", "P-256");
  auto chain = internal::GenerateCert(device);
  ASSERT_TRUE(chain);
  auto pinned = api::PrepareTlsConfig(device, endpoint, *chain, "masque.example", false);
  EXPECT_EQ(pinned->serverName, "masque.example");
  EXPECT_EQ(pinned->alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(pinned->certChain, *chain);
  EXPECT_EQ(pinned->privKey, device);
  EXPECT_EQ(pinned->pinnedKey, endpoint);
  EXPECT_FALSE(pinned->insecure);
  auto open = api::PrepareTlsConfig(device, endpoint, *chain, "masque.example", true);
  EXPECT_TRUE(open->insecure);
  EXPECT_EQ(open->pinnedKey, nullptr);
}

class PrepareL4TransportTest : public ::testing::Test {
 protected:
  // Each test starts from a config holding a fresh base64 DER device key, a P-256 endpoint key in
  // PEM, and loopback addresses for both families.
  void SetUp() override {
    auto pair = internal::GenerateEcKeyPair();
    ASSERT_TRUE(pair);
    config::AppConfig = {};
    config::AppConfig.PrivateKey = internal::Base64Encode(pair->privateDER);
    endpointKey = NewKey("EC", "P-256");
    config::AppConfig.EndpointPubKey = PublicPEM(endpointKey);
    config::AppConfig.EndpointV4 = "127.0.0.1";
    config::AppConfig.EndpointV6 = "::1";
  }
  void TearDown() override { config::AppConfig = {}; }
  PKey endpointKey;
  testing::LogCapture logs;
};

TEST_F(PrepareL4TransportTest, BuildsPinnedConfigAndEndpoint) {
  // With insecure false and the second argument true, the endpoint is ::1 at the given port, taken
  // from the IPv6 field.
  auto r = cmd::PrepareL4Transport(false, true, 8443, "masque.example");
  ASSERT_TRUE(r) << r.error().message();
  auto& [tls, ep] = *r;
  EXPECT_EQ(ep, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("::1"), 8443));
  EXPECT_EQ(tls->serverName, "masque.example");
  ASSERT_EQ(tls->certChain.size(), 1u);
  ASSERT_NE(tls->pinnedKey, nullptr);
  // The pinned key is parsed from the stored PEM, so it is a different object from endpointKey and
  // is compared by value.
  EXPECT_TRUE(internal::EqualECPublicKeys(tls->pinnedKey.get(), endpointKey.get()));
  EXPECT_TRUE(logs.Entries().empty());
}

// The warning is logged even though endpoint selection then fails, so the warning comes first.
TEST_F(PrepareL4TransportTest, InsecureWarnsBeforeTheEndpointIsSelected) {
  config::AppConfig.EndpointV4 = "127.0.0.1:443";
  auto r = cmd::PrepareL4Transport(true, false, 443, "masque.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to select endpoint: invalid endpoint_v4 value \"127.0.0.1:443\"");
  EXPECT_THAT(logs.Entries(), ::testing::ElementsAre(kInsecureWarning));
}

TEST_F(PrepareL4TransportTest, KeyFailuresComeFirstInBothModes) {
  for (bool insecure : {false, true}) {
    // SetUp runs again so that each mode starts from a valid config; logs is not recreated, so the
    // final check covers both modes.
    SetUp();
    config::AppConfig.EndpointPubKey = "not a PEM block";
    auto r = cmd::PrepareL4Transport(insecure, false, 443, "masque.example");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to get public key: "));
    // The public key is still invalid here, yet the private key error is reported, so the private
    // key is checked before the public key.
    config::AppConfig.PrivateKey = "%%%";
    r = cmd::PrepareL4Transport(insecure, false, 443, "masque.example");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to get private key: "));
  }
  EXPECT_TRUE(logs.Entries().empty());  // no warning: the build stopped before it
}

}  // namespace
}  // namespace ravik
