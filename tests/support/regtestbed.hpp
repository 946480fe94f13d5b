// The testbed's PKI and registration API running in-process on a thread of their own, with a
// provider file in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "config/provider.hpp"
#include "support/process.hpp"
#include "testbed/components.hpp"
#include "testbed/regapi.hpp"

namespace ravik::testing {

class RegistrationTestbed {
 public:
  explicit RegistrationTestbed(std::string fault = "") {
    tb.opts.dir = dir.path();
    tb.opts.fault = std::move(fault);
    if (auto r = testbed::InitPKI(tb); !r) throw std::runtime_error(r.error().message());
    if (auto r = testbed::StartRegistrationAPI(io, tb); !r)
      throw std::runtime_error(r.error().message());
    if (auto r = testbed::WriteProviderFile(tb); !r) throw std::runtime_error(r.error().message());
    thread_ = std::thread([this] { io.run(); });
  }
  ~RegistrationTestbed() {
    io.stop();
    thread_.join();
  }

  std::string ProviderFile() const { return dir / "provider.json"; }
  std::vector<testbed::RecordedRequest> Requests() const {
    return testbed::RegistrationRequests(tb);
  }

  TempDir dir;
  testbed::Testbed tb;
  boost::asio::io_context io{1};

 private:
  std::thread thread_;
};

// Makes the process use a provider for the life of the guard.
class ProviderGuard {
 public:
  explicit ProviderGuard(const std::string& file) : saved_(config::CurrentProvider()) {
    auto p = config::LoadProviderFile(file);
    if (!p) throw std::runtime_error(p.error().message());
    config::SetProvider(std::move(*p));
  }
  ~ProviderGuard() { config::SetProvider(saved_); }

 private:
  config::Provider saved_;
};

}  // namespace ravik::testing
