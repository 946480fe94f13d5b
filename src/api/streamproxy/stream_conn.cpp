/*
 * Ends a proxied connection's CONNECT stream. Close and the destructor share the once_ flag, so
 * whichever comes first sends FIN and STOP_SENDING. Only Close runs the onClose callback.
 */
#include "api/streamproxy/stream_conn.hpp"

#include <nghttp3/nghttp3.h>

#include "internal/host_port.hpp"

namespace ravik::api {

l4TCPConn::l4TCPConn(executor_type ex, std::shared_ptr<l4Stream> stream,
                     std::optional<boost::asio::ip::udp::endpoint> local, l4Addr remote)
    : executor_(std::move(ex)),
      stream_(std::move(stream)),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

// An owner that never closed still must not leave the stream open on the shared connection.
l4TCPConn::~l4TCPConn() {
  // The flag keeps a stream already ended by Close from being closed a second time here.
  if (!once_.exchange(true)) {
    (void)stream_->Close();
    stream_->CancelRead(NGHTTP3_H3_NO_ERROR);
  }
}

Result<void> l4TCPConn::CloseWrite() {
  return stream_->Close();
}

void l4TCPConn::CloseRead() {
  stream_->CancelRead(NGHTTP3_H3_NO_ERROR);
}

Result<void> l4TCPConn::Close() {
  // A second Close returns success without touching the stream or calling onClose again.
  if (once_.exchange(true)) return {};
  Result<void> res = CloseWrite();
  CloseRead();
  if (onClose_) onClose_();
  return res;
}

std::string l4TCPConn::LocalAddr() const {
  if (!local_) return "l4";
  return internal::JoinHostPort(local_->address().to_string(), std::to_string(local_->port()));
}

}  // namespace ravik::api
