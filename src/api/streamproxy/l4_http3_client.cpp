/*
 * Tears down and opens the transport of one stream-proxy connection. Dropping the record closes
 * its QUIC connection and then its socket. A new connection gets a UDP socket whose address family
 * follows the endpoint.
 */
#include "api/streamproxy/l4_http3_client.hpp"

#include "internal/host_port.hpp"

namespace ravik::api {

namespace asio = boost::asio;

namespace {

// The stream proxy ends its connections with application code 0, not H3_NO_ERROR.
constexpr uint64_t kConnectionCloseCode = 0;

}  // namespace

l4HTTP3Client::~l4HTTP3Client() {
  closeL4HTTP3(udpConn, quicConn);
}

void closeL4HTTP3(const std::shared_ptr<UDPSocket>& udpConn,
                  const std::shared_ptr<QuicConn>& quicConn) {
  if (quicConn) quicConn->Close(kConnectionCloseCode);
  if (udpConn) udpConn->close();
}

Result<asio::ip::udp::socket> listenUDPForEndpoint(asio::any_io_executor ex,
                                                   const asio::ip::udp::endpoint& endpoint) {
  // A v4-mapped endpoint is unmapped first, so it gets an IPv4 socket rather than an IPv6 one.
  const bool v4 = internal::UnmapV4(endpoint.address()).is_v4();
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  const auto proto = v4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
  sock.open(proto, ec);
  if (ec) return Error::Wrap("listen udp: " + ec.message(), Error::FromCode(ec));
  // Port 0 lets the system choose the local port, on the wildcard address of the chosen family.
  sock.bind(asio::ip::udp::endpoint(proto, 0), ec);
  if (ec) return Error::Wrap("listen udp: " + ec.message(), Error::FromCode(ec));
  return sock;
}

}  // namespace ravik::api
