/*
 * Linux side of UDPSocket. The constructor makes the socket non-blocking, asks for UDP_GRO and
 * both kernel buffer sizes, and splits rxbuf_ into kBatch slots of kBufSize bytes. receive points
 * one message header at each slot, calls recvmmsg up to maxCalls times, and splits each slot back
 * into datagrams by its GRO segment size before handing them to the Receiver. send hands a whole
 * run of segments to one sendmsg with a UDP_SEGMENT control message. Once the kernel refuses that,
 * gso_ is cleared and every later send goes out one datagram per call.
 */
#include "api/quic/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/host_port.hpp"

namespace ravik::api {

namespace {

// Reads errno first, before any other call can overwrite it, and maps both EAGAIN and EWOULDBLOCK
// to Asio's would_block, so callers compare against one value.
boost::system::error_code lastError() {
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return boost::asio::error::would_block;
  return {e, boost::system::system_category()};
}

// A v4-mapped source from a dual-stack socket is reported in its IPv4 form.
UDPSocket::endpoint fromSockaddr(const sockaddr_storage& ss) {
  UDPSocket::endpoint ep;
  if (ss.ss_family == AF_INET) {
    // Only the sockaddr_in prefix is copied for IPv4; the family field decides how the endpoint
    // reads the rest.
    std::memcpy(ep.data(), &ss, sizeof(sockaddr_in));
  } else {
    std::memcpy(ep.data(), &ss, sizeof(sockaddr_in6));
    ep = internal::UnmapV4(ep);
  }
  return ep;
}

}  // namespace

UDPSocket::UDPSocket(boost::asio::ip::udp::socket sock, int bufferSize) : sock_(std::move(sock)) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  local_ = sock_.local_endpoint(ec);
  int one = 1;
  // gro_ is true only when the kernel accepted UDP_GRO; the buffer-size calls' results are not
  // checked.
  gro_ = ::setsockopt(sock_.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
  // One slot per batch entry, 16 × 65536 bytes, so each message's payload keeps its own region
  // until the callbacks have run.
  rxbuf_.resize(kBatch * kBufSize);
}

boost::system::error_code UDPSocket::receive(const Receiver& fn, int maxCalls) {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> addrs{};
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int))>, kBatch> ctrl{};
  for (int call = 0; call < maxCalls; ++call) {
    if (!sock_.is_open()) return boost::asio::error::bad_descriptor;
    // Rebuilt on every pass because recvmmsg overwrites msg_namelen and msg_controllen with the
    // sizes actually received.
    for (size_t i = 0; i < kBatch; ++i) {
      iovs[i] = {rxbuf_.data() + i * kBufSize, kBufSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(addrs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i].data();
      msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
    }
    // MSG_DONTWAIT with no timeout returns only what is already queued.
    int n = ::recvmmsg(sock_.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // An interrupted call still uses up one of the maxCalls passes.
      if (errno == EINTR) continue;
      return lastError();
    }
    for (int i = 0; i < n; ++i) {
      size_t len = msgs[i].msg_len;
      // With no GRO control message the whole slot is a single datagram.
      size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
           c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int s = 0;
          std::memcpy(&s, CMSG_DATA(c), sizeof(s));
          // Example: a 3000-byte slot with segment size 1200 is delivered as datagrams of 1200,
          // 1200 and 600 bytes.
          if (s > 0) seg = static_cast<size_t>(s);
        }
      }
      const endpoint from = fromSockaddr(addrs[i]);
      const uint8_t* p = rxbuf_.data() + static_cast<size_t>(i) * kBufSize;
      for (size_t off = 0; off < len; off += seg) {
        fn(p + off, std::min(seg, len - off), from);
        // The Receiver may close the socket, so stop at once rather than go on to the next
        // datagram or call recvmmsg again.
        if (!sock_.is_open()) return boost::asio::error::bad_descriptor;
      }
    }
    // A short batch means the queue is empty, so would_block is returned without another system
    // call. An empty code means maxCalls full batches were read and more may be waiting.
    if (static_cast<size_t>(n) < kBatch) return boost::asio::error::would_block;
  }
  return {};
}

boost::system::error_code UDPSocket::send(const endpoint& to, const uint8_t* data, size_t len,
                                          size_t segSize) {
  if (!sock_.is_open()) return boost::asio::error::bad_descriptor;
  if (len > segSize && !gso_) {
    // Without GSO: one datagram per call; stop at the first that would block.
    size_t off = 0;
    while (off < len) {
      size_t n = std::min(segSize, len - off);
      // Passing n as the segment size sends the inner call down the single-datagram sendmsg path,
      // with no control message and no further recursion.
      auto ec = send(to, data + off, n, n);
      if (ec) {
        if (off == 0) return ec;
        // Partly sent: the rest is dropped like a lost packet; QUIC recovers it.
        return {};
      }
      off += n;
    }
    return {};
  }
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> ctrl{};
  if (len > segSize) {
    msg.msg_control = ctrl.data();
    msg.msg_controllen = ctrl.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The kernel reads the segment size as a uint16_t, so segSize must fit in 16 bits.
    uint16_t s = static_cast<uint16_t>(segSize);
    std::memcpy(CMSG_DATA(c), &s, sizeof(s));
  }
  for (;;) {
    ssize_t n = ::sendmsg(sock_.native_handle(), &msg, 0);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // These errors mean segmentation offload is refused. gso_ then stays false for the life of the
    // socket, and the same buffer is resent through the per-datagram loop.
    if (len > segSize && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      gso_ = false;
      return send(to, data, len, segSize);
    }
    auto ec = lastError();
    // ICMP errors and the like must not stop the connection; QUIC's timers handle loss.
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::bad_descriptor)
      return {};
    // Only would_block and bad_descriptor reach the caller; every other sendmsg error was reported
    // as success above.
    return ec;
  }
}

}  // namespace ravik::api
