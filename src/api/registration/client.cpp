/*
 * Builds the registration API's two requests and decodes their answers. Register fills a
 * Registration with a random key and serial, a timestamp from FormatTos, and the caller's model
 * and locale. EnrollKey fills a DeviceUpdate carrying the base64 form of the public key. Both
 * marshal the record to JSON and send it through SendAPIRequest to a URL built from the current
 * provider. Each then hands the status and body to DecodeAnswer, which gives the account data on
 * 200 and the server's error otherwise.
 */
#include "api/registration/client.hpp"

#include <ctime>

#include <fmt/chrono.h>

#include "api/registration/https_client.hpp"
#include "config/provider.hpp"
#include "internal/base64.hpp"
#include "internal/json.hpp"
#include "internal/logger.hpp"
#include "internal/random_identity.hpp"
#include "internal/text.hpp"

namespace ravik::api {
namespace {

// The provider is looked up on every call rather than cached here.
std::string BaseURL() {
  return config::CurrentProvider().apiURL + "/v0a1000/reg";
}

}  // namespace

std::string FormatTos(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // Example: 5042 ms floors to 5 s and leaves 42, printed as .042. Flooring rather than truncating
  // keeps the remainder within 0..999 for times before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  const internal::LocalTime lt = internal::LocalTimeOf(tt);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}{}", lt.tm, static_cast<int>((ms - secs).count()),
                     internal::FormatUtcOffset(lt.offset, true));
}

// The server's texts (its error messages, and the answer's bytes that the JSON reader quotes)
// reach the console: their control characters are escaped.
Result<models::AccountData> DecodeAnswer(long status, std::string_view body) {
  using internal::EscapeControls;
  // Only 200 counts as success; any other status, other 2xx codes included, is read as an error
  // body.
  if (status == 200) {
    auto parsed = internal::json::Parse(body);
    if (!parsed) {
      return Errorf("failed to decode response: {}", EscapeControls(parsed.error().message()));
    }
    models::AccountData data;
    if (auto r = internal::json::Decode(*parsed, data); !r)
      return Errorf("failed to decode response: {}", EscapeControls(r.error().message()));
    return data;
  }
  auto parsed = internal::json::Parse(body);
  if (!parsed) {
    // An unparsable error body yields a parse error, and the HTTP status is not reported.
    return Errorf("failed to parse error response: {}", EscapeControls(parsed.error().message()));
  }
  models::APIError apiErr;
  if (auto r = internal::json::Decode(*parsed, apiErr); !r) {
    return Errorf("failed to parse error response: {}", EscapeControls(r.error().message()));
  }
  // Each message is escaped before AsError builds the returned error from them.
  for (auto& e : apiErr.Errors) e.Message = EscapeControls(e.Message);
  return apiErr.AsError();
}

Result<models::AccountData> Register(const std::string& model, const std::string& locale,
                                     const std::string& jwt, bool acceptTos) {
  (void)acceptTos;
  auto wgKey = internal::GenerateRandomWgPubkey();
  if (!wgKey) return Errorf("failed to generate wg key: {}", wgKey.error().message());
  auto serial = internal::GenerateRandomAndroidSerial();
  if (!serial) return Errorf("failed to generate serial: {}", serial.error().message());

  models::Registration reg;
  reg.Key = *wgKey;
  reg.Tos = FormatTos(std::chrono::system_clock::now());
  reg.Model = model;
  reg.Serial = *serial;
  reg.KeyType = "curve25519";
  reg.TunType = "wireguard";
  reg.Locale = locale;
  const std::string body = internal::json::Marshal(reg);

  HeaderList extra;
  // With an empty jwt no team-token header is sent at all.
  if (!jwt.empty()) extra.emplace_back("X-Team-Token", jwt);
  auto resp = SendAPIRequest("POST", BaseURL(), extra, body);
  // Transport failures are returned unchanged, already worded by SendAPIRequest.
  if (!resp) return resp.error();
  return DecodeAnswer(resp->status, resp->body);
}

Result<models::AccountData> EnrollKey(const std::string& deviceId, const std::string& deviceToken,
                                      const internal::Bytes& pubKey,
                                      const std::string& deviceName) {
  models::DeviceUpdate update;
  update.Key = internal::Base64Encode(pubKey);
  update.KeyType = "secp256r1";
  update.TunType = "masque";
  update.Name = deviceName;
  const std::string body = internal::json::Marshal(update);

  // SendAPIRequest drops this Authorization header if a redirect leads to another host or port.
  auto resp = SendAPIRequest("PATCH", BaseURL() + "/" + deviceId,
                             {{"Authorization", "Bearer " + deviceToken}}, body);
  if (!resp) return resp.error();
  return DecodeAnswer(resp->status, resp->body);
}

}  // namespace ravik::api
