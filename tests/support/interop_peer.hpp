// Parts of the interop and network-fault tests: the Go endpoint (ravik-interop) as a child
// process, the real `ravik-cli l4-http-proxy` pointed at an endpoint, and blocking tunnels through
// the proxy that move pseudo-random bytes and compare digests (targets: support/tcp_server.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "internal/bytes.hpp"
#include "support/process.hpp"
#include "support/tcp_server.hpp"

namespace ravik::testing {

// The executable built beside ravik-cli.
std::string BuiltExecutable(const std::string& name);

// A fresh P-256 key pair, written into dir as <name>.key (SEC 1 PEM) and <name>.pub (SPKI PEM).
struct KeyFiles {
  KeyFiles(const TempDir& dir, const std::string& name);
  internal::Bytes privateDER, spki;
  std::string keyPath, pubPath, pubPEM;
};

// config.json for the device key, pinning pinnedPubPEM, endpoint 127.0.0.1; provider.json with
// the server name and the loopback DNS server.
struct ProxyFiles {
  ProxyFiles(const TempDir& dir, const KeyFiles& device, const std::string& pinnedPubPEM);
  std::string configPath, providerPath;
  static constexpr const char* kSNI = "masque.interop.invalid";
};

// ravik-interop endpoint: requires a client certificate of an enrolled key.
class InteropEndpoint {
 public:
  struct Options {
    std::string keyPath;       // the endpoint's own key
    std::string enrolledPath;  // accepted device keys
    uint16_t port = 0;         // 0: any free port
    std::string
        resetKey;  // hex; the same key across restarts lets the new process reset old connections
  };
  explicit InteropEndpoint(Options opts);
  uint16_t quicPort = 0, adminPort = 0;
  // GET or POST on the control interface, e.g. "/records", "/goaway", "/status?target=..&code=403".
  std::string Admin(const std::string& target, bool post = false);
  nlohmann::json Records();
  void Kill();
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
};

// GET or POST on a loopback HTTP server; the body of the answer ("" on failure).
std::string HttpOn(uint16_t port, const std::string& target, bool post);

// `ravik-cli l4-http-proxy` listening on a free loopback port.
class ProxyProcess {
 public:
  ProxyProcess(const TempDir& dir, const ProxyFiles& files, uint16_t connectPort,
               std::vector<std::string> extra = {});
  ~ProxyProcess();
  uint16_t port = 0;
  // Open descriptors and threads of the proxy process.
  int Descriptors() const;
  int Threads() const;
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
};

// One CONNECT tunnel through the proxy, blocking.
class Tunnel {
 public:
  Tunnel(uint16_t proxyPort, const std::string& target);
  // The proxy's answer head; "HTTP/1.1 200 Connection Established\r\n\r\n" when open.
  const std::string& reply() const { return reply_; }
  bool established() const;
  boost::asio::ip::tcp::socket& socket() { return sock_; }
  // Sends bytes, reads exactly n back.
  std::string Echo(const std::string& bytes);
  // Reads until end of stream or an error; true when the stream ended (FIN or reset) within the
  // time.
  bool AwaitEnd(std::chrono::milliseconds within);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  std::string reply_;
};

// size pseudo-random bytes sent through an echo tunnel while the echo is read back; limit bounds
// any wait for the socket.
struct Transfer {
  bool exact = false;    // as many bytes came back as went out, with the same digest
  bool stalled = false;  // nothing moved for the whole limit
  size_t up = 0, down = 0;
  double seconds = 0;
  std::string error;
  double MBps() const { return seconds > 0 ? (up + down) / 2.0 / 1e6 / seconds : 0; }
};
Transfer EchoTransfer(Tunnel& t, size_t size, uint64_t seed,
                      std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace ravik::testing
