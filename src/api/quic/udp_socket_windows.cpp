#include "api/quic/udp_socket.hpp"

#include <mswsock.h>
#include <winsock2.h>

#include <algorithm>

#include "internal/host_port.hpp"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace ravik::api {

namespace {

bool isConnReset(const boost::system::error_code& ec) {
  return ec == boost::asio::error::connection_reset || ec.value() == WSAENETRESET;
}

}  // namespace

UDPSocket::UDPSocket(boost::asio::ip::udp::socket sock, int bufferSize) : sock_(std::move(sock)) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  local_ = sock_.local_endpoint(ec);
  const SOCKET s = sock_.native_handle();
  // An ICMP port unreachable for an earlier datagram must not fail the next receive.
  BOOL off = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferSize),
               sizeof bufferSize);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufferSize),
               sizeof bufferSize);
  rxbuf_.resize(kBufSize);
}

boost::system::error_code UDPSocket::receive(const Receiver& fn, int maxCalls) {
  const size_t most = static_cast<size_t>(maxCalls) * kBatch;
  for (size_t i = 0; i < most; ++i) {
    if (!sock_.is_open()) return boost::asio::error::bad_descriptor;
    endpoint from;
    boost::system::error_code ec;
    const size_t n = sock_.receive_from(boost::asio::buffer(rxbuf_), from, 0, ec);
    // A connection reset on UDP only reports an ICMP error for an earlier send; a datagram
    // larger than the buffer is not QUIC's.
    if (ec && (isConnReset(ec) || ec == boost::asio::error::message_size)) continue;
    if (ec) return ec;
    // A v4-mapped source from a dual-stack socket is reported in its IPv4 form.
    fn(rxbuf_.data(), n, internal::UnmapV4(from));
  }
  return {};
}

boost::system::error_code UDPSocket::send(const endpoint& to, const uint8_t* data, size_t len,
                                          size_t segSize) {
  size_t off = 0;
  do {
    if (!sock_.is_open()) return boost::asio::error::bad_descriptor;
    const size_t n = std::min(segSize, len - off);
    boost::system::error_code ec;
    sock_.send_to(boost::asio::buffer(data + off, n), to, 0, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::bad_descriptor) {
      // Partly sent: the rest is dropped like a lost packet; QUIC recovers it.
      return off == 0 ? ec : boost::system::error_code();
    }
    // Other errors (ICMP reports and the like) must not stop the connection.
    off += n;
  } while (off < len);
  return {};
}

}  // namespace ravik::api
