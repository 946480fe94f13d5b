// The local stand-in for the tunnel provider: registration API, MASQUE tunnel endpoint and the
// probe's trace target, all on loopback. Components share one Testbed record on one io_context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "internal/keys.hpp"

namespace ravik::testbed {

namespace asio = boost::asio;

// Key type of the tunnel endpoint's certificate (tests of the pin check use the others).
enum class KeyType { ECDSA, RSA, Ed25519 };

struct Options {
  std::filesystem::path dir;           // state folder: ca.pem, provider.json, endpoint-key.pem
  uint16_t apiPort = 0;                // 0: pick a free port
  uint16_t quicPort = 0;
  uint16_t tracePort = 0;
  KeyType keyType = KeyType::ECDSA;
  std::string fault;                   // registration API fault mode, empty: none
  bool allowAnyTarget = false;         // tunnel endpoint: dial non-loopback targets too
  uint64_t maxStreams = 100;           // tunnel endpoint: concurrent CONNECT streams per connection
  std::filesystem::path enrolledKeysFile;  // extra accepted device keys (PEM or Base64 SPKI per line)
};

struct Testbed {
  Options opts;
  // Throw-away CA and its leaf for the HTTPS services (127.0.0.1, ::1, localhost).
  std::string caPEM;
  std::string serverCertPEM;
  std::string serverKeyPEM;
  // The tunnel endpoint's key, as the registration API hands it out (PEM SubjectPublicKeyInfo).
  internal::PKey endpointKey;
  std::string endpointPubKeyPEM;
  // Device keys (DER SubjectPublicKeyInfo) that the tunnel endpoint accepts.
  std::mutex mu;
  std::set<internal::Bytes> enrolledKeys;
  // Bound ports, known once the components have started.
  uint16_t apiPort = 0;
  uint16_t quicPort = 0;
  uint16_t tracePort = 0;

  // Test controls, served by the registration API's HTTPS server as POST /admin/<name>; the body
  // is passed in and the returned text is the answer.
  std::map<std::string, std::function<std::string(const std::string& body)>> admin;

  bool IsEnrolled(const internal::Bytes& spki) {
    std::lock_guard lock(mu);
    return enrolledKeys.count(spki) != 0;
  }
  void Enroll(internal::Bytes spki) {
    std::lock_guard lock(mu);
    enrolledKeys.insert(std::move(spki));
  }
};

}  // namespace ravik::testbed
