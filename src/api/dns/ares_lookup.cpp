/*
 * Runs one A and AAAA lookup of a name at a single DNS server on a private c-ares channel whose
 * UDP sockets are made as Asio sockets by aSocket and closed by aClose, so the event loop both
 * watches and closes them. Start builds the object, and start() configures the channel, sends the
 * query and sets the first timer. onSockState turns c-ares' read and write interest into async
 * waits through arm, and each ready socket or timer expiry reaches ares_process_fd through
 * process. The answer, error or cancellation arrives in onAddrInfo, and complete posts it, tears
 * the channel down and calls done.
 */
#include "api/dns/ares_lookup.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// c-ares declares iovec on Windows without defining it; this is its own definition.
struct iovec {
  void* iov_base;
  size_t iov_len;
};
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/host_port.hpp"

namespace ravik::api {
namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::udp;

namespace {

// One exchange waits this long before c-ares asks again (doubling each time); the resolution
// as a whole is bounded by the resolver's own time-out.
constexpr int kExchangeTimeoutMs = 800;
// c-ares sends each query at most this many times before it gives up with ARES_ETIMEOUT.
constexpr int kExchangeTries = 3;

// The server as host and port for error messages.
std::string serverText(const udp::endpoint& ep) {
  return internal::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// c-ares' status in the words users know from other resolvers.
std::string aresText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    // Any other status keeps c-ares' own message.
    default:
      return ares_strerror(status);
  }
}

// Turns one answer node's socket address into an Asio address. A null pointer or a family other
// than IPv4 and IPv6 gives no address, and an IPv6 answer keeps its scope id.
std::optional<address> toAddress(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, b.size());
    return address(asio::ip::address_v4(b));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    return address(asio::ip::address_v6(b, in6->sin6_scope_id));
  }
  return std::nullopt;
}

// c-ares' global state is set up once per process, even when lookups start on several threads at
// the same time.
void initAresLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

AresLookup::AresLookup(asio::any_io_executor ex, std::string name, udp::endpoint server, Done done)
    : ex_(std::move(ex)),
      timer_(ex_),
      name_(std::move(name)),
      server_(server),
      done_(std::move(done)) {}

AresLookup::~AresLookup() {
  destroyChannel();
}

// Construction and start are split because start() may call complete, which needs shared_from_this
// and so an object already held by a shared_ptr.
std::shared_ptr<AresLookup> AresLookup::Start(asio::any_io_executor ex, std::string name,
                                              udp::endpoint server, Done done) {
  auto self = std::make_shared<AresLookup>(std::move(ex), std::move(name), server, std::move(done));
  self->start();
  return self;
}

void AresLookup::Cancel(Error reason) {
  // With no channel, or with a result already set, there is nothing to abandon. Otherwise
  // ares_cancel ends the pending query with ARES_ECANCELLED, and onAddrInfo reports reason instead
  // of c-ares' status.
  if (!ch_ || completed_) return;
  cancelReason_ = std::move(reason);
  ares_cancel(ch_.get());
}

void AresLookup::start() {
  initAresLibrary();
  ares_options opts{};
  opts.flags = ARES_FLAG_IGNTC;  // never fall back to TCP: every exchange is UDP to this server
  opts.timeout = kExchangeTimeoutMs;
  opts.tries = kExchangeTries;
  opts.lookups = const_cast<char*>("fb");  // the hosts file first, then DNS
  // onSockState is how c-ares asks for sockets to be watched. This object is the callback's data,
  // and the channel is destroyed in destroyChannel, which the destructor also runs.
  opts.sock_state_cb = &AresLookup::onSockState;
  opts.sock_state_cb_data = this;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS |
                   ARES_OPT_SOCK_STATE_CB;
  ares_channel ch = nullptr;
  // A failed set-up still goes through complete, so done runs from a posted handler even when no
  // query is sent.
  if (int st = ares_init_options(&ch, &opts, mask); st != ARES_SUCCESS) {
    complete(fail(ares_strerror(st), {}));
    return;
  }
  ch_.reset(ch);

  // The table is shared by every lookup. Passing this as the user data lets aSocket and aClose
  // reach this lookup's watchers.
  static const ares_socket_functions funcs{aSocket, aClose, aConnect, aRecvFrom, aSendv};
  ares_set_socket_functions(ch, &funcs, this);

  // The given server is the channel's only server, on the same port for UDP and TCP.
  ares_addr_port_node node{};
  const address a = server_.address();
  if (a.is_v4()) {
    node.family = AF_INET;
    const auto b = a.to_v4().to_bytes();
    std::memcpy(&node.addr.addr4, b.data(), b.size());
  } else {
    node.family = AF_INET6;
    const auto b = a.to_v6().to_bytes();
    // c-ares keeps no zone; aConnect puts it into every connect.
    std::memcpy(&node.addr.addr6, b.data(), b.size());
  }
  node.udp_port = server_.port();
  node.tcp_port = server_.port();
  if (int st = ares_set_servers_ports(ch, &node); st != ARES_SUCCESS) {
    complete(fail(ares_strerror(st), {}));
    return;
  }

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;  // A and AAAA; answers come back in RFC 6724 order
  // onAddrInfo gets this as its argument. resetTimer then waits for c-ares' first retransmission
  // moment.
  ares_getaddrinfo(ch, name_.c_str(), nullptr, &hints, &AresLookup::onAddrInfo, this);
  resetTimer();
}

// An empty address with an error that names the looked-up name, the server and the reason.
LookupResult AresLookup::fail(const std::string& why, std::error_code code) {
  return {address(),
          Error(fmt::format("lookup {} on {}: {}", name_, serverText(server_), why), code)};
}

void AresLookup::onAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* self = static_cast<AresLookup*>(arg);
  // The answer list is freed on every return, including the early one during teardown.
  internal::AresAddrinfo owned(res);
  // Callbacks that c-ares makes while destroyChannel tears the channel down are dropped, because
  // the result was already posted or the object is going away.
  if (self->destroying_) return;
  LookupResult r;
  if (status == ARES_SUCCESS) {
    std::optional<address> first;
    // The first node that has an IPv4 or IPv6 address wins. A success with no such node reads as
    // no such host.
    for (ares_addrinfo_node* n = res != nullptr ? res->nodes : nullptr; n != nullptr && !first;
         n = n->ai_next) {
      first = toAddress(n->ai_addr);
    }
    r = first ? LookupResult{*first, std::nullopt} : self->fail("no such host", {});
  } else if (status == ARES_ECANCELLED && self->cancelReason_) {
    r = self->fail(self->cancelReason_->message(), self->cancelReason_->code());
  } else {
    // Only a time-out carries a code, timed_out, so callers can tell it from other failures.
    r = self->fail(aresText(status),
                   status == ARES_ETIMEOUT
                       ? std::error_code(boost::system::error_code(asio::error::timed_out))
                       : std::error_code());
  }
  self->complete(std::move(r));
}

// Reports from a fresh handler: c-ares must not be torn down from inside its own callback.
void AresLookup::complete(LookupResult r) {
  // This is set before posting, so Cancel and resetTimer stop acting while the handler is pending.
  completed_ = true;
  // The shared_ptr captured in the handler keeps the lookup alive until done has run, even if the
  // caller has already dropped it.
  asio::post(ex_, [self = shared_from_this(), r = std::move(r)]() mutable {
    self->destroyChannel();
    self->done_(std::move(r));
  });
}

void AresLookup::destroyChannel() {
  // This is set first, so onAddrInfo and onSockState do nothing when c-ares calls them during
  // teardown.
  destroying_ = true;
  timer_.cancel();
  ch_.reset();  // closes the channel's sockets through aClose
  // Watchers still listed after the channel has closed its sockets are marked dead and closed.
  // Their pending waits then end without calling into c-ares.
  for (auto& [fd, w] : watchers_) {
    w->alive = false;
    boost::system::error_code ec;
    w->sock.close(ec);
  }
  watchers_.clear();
}

void AresLookup::onSockState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* self = static_cast<AresLookup*>(data);
  auto it = self->watchers_.find(fd);
  // Only sockets made by aSocket have watchers. Cleared interest only resets the flags, and a wait
  // that is already armed finds nothing to re-arm when it wakes.
  if (it == self->watchers_.end() || self->destroying_) return;
  it->second->wantRead = readable != 0;
  it->second->wantWrite = writable != 0;
  self->arm(it->second, fd);
}

void AresLookup::arm(const std::shared_ptr<Watcher>& w, ares_socket_t fd) {
  // There is at most one read wait and one write wait per socket. Each completion clears its armed
  // flag and lets c-ares handle the ready socket. It re-arms only if c-ares still wants the socket
  // and aClose has not run meanwhile.
  if (w->wantRead && !w->readArmed) {
    w->readArmed = true;
    w->sock.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this(), w, fd](boost::system::error_code ec) {
                         w->readArmed = false;
                         if (ec || !w->alive || !self->ch_) return;
                         self->process(fd, ARES_SOCKET_BAD);
                         if (w->alive) self->arm(w, fd);
                       });
  }
  if (w->wantWrite && !w->writeArmed) {
    w->writeArmed = true;
    w->sock.async_wait(asio::socket_base::wait_write,
                       [self = shared_from_this(), w, fd](boost::system::error_code ec) {
                         w->writeArmed = false;
                         if (ec || !w->alive || !self->ch_) return;
                         self->process(ARES_SOCKET_BAD, fd);
                         if (w->alive) self->arm(w, fd);
                       });
  }
}

void AresLookup::process(ares_socket_t readFd, ares_socket_t writeFd) {
  // Socket work can move c-ares' next deadline, so the timer is set again.
  ares_process_fd(ch_.get(), readFd, writeFd);
  resetTimer();
}

void AresLookup::resetTimer() {
  if (!ch_ || completed_) return;
  timeval tv{};
  // No query outstanding means there is no time-out to wait for.
  if (ares_timeout(ch_.get(), nullptr, &tv) == nullptr) return;
  // A new expiry cancels the earlier wait, whose handler then gets operation_aborted and returns,
  // so only one timer wait is live.
  timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || !self->ch_) return;
    // With both sockets bad, ares_process_fd only handles expired queries, retransmitting them or
    // failing them.
    self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

// Only UDP is ever asked for: the channel never falls back to TCP.
ares_socket_t AresLookup::aSocket(int af, int type, int proto, void* user) {
  auto* self = static_cast<AresLookup*>(user);
  // Any other request, a TCP socket included, fails as an unsupported address family.
  if (type != SOCK_DGRAM || (af != AF_INET && af != AF_INET6)) {
#ifdef _WIN32
    ::WSASetLastError(WSAEAFNOSUPPORT);
#else
    errno = EAFNOSUPPORT;
#endif
    return ARES_SOCKET_BAD;
  }
  // Not inherited by hook programs started meanwhile.
#ifdef _WIN32
  const ares_socket_t fd =
      ::WSASocketW(af, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  const ares_socket_t fd = ::socket(af, type | SOCK_CLOEXEC, proto);
#endif
  // A failed socket() leaves its own errno for c-ares.
  if (fd == ARES_SOCKET_BAD) return fd;
  boost::system::error_code ec;
  udp::socket sock(self->ex_);
  sock.assign(af == AF_INET ? udp::v4() : udp::v6(), fd, ec);
  if (!ec) sock.non_blocking(true, ec);
  // If Asio cannot take the descriptor, whichever side holds it at that point closes it, and
  // c-ares sees ENOBUFS.
  if (ec) {
    if (sock.is_open()) {
      sock.close(ec);
    } else {
#ifdef _WIN32
      ::closesocket(fd);
#else
      ::close(fd);
#endif
    }
#ifdef _WIN32
    ::WSASetLastError(WSAENOBUFS);
#else
    errno = ENOBUFS;
#endif
    return ARES_SOCKET_BAD;
  }
  // From here Asio owns the descriptor, and aClose or destroyChannel closes it.
  self->watchers_[fd] = std::make_shared<Watcher>(std::move(sock));
  return fd;
}

int AresLookup::aClose(ares_socket_t fd, void* user) {
  auto* self = static_cast<AresLookup*>(user);
  auto it = self->watchers_.find(fd);
  // A descriptor without a watcher is left alone and reported as closed.
  if (it == self->watchers_.end()) return 0;
  // Clearing alive keeps a wait already queued on this socket from calling process.
  it->second->alive = false;
  boost::system::error_code ec;
  it->second->sock.close(ec);
  self->watchers_.erase(it);
  return 0;
}

int AresLookup::aConnect(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* user) {
  auto* self = static_cast<AresLookup*>(user);
  const address want = self->server_.address();
  // The connect is rewritten only when the server has a zone, the destination is the server's
  // address, and c-ares left the scope at zero. For a server at fe80::1%3, c-ares' fe80::1 with
  // scope 0 is sent with scope 3.
  if (sa->sa_family == AF_INET6 && static_cast<size_t>(len) >= sizeof(sockaddr_in6) &&
      want.is_v6() && want.to_v6().scope_id() != 0) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    const auto b = want.to_v6().to_bytes();
    if (std::memcmp(&in6.sin6_addr, b.data(), b.size()) == 0 && in6.sin6_scope_id == 0) {
      in6.sin6_scope_id = want.to_v6().scope_id();
      return ::connect(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
  }
  // Every other connect goes out as c-ares built it.
  return ::connect(fd, sa, len);
}

ares_ssize_t AresLookup::aRecvFrom(ares_socket_t fd, void* buf, size_t n, int flags, sockaddr* from,
                                   ares_socklen_t* fromLen, void*) {
#ifdef _WIN32
  // Winsock takes int lengths, so the address length is copied in and back out.
  int len = fromLen != nullptr ? static_cast<int>(*fromLen) : 0;
  const int r = ::recvfrom(fd, static_cast<char*>(buf), static_cast<int>(n), flags, from,
                           fromLen != nullptr ? &len : nullptr);
  if (fromLen != nullptr) *fromLen = static_cast<ares_socklen_t>(len);
  return r;
#else
  return ::recvfrom(fd, buf, n, flags, from, fromLen);
#endif
}

ares_ssize_t AresLookup::aSendv(ares_socket_t fd, const iovec* iov, int n, void*) {
#ifdef _WIN32
  // Each iovec becomes a WSABUF over the same bytes.
  std::vector<WSABUF> bufs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    bufs[i].buf = static_cast<char*>(iov[i].iov_base);
    bufs[i].len = static_cast<ULONG>(iov[i].iov_len);
  }
  DWORD sent = 0;
  // A failed WSASend becomes -1, and the error stays in WSAGetLastError for c-ares.
  if (::WSASend(fd, bufs.data(), static_cast<DWORD>(n), &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<ares_ssize_t>(sent);
#else
  return ::writev(fd, iov, n);
#endif
}

}  // namespace ravik::api
