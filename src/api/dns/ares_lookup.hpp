// One stub lookup (A and AAAA) of a name at one DNS server, with c-ares on its own channel. The
// channel's sockets are Asio's, made and closed through c-ares' socket functions, so the event
// loop owns them on every system (Windows cannot release a socket from its completion port).
#pragma once

#include <ares.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "internal/c_handles.hpp"
#include "internal/result.hpp"

namespace ravik::api {

// The answer of one server: an address, or the error.
struct LookupResult {
  boost::asio::ip::address ip;
  std::optional<Error> err;
};

// Completion is reported once through done, from a posted handler.
class AresLookup : public std::enable_shared_from_this<AresLookup> {
 public:
  using Done = std::function<void(LookupResult)>;

  static std::shared_ptr<AresLookup> Start(boost::asio::any_io_executor ex, std::string name,
                                           boost::asio::ip::udp::endpoint server, Done done);
  AresLookup(boost::asio::any_io_executor ex, std::string name,
             boost::asio::ip::udp::endpoint server, Done done);
  ~AresLookup();

  // Abandons the lookup; it completes with reason unless an answer is already in.
  void Cancel(Error reason);

 private:
  struct Watcher {
    explicit Watcher(boost::asio::ip::udp::socket s) : sock(std::move(s)) {}
    boost::asio::ip::udp::socket sock;
    bool wantRead = false, wantWrite = false, readArmed = false, writeArmed = false, alive = true;
  };

  void start();
  LookupResult fail(const std::string& why, std::error_code code);
  void complete(LookupResult r);
  void destroyChannel();
  void arm(const std::shared_ptr<Watcher>& w, ares_socket_t fd);
  void process(ares_socket_t readFd, ares_socket_t writeFd);
  // c-ares' next retransmission or give-up moment.
  void resetTimer();

  static void onAddrInfo(void* arg, int status, int timeouts, ares_addrinfo* res);
  static void onSockState(void* data, ares_socket_t fd, int readable, int writable);
  // The channel's socket functions. A server with an IPv6 zone gets the scope in the connect.
  static ares_socket_t aSocket(int af, int type, int proto, void* user);
  static int aClose(ares_socket_t fd, void* user);
  static int aConnect(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* user);
  static ares_ssize_t aRecvFrom(ares_socket_t fd, void* buf, size_t n, int flags, sockaddr* from,
                                ares_socklen_t* fromLen, void*);
  static ares_ssize_t aSendv(ares_socket_t fd, const iovec* iov, int n, void*);

  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer timer_;
  std::string name_;
  boost::asio::ip::udp::endpoint server_;
  Done done_;
  internal::AresChannel ch_;
  std::map<ares_socket_t, std::shared_ptr<Watcher>> watchers_;
  std::optional<Error> cancelReason_;
  bool completed_ = false;
  bool destroying_ = false;
};

}  // namespace ravik::api
