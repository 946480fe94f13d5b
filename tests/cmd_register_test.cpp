// ravik-cli register as a real process against the in-process registration testbed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include <boost/beast/core/string.hpp>

#include "config/config.hpp"
#include "internal/base64.hpp"
#include "internal/json.hpp"
#include "internal/text.hpp"
#include "support/regtestbed.hpp"

namespace ravik {
namespace {

using testing::Child;
using testing::ReadFile;
using testing::RegistrationTestbed;
using testing::RunResult;

// Name match is case-insensitive and the first match wins; an absent header reads as "", the same
// as an empty value.
std::string Header(const testbed::RecordedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return "";
}

// Runs register in the testbed's directory against its provider file; stdinText answers any
// question, and timeout bounds the whole run.
RunResult RunRegister(const RegistrationTestbed& bed, const std::string& configPath,
                      std::vector<std::string> extra = {}, std::string stdinText = "",
                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
  std::vector<std::string> argv{RAVIK_CLI_PATH, "--provider", bed.ProviderFile(),
                                "register",     "--config",   configPath};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Child::Options opts;
  opts.cwd = bed.dir.path().string();
  opts.stdinText = std::move(stdinText);
  return testing::Run(argv, opts, timeout);
}

// A configuration that loads, written the way ravik writes its own.
std::string ExistingConfig(const std::string& path) {
  config::Config c;
  c.PrivateKey = "old-key";
  c.EndpointV4 = "203.0.113.9";
  c.EndpointPubKey = "-----BEGIN PUBLIC KEY-----\nold\n-----END PUBLIC KEY-----\n";
  c.ID = "old-id";
  const std::string text = config::EncodeConfig(c);
  testing::WriteFile(path, text);
  ::chmod(path.c_str(), 0600);
  return text;
}

// Nothing but the files the test made: no temporary left behind.
void ExpectOnlyFiles(const RegistrationTestbed& bed, std::set<std::string> want) {
  std::set<std::string> have;
  for (const auto& e : std::filesystem::directory_iterator(bed.dir.path()))
    have.insert(e.path().filename().string());
  // ca.pem and provider.json belong to the testbed, so any other name, such as a temporary file,
  // fails the comparison.
  want.insert({"ca.pem", "provider.json"});
  EXPECT_EQ(have, want);
}

TEST(RegisterCommand, WritesAWorkingConfiguration) {
  RegistrationTestbed bed;
  const std::string path = bed.dir / "c.json";
  const RunResult run = RunRegister(bed, path);
  ASSERT_EQ(run.status, 0) << run.err;
  // With no config to overwrite, no question is printed.
  EXPECT_EQ(run.out, "") << "no question without a loaded configuration";
  for (const char* line :
       {"Config file not found: failed to open config file: ",
        "Registering with locale en_US and model PC\n", "Enrolling device key...\n",
        "Successful registration. Saving config...\n"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
  }
  EXPECT_NE(run.err.find("Config saved to " + path + "\n"), std::string::npos) << run.err;

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the saved file.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string text = ReadFile(path);
  auto json = internal::json::Parse(text);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
  // The saved JSON must list its keys in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"private_key", "endpoint_v4", "endpoint_v6",
                                            "endpoint_h2_v4", "endpoint_h2_v6", "endpoint_pub_key",
                                            "id", "access_token", "ipv4", "ipv6"}));

  // Cleared first, so every value checked comes from the file.
  config::AppConfig = {};
  ASSERT_TRUE(config::LoadConfig(path));
  const config::Config c = config::AppConfig;
  EXPECT_EQ(c.EndpointV4, "127.0.0.1");
  EXPECT_EQ(c.EndpointV6, "::1");
  EXPECT_EQ(c.EndpointH2V4, "192.0.2.2");
  EXPECT_EQ(c.EndpointH2V6, "");
  EXPECT_EQ(c.EndpointPubKey, bed.tb.endpointPubKeyPEM);
  EXPECT_FALSE(c.IPv4.empty());
  EXPECT_FALSE(c.IPv6.empty());
  auto priv = c.GetEcPrivateKey();
  ASSERT_TRUE(priv) << priv.error().message();
  auto endpointPub = c.GetEcEndpointPublicKey();
  ASSERT_TRUE(endpointPub) << endpointPub.error().message();
  EXPECT_TRUE(internal::EqualECPublicKeys(endpointPub->get(), bed.tb.endpointKey.get()));
  auto devicePub = internal::MarshalPKIXPublicKey(*priv);
  ASSERT_TRUE(devicePub);
  // The saved private key must be the one enrolled, or the endpoint would not accept it.
  EXPECT_TRUE(bed.tb.IsEnrolled(*devicePub)) << "the tunnel endpoint must accept the saved key";

  const auto reqs = bed.Requests();
  // The first request is the POST that registers, the second the PATCH that enrolls the device
  // key.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& reg = reqs[0];
  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.path, "/v0a1000/reg");
  // The key is 43 base64 characters and one '=', which encodes 32 bytes; tos is a timestamp with
  // milliseconds and a zone offset; serial_number is 16 hex digits.
  const std::regex regBody(
      R"(\{"key":"[A-Za-z0-9+/]{43}=","install_id":"","fcm_token":"",)"
      R"("tos":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d","model":"PC",)"
      R"("serial_number":"[0-9a-f]{16}","os_version":"","key_type":"curve25519","tunnel_type":"wireguard",)"
      R"("locale":"en_US"\})");
  EXPECT_TRUE(std::regex_match(reg.body, regBody)) << reg.body;
  EXPECT_EQ(Header(reg, "X-Team-Token"), "");

  const auto& enrol = reqs[1];
  EXPECT_EQ(enrol.method, "PATCH");
  EXPECT_EQ(enrol.path, "/v0a1000/reg/" + c.ID);
  EXPECT_EQ(Header(enrol, "Authorization"), "Bearer " + c.AccessToken);
  EXPECT_EQ(enrol.body, R"({"key":")" + internal::Base64Encode(*devicePub) +
                            R"(","key_type":"secp256r1","tunnel_type":"masque"})");
  // Host, Content-Length and Authorization vary per request, so they are left out here and checked
  // separately.
  for (const auto& r : reqs) {
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& [n, v] : r.headers) {
      if (n != "Host" && n != "Content-Length" && n != "Authorization") names.emplace_back(n, v);
    }
    // The client library decides the order; the set is what the API sees.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                         {"Accept-Encoding", "gzip"},
                         {"Connection", "Keep-Alive"},
                         {"Content-Type", "application/json; charset=UTF-8"},
                         {"User-Agent", "Tunnel for Android"},
                         {"X-Client-Version", "a-1.0-1000"}}));
    EXPECT_EQ(Header(r, "Content-Length"), std::to_string(r.body.size()));
  }
  ExpectOnlyFiles(bed, {"c.json"});
}

TEST(RegisterCommand, OptionsReachTheRequests) {
  RegistrationTestbed bed;
  const std::string path = bed.dir / "c.json";
  const RunResult run = RunRegister(
      bed, path, {"--jwt", "team.jwt", "-n", "my <pc>", "-l", "de_DE", "-m", "Laptop", "-a"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.err.find("Registering with locale de_DE and model Laptop using jwt authentication\n"),
      std::string::npos)
      << run.err;
  const auto reqs = bed.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  int teamHeaders = 0;
  for (const auto& [n, v] : reqs[0].headers) teamHeaders += n == "X-Team-Token" && v == "team.jwt";
  EXPECT_EQ(teamHeaders, 1);
  EXPECT_EQ(Header(reqs[1], "X-Team-Token"), "");
  EXPECT_NE(reqs[0].body.find(R"("model":"Laptop","serial_number")"), std::string::npos)
      << reqs[0].body;
  EXPECT_TRUE(reqs[0].body.ends_with(R"("locale":"de_DE"})")) << reqs[0].body;
  EXPECT_TRUE(reqs[1].body.ends_with(
      R"(","key_type":"secp256r1","tunnel_type":"masque","name":"my \u003cpc\u003e"})"))
      << reqs[1].body;
}

TEST(RegisterCommand, OverwriteQuestion) {
  struct Case {
    std::string input;
    int status;
    bool registers;
    std::string log;  // the only thing on standard error when not registering
  };
  // Only "y" counts as yes, after the surrounding spaces and the CRLF are trimmed; "Y", "yes" and
  // "n" decline quietly with status 0, while an empty line, EOF or two words fail with status 1.
  const Case cases[] = {
      {"y\n", 0, true, ""},
      {"  y \r\n", 0, true, ""},
      {"Y\n", 0, false, ""},
      {"yes\n", 0, false, ""},
      {"n\n", 0, false, ""},
      {"\n", 1, false, "Failed to read response: unexpected newline\n"},
      {"", 1, false, "Failed to read response: EOF\n"},
      {"y n\n", 1, false, "Failed to read response: expected newline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(internal::Quote(c.input));
    RegistrationTestbed bed;
    const std::string path = bed.dir / "c.json";
    const std::string before = ExistingConfig(path);
    const RunResult run = RunRegister(bed, path, {}, c.input);
    EXPECT_EQ(run.status, c.status) << run.err;
    // The question is printed whatever the answer.
    EXPECT_EQ(run.out, "You already have a config. Do you want to overwrite it? (y/n) ");
    if (c.registers) {
      EXPECT_EQ(bed.Requests().size(), 2u);
      EXPECT_NE(ReadFile(path), before);
    } else {
      EXPECT_EQ(bed.Requests().size(), 0u);
      EXPECT_EQ(ReadFile(path), before);
      // The stamp is the first 20-odd characters of the line.
      if (c.log.empty()) {
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_TRUE(run.err.ends_with(c.log)) << run.err;
        // Exactly one newline: the failure is the only log line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      }
    }
  }
}

// An empty --config path fails before any request is sent.
TEST(RegisterCommand, EmptyConfigPathSendsNothing) {
  RegistrationTestbed bed;
  const RunResult run = RunRegister(bed, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with("Config path is required\n")) << run.err;
  EXPECT_EQ(bed.Requests().size(), 0u);
}

// Every refusal ends with status 1 and the matching message; the old file stays as it was.
TEST(RegisterCommand, FaultsLeaveTheConfigurationAlone) {
  struct Case {
    std::string fault;
    std::string message;  // the final log entry, after its stamp
    size_t requests;
  };
  // The request count shows where each fault stops: 1 during registration, 2 during enrollment.
  const Case cases[] = {
      {"status-201", "Failed to register: API errors: \n", 1},
      {"html", "Failed to register: failed to parse error response: ", 1},
      {"two-errors",
       "Failed to register: API errors: Invalid registration request; Please try again later\n", 1},
      {"no-peers", "Invalid enrollment response: no peers\n", 2},
      {"peers-not-list",
       "Failed to enroll key: failed to decode response: json: cannot unmarshal object into Go "
       "struct field "
       "AccountData.config.peers of type []models.Peer\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    RegistrationTestbed bed(c.fault);
    const std::string path = bed.dir / "c.json";
    const std::string before = ExistingConfig(path);
    const RunResult run = RunRegister(bed, path, {}, "y\n");
    EXPECT_EQ(run.status, 1) << run.err;
    // Searching from size - 2 skips the final newline, so last finds the end of the line before
    // the last entry; with only one line the whole text is taken.
    const auto last = run.err.rfind('\n', run.err.size() - 2);
    const std::string lastEntry = run.err.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_NE(lastEntry.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(bed.Requests().size(), c.requests);
    EXPECT_EQ(ReadFile(path), before);
    // A failed run must not leave a temporary file beside the config.
    ExpectOnlyFiles(bed, {"c.json"});
  }
}

// A server that never answers is given up after the exchange limit.
TEST(RegisterCommand, SilentServer) {
  RegistrationTestbed bed("silent");
  const std::string path = bed.dir / "c.json";
  const std::string before = ExistingConfig(path);
  // 120 s gives the client time to give up on its own before the run is cut off.
  const RunResult run = RunRegister(bed, path, {}, "y\n", std::chrono::seconds(120));
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string want = fmt::format(
      "Failed to register: failed to send request: Post \"https://127.0.0.1:{}/v0a1000/reg\": ",
      bed.tb.apiPort);
  EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
  // Only the registration POST was sent, and it never got an answer.
  EXPECT_EQ(bed.Requests().size(), 1u);
  EXPECT_EQ(ReadFile(path), before);
}

}  // namespace
}  // namespace ravik
