/*
 * These tests cover the process-wide AppConfig and ConfigLoaded. SaveConfig writes a fixed JSON
 * layout with owner-only permissions by way of a temporary file. LoadConfig decodes with Go-style
 * JSON rules into the existing values and sets ConfigLoaded only on success. The key getters
 * decode the stored keys and check them. Each test starts from an empty config, with the flag
 * cleared, in its own temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "config/config.hpp"
#include "internal/base64.hpp"
#include "internal/keys.hpp"
#include "support/process.hpp"

namespace ravik::config {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A PEM block used as a field value to show that newlines in it are saved as \n escapes.
const char kPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEBsC4dkvFBfNXmV2BC4BZl/Au7oz3\n"
    "Ob6u5ku27AmdqQJHtfm1cXzVXK9y8Y6Zs4fk3cBTRQ5Fm2ZvWmLeUmbV+w==\n"
    "-----END PUBLIC KEY-----\n";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig = Config{};
    ConfigLoaded = false;
  }
  TempDir dir;
};

TEST_F(ConfigTest, SaveWritesTheExactFormatOwnerOnlyAndLoadsBack) {
  AppConfig = Config{"cHJpdg==", "198.51.100.7", "fd00::1", "192.0.2.2",  "",
                     kPem,       "dev<1>&",      "tok",     "172.16.0.2", ""};
  const std::string path = dir / "config.json";
  ASSERT_TRUE(AppConfig.SaveConfig(path));
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"private_key\": \"cHJpdg==\",\n"
            "  \"endpoint_v4\": \"198.51.100.7\",\n"
            "  \"endpoint_v6\": \"fd00::1\",\n"
            "  \"endpoint_h2_v4\": \"192.0.2.2\",\n"
            "  \"endpoint_h2_v6\": \"\",\n"
            "  \"endpoint_pub_key\": \"-----BEGIN PUBLIC "
            "KEY-----\\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEBsC4dkvFBfNXmV2BC4BZl/Au7oz3\\n"
            "Ob6u5ku27AmdqQJHtfm1cXzVXK9y8Y6Zs4fk3cBTRQ5Fm2ZvWmLeUmbV+w==\\n-----END PUBLIC "
            "KEY-----\\n\",\n"
            "  \"id\": \"dev\\u003c1\\u003e\\u0026\",\n"
            "  \"access_token\": \"tok\",\n"
            "  \"ipv4\": \"172.16.0.2\",\n"
            "  \"ipv6\": \"\"\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Reloading the file must reproduce every field exactly.
  const Config saved = AppConfig;
  AppConfig = Config{};
  ASSERT_TRUE(LoadConfig(path));
  EXPECT_TRUE(ConfigLoaded);
  EXPECT_EQ(AppConfig, saved);
}

TEST_F(ConfigTest, DecoderFollowsGoSemantics) {
  const std::string path = dir / "c.json";
  // These values are preset to show that loading merges into the current config: a null and an
  // absent key both leave the old value.
  AppConfig.IPv6 = "kept";
  AppConfig.IPv4 = "kept too";
  // Case-insensitive keys, exact match preferred, unknown keys ignored, null keeps the old
  // value, text after the first value not examined.
  WriteFile(
      path,
      R"({"ID":"upper","id":"exact","Endpoint_V4":"1.2.3.4","extra":5,"ipv6":null} trailing {)");
  ASSERT_TRUE(LoadConfig(path));
  EXPECT_EQ(AppConfig.ID, "exact");
  EXPECT_EQ(AppConfig.EndpointV4, "1.2.3.4");
  EXPECT_EQ(AppConfig.IPv6, "kept");
  EXPECT_EQ(AppConfig.IPv4, "kept too");
  // Saving writes only the known fields, so the ignored key "extra" disappears.
  ASSERT_TRUE(AppConfig.SaveConfig(path));
  EXPECT_EQ(ReadFile(path).find("extra"), std::string::npos);
}

TEST_F(ConfigTest, LoadFailuresLeaveTheFlagAlone) {
  // The last text is truncated JSON, and only its prefix is compared; in every case ConfigLoaded
  // must stay false.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id": 5})",
       "failed to decode config file: json: cannot unmarshal number into Go struct field "
       "Config.id of type string"},
      {"", "failed to decode config file: EOF"},
      {"[1]",
       "failed to decode config file: json: cannot unmarshal array into Go value of type "
       "config.Config"},
      {"{\"id\": ", "failed to decode config file: "},
  };
  for (const auto& [text, want] : cases) {
    const std::string path = dir / "bad.json";
    WriteFile(path, text);
    auto r = LoadConfig(path);
    ASSERT_FALSE(r) << text;
    // rfind(want, 0) == 0 is a starts-with test.
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
    EXPECT_FALSE(ConfigLoaded);
  }
  auto missing = LoadConfig(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to open config file: ", 0), 0u);
}

// Only a regular file of at most 1 MiB is read: a large file would be held whole, a link to a
// device never ends, a FIFO blocks the start until someone writes to it.
TEST_F(ConfigTest, LoadReadsOnlyRegularFilesUpTo1MiB) {
  const std::string small = R"({"id":"small"})";
  // Exactly 1 MiB of valid JSON.
  std::string full = R"({"id":")";
  // The prefix {"id":" is 7 bytes and the closing "} is 2, so the filler is 2^20 - 9 x's and the
  // file is exactly 1048576 bytes; the expected ID length below comes from this.
  full += std::string((1 << 20) - full.size() - 2, 'x') + R"("})";
  const struct {
    std::string name;
    std::function<void(const std::string&)> make;
    // Failure texts hold {} where the path is substituted.
    std::string want;  // the error; empty: loads
  } cases[] = {
      {"regular.json", [&](const std::string& p) { WriteFile(p, small); }, ""},
      {"link-to-regular.json",
       [&](const std::string& p) {
         WriteFile(p + ".target", small);
         std::filesystem::create_symlink(p + ".target", p);
       },
       ""},
      {"exactly-1MiB.json", [&](const std::string& p) { WriteFile(p, full); }, ""},
      {"1MiB-and-1.json", [&](const std::string& p) { WriteFile(p, full + " "); },
       "failed to read config file: read {}: larger than 1 MiB"},
      {"300MB.json",
       [&](const std::string& p) {
         WriteFile(p, small);
         // The sparse file reports 300,000,000 bytes, and that size alone must cause rejection.
         std::filesystem::resize_file(p, 300'000'000);  // sparse: costs no disk
       },
       "failed to read config file: read {}: larger than 1 MiB"},
      {"zero.json", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "failed to open config file: open {}: not a regular file"},
      {"fifo.json", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "failed to open config file: open {}: not a regular file"},
      {"folder.json", [](const std::string& p) { std::filesystem::create_directory(p); },
       "failed to open config file: open {}: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    c.make(path);
    AppConfig = Config{};
    ConfigLoaded = false;
    // The load runs on another thread so that a FIFO open that blocks shows up as a 30 s timeout
    // instead of hanging the test.
    auto load = std::async(std::launch::async, [&] { return LoadConfig(path); });
    if (load.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
      // Blocked on the FIFO: a writer that goes at once lets the load end, and the test fail.
      const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "the load did not return";
    }
    const auto r = load.get();
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(ConfigLoaded);
      EXPECT_EQ(AppConfig.ID,
                c.name == "exactly-1MiB.json" ? std::string((1 << 20) - 9, 'x') : "small");
    } else {
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.want), path));
      }
      EXPECT_FALSE(ConfigLoaded);
    }
  }
}

TEST_F(ConfigTest, FailedSaveKeepsTheOldFile) {
  // A name that just fits leaves no room for the temporary file's suffix, so the save fails
  // before the rename (permissions would not stop a test run as root).
  const std::string path = dir / std::string(250, 'c');
  WriteFile(path, "old contents");
  auto r = AppConfig.SaveConfig(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to create config file: ", 0), 0u);
  EXPECT_EQ(ReadFile(path), "old contents");
  // A save into a folder that does not exist also fails.
  EXPECT_FALSE(AppConfig.SaveConfig(dir / "no/such/folder/config.json"));
}

// Another local user could plant a link where the temporary file goes, or leave the file
// readable to all: the save must neither write through the link nor keep those permissions.
TEST_F(ConfigTest, SaveFollowsNoPlantedLinkAndLeavesOnlyOwnerAccess) {
  const std::string path = dir / "config.json";
  const std::string victim = dir / "victim";
  WriteFile(victim, "untouched");
  // The names a predictable save would use: by process id, and a fixed suffix.
  for (const std::string& planted :
       {path + ".tmp" + std::to_string(::getpid()), path + ".tmp", path + "~"}) {
    std::filesystem::create_symlink(victim, planted);
  }
  WriteFile(path, "old");
  // The existing file is made world-writable to show that the saved file gets 0600 instead of
  // keeping the old mode.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ::chmod(victim.c_str(), 0644);

  AppConfig.ID = "dev";
  auto r = AppConfig.SaveConfig(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFile(victim), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path), EncodeConfig(AppConfig));
  // Nothing but the planted links and the two files is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Five entries: the three planted links, the victim and config.json, so no temporary file
  // remains.
  EXPECT_EQ(entries, 5u);
}

TEST_F(ConfigTest, KeyGettersDecodeAndCheck) {
  auto pair = internal::GenerateEcKeyPair();
  ASSERT_TRUE(pair);
  AppConfig.PrivateKey = internal::Base64Encode(pair->privateDER);
  auto priv = AppConfig.GetEcPrivateKey();
  ASSERT_TRUE(priv) << priv.error().message();
  auto der = internal::MarshalPKIXPublicKey(*priv);
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, pair->publicDER);

  // With the '=' padding stripped, decoding fails, so the private key must be padded base64.
  std::string unpadded = AppConfig.PrivateKey;
  while (unpadded.back() == '=') unpadded.pop_back();
  AppConfig.PrivateKey = unpadded;
  EXPECT_EQ(
      AppConfig.GetEcPrivateKey().error().message().rfind("failed to decode private key: ", 0), 0u);
  // This is valid base64 of bytes that are not a key: decoding passes and parsing fails.
  AppConfig.PrivateKey = internal::Base64Encode(std::string("not a key"));
  EXPECT_EQ(AppConfig.GetEcPrivateKey().error().message().rfind("failed to parse private key: ", 0),
            0u);

  // A PEM block is built from the DER public key in 64-character lines; the surrounding text shows
  // that content before and after the block is tolerated.
  std::string b64 = internal::Base64Encode(pair->publicDER), pem = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END PUBLIC KEY-----\n";
  AppConfig.EndpointPubKey = "text before\n" + pem + "after";
  EXPECT_TRUE(AppConfig.GetEcEndpointPublicKey());
  AppConfig.EndpointPubKey = "no block here";
  EXPECT_EQ(AppConfig.GetEcEndpointPublicKey().error().message(),
            "failed to decode endpoint public key");
  // A well-formed public key of another algorithm parses but is rejected for not being ECDSA.
  AppConfig.EndpointPubKey =
      "-----BEGIN PUBLIC KEY-----\n"
      "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
      "-----END PUBLIC KEY-----\n";
  EXPECT_EQ(AppConfig.GetEcEndpointPublicKey().error().message(),
            "failed to assert public key as ECDSA");
  // A block with another label is still taken as a block; the failure comes from parsing its
  // contents.
  AppConfig.EndpointPubKey = "-----BEGIN WHATEVER-----\nAAAA\n-----END WHATEVER-----\n";
  EXPECT_EQ(
      AppConfig.GetEcEndpointPublicKey().error().message().rfind("failed to parse public key: ", 0),
      0u);
}

}  // namespace
}  // namespace ravik::config
