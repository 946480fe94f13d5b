#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/beast/core/string.hpp>

#include "api/registration/client.hpp"
#include "api/registration/https_client.hpp"
#include "internal/base64.hpp"
#include "internal/c_handles.hpp"
#include "internal/json.hpp"
#include "internal/text.hpp"
#include "internal/utf8.hpp"
#include "support/http_fixtures.hpp"
#include "support/regtestbed.hpp"

namespace ravik::api {
namespace {

using namespace std::chrono;
using testing::ProviderGuard;
using testing::RegistrationTestbed;

// Sets TZ for one scope and restores the previous value, or unsets TZ when none was set, on
// destruction.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library read the new TZ; without it local-time conversions could keep the
    // zone from before.
    tzset();
  }
  ~ScopedTZ() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was unset, so the destructor removes it rather than setting it to an empty
  // string.
  std::optional<std::string> saved_;
};

TEST(FormatTos, LocalTimeWithMillisecondsAndOffset) {
  // 2024-03-07 08:05:01.042999 UTC: the fraction is cut, not rounded.
  const system_clock::time_point t =
      system_clock::time_point(seconds(1709798701)) + microseconds(42999);
  // POSIX TZ offsets have the opposite sign of the printed offset: "<-0330>3:30" is 3:30 west, so
  // 08:05:01 becomes 04:35:01 and prints -03:30; "<+0545>-5:45" adds 5:45 to give 13:50:01. In
  // each case the 42999 µs print as .042.
  const std::pair<const char*, const char*> cases[] = {
      {"CET-1", "2024-03-07T09:05:01.042+01:00"},
      {"UTC0", "2024-03-07T08:05:01.042+00:00"},
      {"<-0330>3:30", "2024-03-07T04:35:01.042-03:30"},
      {"<+0545>-5:45", "2024-03-07T13:50:01.042+05:45"},
  };
  for (const auto& [tz, want] : cases) {
    ScopedTZ scoped(tz);
    EXPECT_EQ(FormatTos(t), want) << tz;
  }
}

TEST(RequestBodies, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"tab\there\r\n", R"(tab\there\r\n)"},
      {std::string("\x01\x1f\0", 3), R"(\u0001\u001f\u0000)"},
      {"<a&b>", R"(\u003ca\u0026b\u003e)"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"(\u2028|\u2029)"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // Invalid UTF-8 goes out unchanged.
      {"\xFF\xE2\x80", "\xFF\xE2\x80"},
      {"\xF0\xE2\x80\xA8", "\xF0\\u2028"},
  };
  for (const auto& [name, want] : cases) {
    // The name is non-empty in every case, so the name member always appears, last.
    models::DeviceUpdate update{"K", "t", "m", name};
    EXPECT_EQ(internal::json::Marshal(update),
              R"({"key":"K","key_type":"t","tunnel_type":"m","name":")" + want + "\"}")
        << ::testing::PrintToString(name);
  }
}

TEST(RequestBodies, CompactInMemberOrderWithHTMLEscaping) {
  models::Registration reg;
  reg.Key = "k+/=";
  reg.Tos = "2024-03-07T09:05:01.042+01:00";
  reg.Model = "<PC & \"co\">";
  reg.Serial = "0123456789abcdef";
  reg.KeyType = "curve25519";
  reg.TunType = "wireguard";
  reg.Locale = "en_US";
  // Empty Registration members such as install_id still appear; the quotes inside the model are
  // backslash-escaped besides the HTML escapes.
  EXPECT_EQ(
      internal::json::Marshal(reg),
      R"({"key":"k+/=","install_id":"","fcm_token":"","tos":"2024-03-07T09:05:01.042+01:00",)"
      R"("model":"\u003cPC \u0026 \"co\"\u003e","serial_number":"0123456789abcdef","os_version":"",)"
      R"("key_type":"curve25519","tunnel_type":"wireguard","locale":"en_US"})");

  // With an empty Name the name member is left out of a DeviceUpdate altogether, unlike the empty
  // Registration members above.
  models::DeviceUpdate update{"QUJD", "secp256r1", "masque", ""};
  EXPECT_EQ(internal::json::Marshal(update),
            R"({"key":"QUJD","key_type":"secp256r1","tunnel_type":"masque"})");
  update.Name = "my pc";
  EXPECT_EQ(internal::json::Marshal(update),
            R"({"key":"QUJD","key_type":"secp256r1","tunnel_type":"masque","name":"my pc"})");
}

TEST(APIError, MessagesJoinInOrderWithoutCodes) {
  models::APIError e;
  // With no errors the prefix stands alone; codes never reach the text, and messages keep their
  // order joined by "; " or the given separator.
  EXPECT_EQ(e.AsError().message(), "API errors: ");
  e.Errors = {{1001, "a"}, {1002, "b"}, {7, "c"}};
  EXPECT_EQ(e.AsError().message(), "API errors: a; b; c");
  EXPECT_EQ(e.ErrorsAsString(", "), "a, b, c");
}

TEST(DecodeAnswer, StatusAndBodyDecideTheResult) {
  const std::string account =
      R"({"id":"dev","TOKEN":"t","config":{"peers":[{"public_key":"pk",)"
      R"("endpoint":{"v4":"198.51.100.7:0","v6":"[fd00::1]:0","ports":[443]}}]},)"
      R"("unknown":{"x":1},"place":3})";
  // Members the account type does not know, here "unknown", are skipped without failing the
  // decode.
  auto ok = DecodeAnswer(200, account);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ID, "dev");
  EXPECT_EQ(ok->Token, "t");
  ASSERT_EQ(ok->Config.Peers.size(), 1u);
  EXPECT_EQ(ok->Config.Peers[0].Endpoint.V6, "[fd00::1]:0");
  EXPECT_EQ(ok->Place, 3);

  struct Case {
    long status;
    std::string body;
    std::string message;  // exact, or a prefix when it ends in "..."
  };
  const Case cases[] = {
      {201, account, "API errors: "},
      {400, R"({"success":false,"errors":[{"code":1,"message":"a"},{"code":2,"message":"b"}]})",
       "API errors: a; b"},
      {403, "{}", "API errors: "},
      {500, "null", "API errors: "},
      {500, "", "failed to parse error response: unexpected end of JSON input"},
      {502, "<html><body>Bad gateway</body></html>", "failed to parse error response: ..."},
      {400, "[1]",
       "failed to parse error response: json: cannot unmarshal array into Go value of type "
       "models.APIError"},
      {400, R"({"errors":[{"code":"x"}]})",
       "failed to parse error response: json: cannot unmarshal string into Go struct field "
       "APIError.errors.code of "
       "type int64"},
      {200, R"({"config":{"peers":{}}})",
       "failed to decode response: json: cannot unmarshal object into Go struct field "
       "AccountData.config.peers of "
       "type []models.Peer"},
      {200, R"({"place":"3"})",
       "failed to decode response: json: cannot unmarshal string into Go struct field "
       "AccountData.place of type int64"},
      {200, "not json", "failed to decode response: ..."},
  };
  for (const auto& c : cases) {
    auto r = DecodeAnswer(c.status, c.body);
    ASSERT_FALSE(r) << c.status << " " << c.body;
    // A message ending in "..." is checked as a prefix, and the size check requires some detail
    // after that prefix.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(r.error().message().starts_with(c.message.substr(0, c.message.size() - 3)))
          << r.error().message();
      EXPECT_GT(r.error().message().size(), c.message.size() - 3);
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.status << " " << c.body;
    }
  }
}

// The answer's texts reach the console in the register command's log line: control
// characters in them are escaped, the wording around them stays.
TEST(DecodeAnswer, ControlCharactersFromTheServerAreEscaped) {
  struct Case {
    long status;
    std::string body;
    std::string message;  // exact; empty: only that no control character is left
  };
  const Case cases[] = {
      {400, R"({"errors":[{"code":1,"message":"\u001b[2J\u001b[Hcleared"}]})",
       R"(API errors: \x1b[2J\x1b[Hcleared)"},
      {400,
       R"({"errors":[{"code":1,"message":"ok\n2024/01/01 00:00:00 UTC fake"},)"
       R"({"code":2,"message":"csi \u009b2J\r"}]})",
       R"(API errors: ok\n2024/01/01 00:00:00 UTC fake; csi \u009b2J\r)"},
      {400, "{\"errors\":[{\"code\":1,\"message\":\"raw \xC2\x85 \x9B\"}]}", ""},
      {400, R"({"errors":[{"code":1,"message":"caf\u00e9 \\ \"q\""}]})",
       "API errors: caf\xC3\xA9 \\ \"q\""},
      {502, "\x1b[2J<html>", ""},
      {502,
       "\x9B"
       "2J<html>",
       ""},
      {502,
       "\xC2\x9B"
       "2J<html>",
       ""},
      {200, "\x1b[2J", ""},
      {200,
       "\xC2\x9B"
       "2J",
       ""},
  };
  // A control character, or a byte that is not UTF-8 (a C1 byte to a terminal in Latin-1).
  auto hasControl = [](std::string_view m) {
    // Walks the message one decoded rune at a time, advancing by the width DecodeRune reports, and
    // flags C0 controls, DEL and the C1 range 0x80 to 0x9F.
    for (size_t i = 0; i < m.size();) {
      const auto [r, width] = internal::DecodeRune(m, i);
      if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return true;
      i += width;
    }
    return false;
  };
  for (const auto& c : cases) {
    auto r = DecodeAnswer(c.status, c.body);
    ASSERT_FALSE(r) << c.status << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_FALSE(hasControl(r.error().message())) << internal::Quote(r.error().message());
  }
}

// Matches header names without regard to case, counts every match into *count, and returns the
// value of the last match, or an empty string with a count of zero when the header is absent.
std::string HeaderValues(const testbed::RecordedRequest& r, std::string_view name, int* count) {
  std::string value;
  *count = 0;
  for (const auto& [n, v] : r.headers) {
    if (boost::beast::iequals(n, name)) {
      ++*count;
      value = v;
    }
  }
  return value;
}

TEST(RegistrationClient, HeaderRules) {
  RegistrationTestbed bed;
  ProviderGuard provider(bed.ProviderFile());

  auto plain = Register("PC", "en_US", "", false);
  ASSERT_TRUE(plain) << plain.error().message();
  auto team = Register("PC", "en_US", "team.jwt", true);
  ASSERT_TRUE(team) << team.error().message();
  auto keys = internal::GenerateEcKeyPair();
  ASSERT_TRUE(keys);
  auto enrolled = EnrollKey(team->ID, team->Token, keys->publicDER, "");
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  // The token goes out even when empty; the testbed refuses it.
  auto refused = EnrollKey(plain->ID, "", keys->publicDER, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "API errors: Authentication failed");
  // A value with a line break never reaches the wire.
  auto injected = Register("PC", "en_US", "x\r\nX-Evil: 1", false);
  ASSERT_FALSE(injected);
  EXPECT_EQ(
      injected.error().message(),
      fmt::format(
          "failed to send request: Post \"https://127.0.0.1:{}/v0a1000/reg\": invalid header field "
          "value for \"X-Team-Token\"",
          bed.tb.apiPort));

  auto reqs = bed.Requests();
  // Four recorded requests in order: the plain registration, the team registration, the enrollment
  // and the refused enrollment.
  ASSERT_EQ(reqs.size(), 4u);
  const std::pair<const char*, const char*> common[] = {
      {"User-Agent", "Tunnel for Android"},
      {"X-Client-Version", "a-1.0-1000"},
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Connection", "Keep-Alive"},
      {"Accept-Encoding", "gzip"},
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    int n = 0;
    for (const auto& [name, value] : common) {
      EXPECT_EQ(HeaderValues(reqs[i], name, &n), value) << i << " " << name;
      EXPECT_EQ(n, 1) << i << " " << name;
    }
    EXPECT_EQ(HeaderValues(reqs[i], "Content-Length", &n), std::to_string(reqs[i].body.size()));
    HeaderValues(reqs[i], "Accept", &n);
    // Each request must carry no Accept header at all.
    EXPECT_EQ(n, 0) << "libcurl's default Accept must not go out";
    // Only request 1, the team registration, was given a team token, so only it may carry
    // X-Team-Token, exactly once.
    EXPECT_EQ(HeaderValues(reqs[i], "X-Team-Token", &n), i == 1 ? "team.jwt" : "") << i;
    EXPECT_EQ(n, i == 1 ? 1 : 0) << i;
  }
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v0a1000/reg");
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[2].path, "/v0a1000/reg/" + team->ID);
  int n = 0;
  EXPECT_EQ(HeaderValues(reqs[2], "Authorization", &n), "Bearer " + team->Token);
  EXPECT_EQ(reqs[2].body, R"({"key":")" + internal::Base64Encode(keys->publicDER) +
                              R"(","key_type":"secp256r1","tunnel_type":"masque"})");
  EXPECT_TRUE(HeaderValues(reqs[3], "Authorization", &n).starts_with("Bearer"));
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(bed.tb.IsEnrolled(keys->publicDER));
}

// Plain HTTPS exchange with the testbed, outside the client under test.
std::pair<long, std::string> Exchange(const RegistrationTestbed& bed, const std::string& method,
                                      const std::string& path, const std::string& body) {
  // CurlEasy holds the handle for this function's scope.
  internal::CurlEasy easy(curl_easy_init());
  CURL* h = easy.get();
  std::string out;
  const std::string url = fmt::format("https://127.0.0.1:{}{}", bed.tb.apiPort, path);
  const std::string ca = bed.dir / "ca.pem";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  // CUSTOMREQUEST sets the method text on the request line; GET requests send no body.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  // The unary plus turns the capture-free lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs; returning fewer bytes than offered would make libcurl abort the
  // transfer.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  long status = 0;
  // The status stays 0 when the exchange fails, so callers can tell a transport failure from an
  // HTTP status.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return {status, out};
}

TEST(TestbedRegistrationAPI, AdminControlsAndRefusals) {
  RegistrationTestbed bed;
  std::string seen;
  // Handlers under bed.tb.admin answer POSTs to /admin/<name> with the request body; a name with
  // no handler gets 404.
  bed.tb.admin["echo"] = [&seen](const std::string& body) {
    seen = body;
    return "done";
  };
  ProviderGuard provider(bed.ProviderFile());

  EXPECT_EQ(Exchange(bed, "POST", "/admin/echo", "hello"),
            (std::pair<long, std::string>{200, "done"}));
  EXPECT_EQ(seen, "hello");
  EXPECT_EQ(Exchange(bed, "POST", "/admin/missing", "").first, 404);

  auto reg = Register("PC", "en_US", "", false);
  ASSERT_TRUE(reg) << reg.error().message();
  auto keys = internal::GenerateEcKeyPair();
  ASSERT_TRUE(keys);
  auto unknown = EnrollKey("no-such-device", reg->Token, keys->publicDER, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "API errors: Device not found");
  const internal::Bytes notAKey{1, 2, 3};
  auto badKey = EnrollKey(reg->ID, reg->Token, notAKey, "");
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message(), "API errors: Invalid public key");

  // The "no-peers" fault makes the next enrollment answer with an empty peer list; posting an
  // empty body to the same path clears it.
  EXPECT_EQ(Exchange(bed, "POST", "/admin/fault", "no-peers\n").first, 200);
  auto noPeers = EnrollKey(reg->ID, reg->Token, keys->publicDER, "");
  ASSERT_TRUE(noPeers) << noPeers.error().message();
  EXPECT_TRUE(noPeers->Config.Peers.empty());
  EXPECT_EQ(Exchange(bed, "POST", "/admin/fault", "").first, 200);
  auto enrolled = EnrollKey(reg->ID, reg->Token, keys->publicDER, "");
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  ASSERT_EQ(enrolled->Config.Peers.size(), 1u);
  EXPECT_EQ(enrolled->Config.Peers[0].PublicKey, bed.tb.endpointPubKeyPEM);

  auto [status, text] = Exchange(bed, "GET", "/admin/requests", "");
  ASSERT_EQ(status, 200);
  auto json = internal::json::Parse(text);
  ASSERT_TRUE(json) << text;
  // The five are the registration and the four enrollments; the admin exchanges are not recorded.
  ASSERT_EQ(json->size(), 5u) << "only API requests are recorded";
  EXPECT_EQ((*json)[0]["method"], "POST");
  EXPECT_EQ((*json)[4]["method"], "PATCH");
  EXPECT_EQ((*json)[4]["path"], "/v0a1000/reg/" + reg->ID);
  EXPECT_EQ((*json)[4]["body"], bed.Requests()[4].body);
  // Headers are recorded as name and value pairs in order received, with Host first.
  EXPECT_EQ((*json)[4]["headers"][0][0], "Host");
}

// A server that takes the connection and never speaks TLS: the handshake limit ends the wait
// well before the exchange limit.
TEST(RegistrationClient, HandshakeLimit) {
  // The socket listens but never accepts: the kernel completes TCP connects into the backlog, so
  // the client connects and then waits for a TLS reply that never comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // Binding to port 0 lets the kernel choose a free port, read back here.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  testing::TempDir dir;
  testing::WriteFile(dir / "p.json", fmt::format(R"({{"api_url":"https://127.0.0.1:{}"}})", port));
  ProviderGuard provider(dir / "p.json");
  const auto start = steady_clock::now();
  auto r = Register("PC", "en_US", "", false);
  const auto took = steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("failed to send request: Post \"https://127.0.0.1:{}/v0a1000/reg\": TLS "
                        "handshake timeout",
                        port));
  // The wait must last the handshake limit and end before the longer exchange limit.
  EXPECT_GE(took, kTLSHandshakeTimeout);
  EXPECT_LT(took, kExchangeTimeout);
}

// A plain-HTTP stand-in for the registration API: answers each request with the next canned
// reply and keeps what it was sent.
class CannedServer {
 public:
  // Binds the loopback on a kernel-chosen port and serves on its own thread from construction on.
  explicit CannedServer(std::deque<std::string> replies) : replies_(std::move(replies)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the wake-up connect, so the accept that connect completes sees it and
  // Serve returns, letting the join finish.
  ~CannedServer() {
    // A blocked accept does not notice a close: wake it with a connection.
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    acceptor_.close(ec);
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time: reads up to the blank line ending the head, then the body by
  // Content-Length, records the raw bytes, writes the next reply and shuts the connection down.
  void Serve() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      std::string in;
      char buf[4096];
      size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        const size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        in.append(buf, n);
      }
      // A connection that ended before a full head is dropped unrecorded and the next one is
      // accepted.
      if (headEnd == std::string::npos) continue;
      size_t length = 0;
      const auto cl = in.find("Content-Length: ");
      // Only the exact spelling "Content-Length: " inside the head is read; without it the body
      // length is taken as zero.
      if (cl != std::string::npos && cl < headEnd) length = std::stoul(in.substr(cl + 16));
      // The body starts four bytes after headEnd, past the CR LF CR LF, so a head ending at index
      // 100 with length 20 needs 124 bytes in all.
      while (in.size() < headEnd + 4 + length) {
        const size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        in.append(buf, n);
      }
      std::string reply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(in);
        // Once the replies are used up the reply stays empty and the connection is closed without
        // an answer.
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.pop_front();
        }
      }
      boost::asio::write(s, boost::asio::buffer(reply), ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::mutex mu_;
  std::deque<std::string> replies_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string RedirectTo(int status, const std::string& location) {
  // Content-Length 0 lets the client follow the Location at once instead of waiting for a body.
  return fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", status,
                     location);
}

// A provider whose API is the canned server, trusting the testbed's CA for what it redirects to.
void WriteCannedProvider(const RegistrationTestbed& bed, int port) {
  // api_url points at the plain-HTTP canned server; api_ca_file is the testbed CA, used when the
  // client follows a redirect to the testbed's HTTPS port.
  testing::WriteFile(bed.dir / "canned.json",
                     fmt::format(R"({{"api_url":"http://127.0.0.1:{}","api_ca_file":"{}"}})", port,
                                 std::string(bed.dir / "ca.pem")));
}

// The team token and the bearer token are for the API's own host: a redirect to another host
// (here the same testbed under its other name) gets the request without them.
TEST(RegistrationClient, CredentialsStayWithTheOriginalHostAcrossRedirects) {
  RegistrationTestbed bed;
  const std::string elsewhere = fmt::format("https://localhost:{}/v0a1000/reg", bed.tb.apiPort);
  CannedServer api({RedirectTo(307, elsewhere)});
  WriteCannedProvider(bed, api.port());
  std::optional<ProviderGuard> provider(std::in_place, bed.dir / "canned.json");
  // Registration succeeds although the team token is not forwarded across the redirect.
  auto reg = Register("PC", "en_US", "team.jwt", false);
  ASSERT_TRUE(reg) << reg.error().message();

  CannedServer api2({RedirectTo(308, elsewhere + "/" + reg->ID)});
  WriteCannedProvider(bed, api2.port());
  // The old guard is reset before the new one is built on the same file, so the two never overlap.
  provider.reset();
  provider.emplace(bed.dir / "canned.json");
  auto keys = internal::GenerateEcKeyPair();
  ASSERT_TRUE(keys);
  auto enrolled = EnrollKey(reg->ID, reg->Token, keys->publicDER, "");
  ASSERT_FALSE(enrolled);  // the testbed wants the bearer token it never got
  EXPECT_EQ(enrolled.error().message(), "API errors: Authentication failed");

  const auto first = api.Requests();
  const auto second = api2.Requests();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].find("X-Team-Token: team.jwt\r\n"), std::string::npos);
  EXPECT_NE(second[0].find("Authorization: Bearer " + reg->Token + "\r\n"), std::string::npos);
  auto reqs = bed.Requests();
  // The testbed saw only the two redirected requests, neither carrying the credential the canned
  // server received.
  ASSERT_EQ(reqs.size(), 2u);
  int n = 0;
  EXPECT_EQ(reqs[0].method, "POST");
  HeaderValues(reqs[0], "X-Team-Token", &n);
  EXPECT_EQ(n, 0);
  // 307 and 308 keep method and body, so the testbed got the same body the canned server did.
  EXPECT_EQ(reqs[0].body, first[0].substr(first[0].find("\r\n\r\n") + 4));
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].path, "/v0a1000/reg/" + reg->ID);
  HeaderValues(reqs[1], "Authorization", &n);
  EXPECT_EQ(n, 0);
}

TEST(RegistrationClient, RefusesRedirectsToPlainHTTP) {
  RegistrationTestbed bed;
  CannedServer target({});
  // The target has no replies; it only shows whether the client ever connected to it.
  const std::string plain = fmt::format("http://127.0.0.1:{}/v0a1000/reg", target.port());
  CannedServer api({RedirectTo(302, plain)});
  WriteCannedProvider(bed, api.port());
  ProviderGuard provider(bed.dir / "canned.json");
  auto r = Register("PC", "en_US", "team.jwt", false);
  ASSERT_FALSE(r);
  // The error names the refused target URL, and the target records no request.
  EXPECT_EQ(r.error().message(), "failed to send request: Post \"" + plain +
                                     "\": redirect to a URL that is not HTTPS refused");
  EXPECT_EQ(api.Requests().size(), 1u);
  EXPECT_TRUE(target.Requests().empty());
}

// The answer body is bounded after gzip decoding: a small compressed body may not expand into
// more memory than a real answer ever needs.
TEST(RegistrationClient, AnswerBodyIsCappedAfterDecoding) {
  RegistrationTestbed bed;
  // Decodes to one byte over the cap, while fits decodes to exactly kMaxAnswerBody bytes that
  // still end in valid JSON, so a body the size of the cap is accepted.
  const std::string huge = testing::GzipCompress(std::string(kMaxAnswerBody + 1, ' '));
  const std::string fits = testing::GzipCompress(std::string(kMaxAnswerBody - 2, ' ') + "{}");
  auto answer = [](const std::string& gz) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\n\r\n{}",
                       gz.size(), gz);
  };
  CannedServer api({answer(huge), answer(fits)});
  WriteCannedProvider(bed, api.port());
  ProviderGuard provider(bed.dir / "canned.json");
  auto big = Register("PC", "en_US", "", false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            fmt::format("failed to read response body: Post \"http://127.0.0.1:{}/v0a1000/reg\": "
                        "answer body larger than {} bytes",
                        api.port(), kMaxAnswerBody));
  // The canned server answers this second request with the second reply, the one that fits.
  auto ok = Register("PC", "en_US", "", false);
  EXPECT_TRUE(ok) << ok.error().message();
}

}  // namespace
}  // namespace ravik::api
