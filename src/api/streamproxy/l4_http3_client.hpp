// One connection of the stream proxy to the tunnel endpoint: its UDP socket, QUIC connection and
// HTTP/3 client connection, created, published and torn down together.
#pragma once

#include <memory>

#include <boost/asio.hpp>

#include "api/h3/client_conn.hpp"
#include "api/quic/connection.hpp"
#include "api/quic/udp_socket.hpp"
#include "internal/result.hpp"

namespace ravik::api {

class l4HTTP3Client {
 public:
  // A record nobody holds any more can carry no new stream: its connection ends with it.
  ~l4HTTP3Client();
  std::shared_ptr<UDPSocket> udpConn;
  std::shared_ptr<QuicConn> quicConn;
  std::shared_ptr<H3ClientConn> clientConn;
};

// Opens the UDP socket of one connection: 0.0.0.0 for IPv4 (and v4-mapped) endpoints, :: else.
Result<boost::asio::ip::udp::socket> listenUDPForEndpoint(
    boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& endpoint);

// Closes a connection's QUIC connection (application code 0) and then its socket.
void closeL4HTTP3(const std::shared_ptr<UDPSocket>& udpConn,
                  const std::shared_ptr<QuicConn>& quicConn);

}  // namespace ravik::api
