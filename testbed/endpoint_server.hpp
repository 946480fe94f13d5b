// The tunnel endpoint's UDP side (TunnelEndpoint::Impl): one socket for every client, packets
// dispatched by connection ID, version negotiation, stateless resets, the server credentials and
// the endpoint's policy (accepted device keys, status rules). Runs on the endpoint's io_context.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/quic/udp_socket.hpp"
#include "internal/bytes.hpp"
#include "internal/c_handles.hpp"
#include "testbed/endpoint.hpp"

namespace ravik::testbed {

namespace endpoint {

class Conn;

// Length of the connection IDs this server issues; short-header packets are routed by it.
inline constexpr size_t kScidLen = 18;

struct Counters {
  std::atomic<uint64_t> connections{0}, activeConnections{0}, rejectedHandshakes{0}, streams{0},
      activeStreams{0}, bytesUp{0}, bytesDown{0};
};

}  // namespace endpoint

struct TunnelEndpoint::Impl : std::enable_shared_from_this<TunnelEndpoint::Impl> {
  using udp = asio::ip::udp;

  Impl(asio::io_context& io, Testbed& tb) : io(io), tb(tb) {}

  Result<void> Init();
  void Stop();

  // UDP
  void ArmRead();
  void OnReadable();
  void Dispatch(const uint8_t* data, size_t len, const udp::endpoint& from);
  // Sends len bytes as datagrams of gso bytes (0: one datagram). False when the socket is full
  // for now: the caller keeps the bytes and asks WaitWritable. Other failures count as loss.
  bool Send(const udp::endpoint& to, const uint8_t* data, size_t len, size_t gso);
  void WaitWritable(const std::shared_ptr<endpoint::Conn>& c);
  void SendVersionNegotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to);
  void SendStatelessReset(const uint8_t* dcid, size_t dcidLen, size_t pktLen,
                          const udp::endpoint& to);
  const udp::endpoint& LocalAddr() const { return sock->local(); }

  // Connection table
  void Register(const uint8_t* cid, size_t len, const std::shared_ptr<endpoint::Conn>& c);
  void Unregister(const uint8_t* cid, size_t len);
  void Remove(endpoint::Conn* c);
  std::vector<std::shared_ptr<endpoint::Conn>> Snapshot() const;
  int GenerateResetToken(uint8_t* token, const uint8_t* cid, size_t cidLen) const;

  // Policy
  bool Accepts(const internal::Bytes& spki) const;
  int StatusFor(const std::string& target);

  asio::io_context& io;
  Testbed& tb;
  std::unique_ptr<api::UDPSocket> sock;
  uint16_t port = 0;
  bool stopped = false;
  std::atomic<bool> rawStreams{false};

  internal::GnutlsCredentials cred;
  std::array<uint8_t, 32> resetSecret{};
  std::set<internal::Bytes> extraKeys;

  std::mutex statusMu;
  std::map<std::string, int> statusFor;

  endpoint::Counters counters;

  std::unordered_map<std::string, std::shared_ptr<endpoint::Conn>> byCid;
  std::set<std::shared_ptr<endpoint::Conn>> conns;
  std::vector<std::weak_ptr<endpoint::Conn>> writeWaiters;
  bool waitingWritable = false;
};

}  // namespace ravik::testbed
