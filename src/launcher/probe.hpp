// The launcher's reachability probe: one GET through the local HTTP proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "internal/result.hpp"

namespace ravik::launcher {

struct ProbeOptions {
  std::string proxyURL = "http://127.0.0.1:28000";
  std::string url;                           // probe target
  std::string caFile;                        // empty: the system's roots
  std::chrono::milliseconds timeout{10000};  // the whole request, body included
};

struct ProbeResponse {
  long code = 0;
  std::string status;  // "403 Forbidden": code and reason phrase as received
};

// One attempt. An error means no response arrived; its text is what the user reads.
// `abort` (optional) cuts an attempt short when it becomes true.
Result<ProbeResponse> ProbeOnce(const ProbeOptions& opts, const std::atomic<bool>* abort = nullptr);

}  // namespace ravik::launcher
