// The testbed's registration API: creates devices, enrols their keys for the tunnel endpoint,
// records every request and misbehaves on demand. Also serves the /admin/ test controls.
#include "testbed/regapi.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "internal/base64.hpp"
#include "testbed/components.hpp"

namespace ravik::testbed {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One registered device: id, token and accountID are random UUIDs made at creation, index is its
// creation order and sets its tunnel addresses, and the other strings echo the client's request
// fields.
struct Device {
  std::string id;
  std::string token;
  std::string accountID;
  int index = 0;
  std::string model, locale, key, keyType, tunType, serial, tos, name;
};

// Per-Testbed API state, all guarded by mu: the current fault mode, the recorded requests in
// arrival order, devices by id, and the next device index.
struct State {
  std::mutex mu;
  std::string fault;
  std::vector<RecordedRequest> requests;
  std::map<std::string, Device> devices;
  int next = 0;
};

// Maps each started Testbed, by address, to its API state so RegistrationRequests and
// SetRegistrationFault can reach it; registryMu guards only this map, each State has its own
// mutex.
std::mutex registryMu;
std::map<const Testbed*, std::shared_ptr<State>>& Registry() {
  static std::map<const Testbed*, std::shared_ptr<State>> r;
  return r;
}

// Hands back a shared owner, so the caller keeps the state after registryMu is released; null when
// no API was started for tb.
std::shared_ptr<State> StateOf(const Testbed& tb) {
  std::lock_guard lock(registryMu);
  auto it = Registry().find(&tb);
  return it == Registry().end() ? nullptr : it->second;
}

// Two lowercase hex digits per random byte, so 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Cuts 32 hex digits into the 8-4-4-4-12 pattern of a UUID text.
std::string NewUUID() {
  const std::string h = RandomHex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// UTC time to the second in ISO 8601 form, with the microsecond part always zero.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
  return buf;
}

Response JsonAnswer(http::status status, const Json& body) {
  // 11 is HTTP/1.1 in Beast's version encoding.
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump();
  return res;
}

// Error bodies keep the success envelope's shape: success false, one {code, message} object per
// entry in order, empty messages and a null result.
Response APIErrorAnswer(http::status status, std::vector<std::pair<int, std::string>> errors) {
  Json list = Json::array();
  for (auto& [code, msg] : errors) list.push_back({{"code", code}, {"message", msg}});
  return JsonAnswer(
      status,
      {{"success", false}, {"errors", list}, {"messages", Json::array()}, {"result", nullptr}});
}

// enrolled switches the peer key to the endpoint's PEM key, the tunnel protocol to masque and the
// token to a fresh random value; otherwise the device looks like a WireGuard one.
Json AccountJSON(const Testbed& tb, const Device& d, bool enrolled) {
  // Before enrolment the device is a WireGuard one; its peer key is a placeholder.
  const std::string peerKey =
      enrolled ? tb.endpointPubKeyPEM : "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=";
  const std::string ts = Now();
  Json account = {
      {"id", d.accountID},    {"account_type", "free"}, {"created", ts},
      {"updated", ts},        {"premium_data", 0},      {"quota", 0},
      {"tunnel_plus", false}, {"referral_count", 0},    {"referral_renewal_countdown", 0},
      {"role", "child"}};
  Json peer = {{"public_key", peerKey},
               {"endpoint",
                {{"v4", "127.0.0.1:0"},
                 {"v6", "[::1]:0"},
                 {"host", "masque.testbed.invalid:443"},
                 {"ports", {443, 500, 1701, 4500}}}}};
  Json cfg = {{"client_id", RandomHex(3)},
              {"peers", Json::array({peer})},
              {"interface",
               {{"addresses",
                 {{"v4", fmt::format("172.16.{}.{}", d.index / 250, 2 + d.index % 250)},
                  {"v6", fmt::format("fd01:db8:1111::{:x}", d.index + 2)}}}}},
              {"services", {{"http_proxy", "172.16.0.1:2480"}}}};
  return {{"id", d.id},
          {"type", "a"},
          {"model", d.model},
          {"name", d.name},
          {"key", d.key},
          {"key_type", d.keyType},
          {"tunnel_type", d.tunType},
          {"account", account},
          {"config", cfg},
          {"tunnel_enabled", true},
          {"waitlist_enabled", false},
          {"created", ts},
          {"updated", ts},
          {"tos", d.tos},
          {"place", 0},
          {"locale", d.locale},
          {"enabled", true},
          {"install_id", ""},
          // Enrolment answers carry a token of their own; the client must keep the first one.
          {"token", enrolled ? RandomHex(16) : d.token},
          {"fcm_token", ""},
          {"serial_number", d.serial},
          {"policy", {{"tunnel_protocol", enrolled ? "masque" : "wireguard"}}}};
}

// A P-256 SubjectPublicKeyInfo in Base64, re-encoded canonically; empty when it is anything else.
internal::Bytes ParseDeviceKey(const std::string& b64) {
  auto der = internal::Base64Decode(b64);
  // Empty or undecodable Base64 yields an empty result, as does each check below.
  if (!der || der->empty()) return {};
  const unsigned char* p = der->data();
  internal::PKey key = internal::AdoptPKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  // p must have advanced exactly to the end, so DER with trailing bytes is refused, as is any
  // non-EC key.
  if (!key || p != der->data() + der->size() || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC)
    return {};
  char group[64] = {0};
  size_t len = 0;
  // OpenSSL names P-256 "prime256v1"; any other curve is refused.
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 ||
      std::string(group) != "prime256v1") {
    return {};
  }
  // The stored form is re-marshalled by internal::MarshalPKIXPublicKey rather than taken from the
  // client's bytes; a failed re-encode also gives empty.
  auto canon = internal::MarshalPKIXPublicKey(key);
  return canon ? *canon : internal::Bytes{};
}

// Serves one Testbed's registration API; one instance is shared by every session, and all mutable
// data lives in the State behind st_->mu.
class API {
 public:
  API(Testbed& tb, std::shared_ptr<State> st) : tb_(tb), st_(std::move(st)) {}

  // The answer to one request; nullopt: stay silent.
  std::optional<Response> Handle(const Request& req) {
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    // /admin/ requests skip recording and every fault mode, so the controls keep working while the
    // API misbehaves; "/admin/fault?x" yields the name "fault".
    if (path.rfind("/admin/", 0) == 0) return Admin(req, path.substr(7));

    // Each other request is recorded before any fault applies, and the fault mode is read under
    // the same lock, so one request sees one mode throughout.
    std::string fault;
    {
      std::lock_guard lock(st_->mu);
      RecordedRequest rec{std::string(req.method_string()), target, {}, req.body()};
      for (const auto& f : req)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      st_->requests.push_back(std::move(rec));
      fault = st_->fault;
    }
    // nullopt makes Session hold the connection open without ever answering.
    if (fault == "silent") return std::nullopt;
    if (fault == "html") {
      Response res{http::status::internal_server_error, 11};
      res.set(http::field::content_type, "text/html");
      res.body() =
          "<html><head><title>500 Internal Server Error</title></head><body><h1>Internal Server "
          "Error</h1></body></html>\n";
      return res;
    }
    if (fault == "two-errors") {
      return APIErrorAnswer(http::status::bad_request, {{1001, "Invalid registration request"},
                                                        {1002, "Please try again later"}});
    }

    // POST to the base creates a device; PATCH to base plus "/<id>" updates it, the id being
    // everything after the slash, e.g. "/v0a1000/reg/abc" gives "abc". Other methods get 405,
    // other paths 404.
    static const std::string kBase = "/v0a1000/reg";
    std::optional<Response> res;
    if (path == kBase) {
      if (req.method() != http::verb::post)
        return APIErrorAnswer(http::status::method_not_allowed, {{1000, "Method not allowed"}});
      res = Create(req);
    } else if (path.rfind(kBase + "/", 0) == 0) {
      if (req.method() != http::verb::patch)
        return APIErrorAnswer(http::status::method_not_allowed, {{1000, "Method not allowed"}});
      res = Update(req, path.substr(kBase.size() + 1), fault);
    } else {
      return APIErrorAnswer(http::status::not_found, {{1000, "Not found"}});
    }
    // Only a 200 becomes 201; error answers keep their status. Both routing branches set res, so
    // it is engaged here.
    if (fault == "status-201" && res->result() == http::status::ok)
      res->result(http::status::created);
    return res;
  }

 private:
  Response Create(const Request& req) {
    // Any JSON object is accepted; missing or non-string fields become empty strings.
    Json body = Json::parse(req.body(), nullptr, false);
    if (!body.is_object())
      return APIErrorAnswer(http::status::bad_request, {{1000, "Invalid request body"}});
    Device d;
    d.id = NewUUID();
    d.token = NewUUID();
    d.accountID = NewUUID();
    auto text = [&](const char* k) {
      return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : "";
    };
    d.model = text("model");
    d.locale = text("locale");
    d.key = text("key");
    d.keyType = text("key_type");
    d.tunType = text("tunnel_type");
    d.serial = text("serial_number");
    d.tos = text("tos");
    {
      std::lock_guard lock(st_->mu);
      // The index is taken and the device stored under one lock, so concurrent creations get
      // distinct indices.
      d.index = st_->next++;
      st_->devices[d.id] = d;
    }
    return JsonAnswer(http::status::ok, AccountJSON(tb_, d, false));
  }

  // Checks run in order, each with its own code: unknown id 404, wrong token 401, non-object body
  // 400, then key, key type and tunnel type.
  Response Update(const Request& req, const std::string& id, const std::string& fault) {
    Device d;
    {
      std::lock_guard lock(st_->mu);
      auto it = st_->devices.find(id);
      if (it == st_->devices.end())
        return APIErrorAnswer(http::status::not_found, {{1003, "Device not found"}});
      // A copy is taken so the checks run without the lock; the changed copy replaces the stored
      // device below.
      d = it->second;
    }
    // The header must be exactly "Bearer " plus the token from creation; enrolment answers carry a
    // new token but d.token is never replaced, so the first one stays valid.
    if (req[http::field::authorization] != "Bearer " + d.token) {
      return APIErrorAnswer(http::status::unauthorized, {{10000, "Authentication failed"}});
    }
    Json body = Json::parse(req.body(), nullptr, false);
    if (!body.is_object())
      return APIErrorAnswer(http::status::bad_request, {{1000, "Invalid request body"}});
    auto text = [&](const char* k) {
      return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : "";
    };
    const internal::Bytes spki = ParseDeviceKey(text("key"));
    if (spki.empty())
      return APIErrorAnswer(http::status::bad_request, {{1004, "Invalid public key"}});
    // Beyond a valid P-256 key, key_type must be exactly "secp256r1" and tunnel_type "masque".
    if (text("key_type") != "secp256r1")
      return APIErrorAnswer(http::status::bad_request, {{1005, "Invalid key type"}});
    if (text("tunnel_type") != "masque")
      return APIErrorAnswer(http::status::bad_request, {{1006, "Invalid tunnel type"}});

    // The device keeps the client's Base64 text, while the canonical DER spki is what the
    // endpoint's accepted set receives. name changes only when the body has a string for it.
    d.key = text("key");
    d.keyType = "secp256r1";
    d.tunType = "masque";
    if (body.contains("name") && body["name"].is_string()) d.name = body["name"].get<std::string>();
    {
      std::lock_guard lock(st_->mu);
      st_->devices[id] = d;
    }
    // Enrolment follows saving the device and takes tb's own mutex, not st_->mu.
    tb_.Enroll(spki);

    Json answer = AccountJSON(tb_, d, true);
    // These fault modes change only the enrolment answer: an empty peers array, or peers as an
    // object instead of a list.
    if (fault == "no-peers") answer["config"]["peers"] = Json::array();
    if (fault == "peers-not-list") answer["config"]["peers"] = Json::object();
    return JsonAnswer(http::status::ok, answer);
  }

  // GET requests is the only GET; every other control needs POST and is looked up first as the
  // built-in fault switch, then in tb.admin. Unknown names get 404 text.
  Response Admin(const Request& req, const std::string& name) {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (name == "requests" && req.method() == http::verb::get) {
      Json list = Json::array();
      for (const auto& r : RegistrationRequests(tb_)) {
        Json headers = Json::array();
        for (const auto& [n, v] : r.headers) headers.push_back({n, v});
        list.push_back(
            {{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body}});
      }
      res.set(http::field::content_type, "application/json");
      // The replace handler swaps invalid UTF-8 in recorded bodies for a replacement character
      // instead of throwing during dump.
      res.body() = list.dump(-1, ' ', false, Json::error_handler_t::replace);
      return res;
    }
    if (req.method() != http::verb::post) {
      res.result(http::status::method_not_allowed);
      res.body() = "method not allowed\n";
      return res;
    }
    if (name == "fault") {
      std::string mode = req.body();
      // Trailing whitespace is stripped, so a body "silent\n" sets mode "silent"; an empty body
      // turns faults off.
      while (!mode.empty() && std::isspace(static_cast<unsigned char>(mode.back())))
        mode.pop_back();
      SetRegistrationFault(tb_, mode);
      res.body() = "ok\n";
      return res;
    }
    auto it = tb_.admin.find(name);
    if (it == tb_.admin.end()) {
      res.result(http::status::not_found);
      res.body() = "no such control\n";
      return res;
    }
    res.body() = it->second(req.body());
    return res;
  }

  Testbed& tb_;
  std::shared_ptr<State> st_;
};

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Handshake within 30 seconds, then requests one after another, each with 2 minutes to arrive and
// a 1 MiB body cap. Any error, timeout or closed connection surfaces as an exception and ends the
// session in the catch.
asio::awaitable<void> Session(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                              std::shared_ptr<API> api) {
  Stream stream(std::move(sock), *ctx);
  try {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
    beast::flat_buffer buf;
    for (;;) {
      beast::get_lowest_layer(stream).expires_after(std::chrono::minutes(2));
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      co_await http::async_read(stream, buf, parser, asio::use_awaitable);
      Request req = parser.release();
      std::optional<Response> res = api->Handle(req);
      if (!res) {
        // Silent: hold the connection until the client gives up.
        beast::get_lowest_layer(stream).expires_never();
        char sink[512];
        // These reads end only by throwing, when the client closes or the stream fails, which
        // leaves through the catch.
        for (;;) co_await stream.async_read_some(asio::buffer(sink), asio::use_awaitable);
      }
      // The connection stays open only if the request asked for it; prepare_payload sets
      // Content-Length from the body.
      res->keep_alive(req.keep_alive());
      res->prepare_payload();
      co_await http::async_write(stream, *res, asio::use_awaitable);
      if (!res->keep_alive()) break;
    }
    // After an answer that closes the connection, the TLS shutdown gets 5 seconds.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::use_awaitable);
  } catch (const std::exception&) {
    // The client went away or broke the protocol; nothing to answer.
  }
}

// Runs until accepting fails with operation_aborted, as when the acceptor is closed; other accept
// errors skip that connection. Each session gets shared copies of ctx and api, keeping both alive
// while any session runs.
asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor, std::shared_ptr<ssl::context> ctx,
                                 std::shared_ptr<API> api) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), Session(std::move(sock), ctx, api), asio::detached);
  }
}

}  // namespace

// Returns a copy taken under the lock, so the caller can read it while new requests arrive; empty
// when no API was started for tb.
std::vector<RecordedRequest> RegistrationRequests(const Testbed& tb) {
  auto st = StateOf(tb);
  if (!st) return {};
  std::lock_guard lock(st->mu);
  return st->requests;
}

void SetRegistrationFault(const Testbed& tb, std::string mode) {
  auto st = StateOf(tb);
  // Does nothing if no API was started for tb.
  if (!st) return;
  std::lock_guard lock(st->mu);
  st->fault = std::move(mode);
}

Result<void> StartRegistrationAPI(asio::io_context& io, Testbed& tb) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain(asio::buffer(tb.serverCertPEM), ec);
  if (!ec) ctx->use_private_key(asio::buffer(tb.serverKeyPEM), ssl::context::pem, ec);
  if (ec) return Errorf("regapi: server certificate: {}", ec.message());

  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), tb.opts.apiPort);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("regapi: listen on 127.0.0.1:{}: {}", tb.opts.apiPort, ec.message());
  tb.apiPort = acceptor.local_endpoint().port();

  // The state is registered before the accept loop starts, so the in-process controls work as soon
  // as this returns; its first fault mode is opts.fault.
  auto st = std::make_shared<State>();
  st->fault = tb.opts.fault;
  {
    std::lock_guard lock(registryMu);
    Registry()[&tb] = st;
  }
  auto api = std::make_shared<API>(tb, st);
  asio::co_spawn(io, AcceptLoop(std::move(acceptor), std::move(ctx), std::move(api)),
                 asio::detached);
  return {};
}

// Points the client at this testbed: API and probe URLs use the bound ports and both trust the
// ca.pem InitPKI wrote in the same folder, so it must run after the components have started.
Result<void> WriteProviderFile(const Testbed& tb) {
  std::error_code ec;
  const auto dir = std::filesystem::absolute(tb.opts.dir, ec);
  if (ec) return Errorf("provider file: {}", ec.message());
  const std::string ca = (dir / "ca.pem").string();
  Json p = {{"api_url", fmt::format("https://127.0.0.1:{}", tb.apiPort)},
            {"api_ca_file", ca},
            {"sni", "masque.testbed.invalid"},
            {"probe_url", fmt::format("https://127.0.0.1:{}/trace", tb.tracePort)},
            {"probe_ca_file", ca},
            {"h2_endpoint_v4", "192.0.2.2"},
            {"dns", {"127.0.0.1"}},
            // The peer's endpoint texts carry port 0; this is the port the endpoint really has.
            {"connect_port", tb.quicPort}};
  const auto path = dir / "provider.json";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << p.dump(2) << "\n";
  out.close();
  if (!out) return Errorf("provider file: cannot write {}", path.string());
  return {};
}

}  // namespace ravik::testbed
