/*
 * Closes the socket through the error_code overload, so a failing close is silently ignored and
 * never throws.
 */
#include "api/quic/udp_socket.hpp"

namespace ravik::api {

void UDPSocket::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

}  // namespace ravik::api
