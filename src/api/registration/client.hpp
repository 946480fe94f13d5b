// Client of the provider's device registration API.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/bytes.hpp"
#include "internal/result.hpp"
#include "models/apierror.hpp"
#include "models/models.hpp"

namespace ravik::api {

// Creates a device registration (and its account). acceptTos has no effect on the request.
Result<models::AccountData> Register(const std::string& model, const std::string& locale,
                                     const std::string& jwt, bool acceptTos);

// Replaces the registration's placeholder key by the device's P-256 key (DER
// SubjectPublicKeyInfo) and switches it to the MASQUE tunnel type.
Result<models::AccountData> EnrollKey(const std::string& deviceId, const std::string& deviceToken,
                                      const internal::Bytes& pubKey, const std::string& deviceName);

// "2024-03-07T09:05:01.042+01:00" in the local zone; milliseconds cut, never "Z".
std::string FormatTos(std::chrono::system_clock::time_point t);

// Turns an answer into the account record or the error the operations return.
Result<models::AccountData> DecodeAnswer(long status, std::string_view body);

}  // namespace ravik::api
