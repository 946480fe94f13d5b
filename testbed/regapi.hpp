// In-process access to the testbed's registration API, for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testbed/testbed.hpp"

namespace ravik::testbed {

// One API request as it arrived (the /admin/ controls are not recorded).
struct RecordedRequest {
  std::string method;
  std::string path;                                          // the request target, query included
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;
};

// The requests the registration API of tb has seen so far, oldest first.
std::vector<RecordedRequest> RegistrationRequests(const Testbed& tb);
// Switches the fault mode of tb's registration API; empty: off.
void SetRegistrationFault(const Testbed& tb, std::string mode);

}  // namespace ravik::testbed
