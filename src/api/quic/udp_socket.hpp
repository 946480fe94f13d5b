// A UDP socket with batched system calls on Linux: recvmmsg with UDP_GRO on the way in, sendmsg
// with UDP_SEGMENT (GSO) on the way out. Windows has plain non-blocking receive and send loops.
// Asio only waits for readiness. One per tunnel connection on the client; the testbed's endpoint
// serves all its peers on one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio.hpp>

#include "internal/result.hpp"

namespace ravik::api {

class UDPSocket {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;
  // Handed every received datagram (GRO batches are split back into datagrams).
  using Receiver = std::function<void(const uint8_t* data, size_t len, const endpoint& from)>;

  // Room for bursts while the loop is busy elsewhere.
  static constexpr int kDefaultBufferSize = 4 << 20;

  // sock is open and bound; bufferSize is asked for both kernel buffers.
  explicit UDPSocket(boost::asio::ip::udp::socket sock, int bufferSize = kDefaultBufferSize);
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  boost::asio::ip::udp::socket& socket() { return sock_; }
  const endpoint& local() const { return local_; }
  bool isOpen() const { return sock_.is_open(); }

  // Drains what the kernel holds, up to maxCalls batches of datagrams, whoever sent it.
  // would_block: nothing left.
  boost::system::error_code receive(const Receiver& fn, int maxCalls = 4);
  // Sends len bytes as datagrams of segSize bytes (the last may be shorter) to `to`.
  // would_block: nothing was sent, retry after the socket turns writable.
  boost::system::error_code send(const endpoint& to, const uint8_t* data, size_t len,
                                 size_t segSize);
  void close();

 private:
  static constexpr size_t kBatch = 16;
  static constexpr size_t kBufSize = 65536;

  boost::asio::ip::udp::socket sock_;
  endpoint local_;
  bool gro_ = false;
  bool gso_ = true;
  std::vector<uint8_t> rxbuf_;
};

}  // namespace ravik::api
