/*
 * Resolves a target host to one address, either through the system resolver or by asking every
 * configured DNS server at once and taking the first address that comes back. For the servers,
 * each gets an AresLookup: a c-ares channel whose sockets the event loop watches through stream
 * descriptors it borrows from c-ares. Each lookup posts its one result into a channel sized to the
 * server count, and resolveServers collects the results under an optional overall deadline. A
 * cancelled lookup still delivers a result, whether the overall deadline, the caller's
 * cancellation or a first success cancelled it, so the collecting loop counts one result per
 * server. The system path waits on getaddrinfo through Asio's resolver with the same deadline.
 */
#include "api/dns/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ravik::internal {
namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// One exchange waits this long before c-ares asks again (doubling each time); the resolution
// as a whole is bounded by TunnelDNSResolver::Timeout.
constexpr int kExchangeTimeoutMs = 800;
// c-ares sends each query at most this many times before it gives up with ARES_ETIMEOUT.
constexpr int kExchangeTries = 3;

// Asio's codes as the std::error_code an Error carries, so callers can test with Is().
std::error_code code(asio::error::basic_errors e) {
  return boost::system::error_code(e);
}
// The reason given to lookups when the caller cancels or another server has already answered.
Error canceledError() {
  return Error("operation was canceled", code(asio::error::operation_aborted));
}
// The reason given to every lookup when the overall deadline passes.
Error timeoutError() {
  return Error("i/o timeout", code(asio::error::timed_out));
}

std::string serverText(const udp::endpoint& ep) {
  const std::string a = ep.address().to_string();
  return ep.address().is_v6() ? "[" + a + "]:" + std::to_string(ep.port())
                              : a + ":" + std::to_string(ep.port());
}

// c-ares' status in the words users know from other resolvers.
std::string aresText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    default:
      return ares_strerror(status);
  }
}

// A null pointer or a family other than IPv4 and IPv6 gives no address. An IPv6 answer keeps its
// scope id.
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

// The answer of one server: an address, or the error.
struct lookupResult {
  address ip;
  std::optional<Error> err;
};

// One stub lookup (A and AAAA) at one server, on its own c-ares channel whose sockets are
// watched by the event loop. Completion is reported once through done, from a posted handler.
class AresLookup : public std::enable_shared_from_this<AresLookup> {
 public:
  using Done = std::function<void(lookupResult)>;

  AresLookup(asio::any_io_executor ex, std::string name, udp::endpoint server, Done done)
      : ex_(std::move(ex)),
        timer_(ex_),
        name_(std::move(name)),
        server_(server),
        done_(std::move(done)) {}
  ~AresLookup() { destroyChannel(); }

  // Construction and start are split because start() may call complete, which needs
  // shared_from_this and so an object already held by a shared_ptr.
  static std::shared_ptr<AresLookup> Start(asio::any_io_executor ex, std::string name,
                                           udp::endpoint server, Done done) {
    auto self =
        std::make_shared<AresLookup>(std::move(ex), std::move(name), server, std::move(done));
    self->start();
    return self;
  }

  // Abandons the lookup; it completes with reason unless an answer is already in.
  void Cancel(Error reason) {
    // ch_ is null after a failed set-up or after teardown, and completed_ is set once a result is
    // posted. Either way the lookup already has its answer.
    if (ch_ == nullptr || completed_) return;
    cancelReason_ = std::move(reason);
    ares_cancel(ch_);
  }

 private:
  struct Watcher {
    // The descriptor only borrows c-ares' socket. onSockState and destroyChannel release it and
    // never close it.
    explicit Watcher(const asio::any_io_executor& ex) : d(ex) {}
    asio::posix::stream_descriptor d;
    bool wantRead = false, wantWrite = false, readArmed = false, writeArmed = false, alive = true;
  };

  void start() {
    initAresLibrary();
    ares_options opts{};
    opts.flags = ARES_FLAG_IGNTC;  // never fall back to TCP: every exchange is UDP to this server
    opts.timeout = kExchangeTimeoutMs;
    opts.tries = kExchangeTries;
    opts.lookups = const_cast<char*>("fb");  // the hosts file first, then DNS
    opts.sock_state_cb = &AresLookup::onSockState;
    opts.sock_state_cb_data = this;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS |
                     ARES_OPT_SOCK_STATE_CB;
    // On failure ch_ is cleared, so Cancel, resetTimer and destroyChannel see no channel.
    if (int st = ares_init_options(&ch_, &opts, mask); st != ARES_SUCCESS) {
      ch_ = nullptr;
      complete(fail(ares_strerror(st), {}));
      return;
    }

    ares_addr_port_node node{};
    const address a = server_.address();
    if (a.is_v4()) {
      node.family = AF_INET;
      const auto b = a.to_v4().to_bytes();
      std::memcpy(&node.addr.addr4, b.data(), b.size());
    } else {
      node.family = AF_INET6;
      const auto b = a.to_v6().to_bytes();
      std::memcpy(&node.addr.addr6, b.data(), b.size());
      // c-ares keeps no zone; the socket functions put it into every connect.
      static const ares_socket_functions zoned{zSocket, zClose, zConnect, zRecvFrom, zSendv};
      // Only a zoned server gets these functions. For any other server, c-ares makes and closes
      // its own sockets, and onSockState wraps them for watching.
      if (a.to_v6().scope_id() != 0) ares_set_socket_functions(ch_, &zoned, this);
    }
    node.udp_port = server_.port();
    node.tcp_port = server_.port();
    if (int st = ares_set_servers_ports(ch_, &node); st != ARES_SUCCESS) {
      complete(fail(ares_strerror(st), {}));
      return;
    }

    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;  // A and AAAA; answers come back in RFC 6724 order
    ares_getaddrinfo(ch_, name_.c_str(), nullptr, &hints, &AresLookup::onAddrInfo, this);
    resetTimer();
  }

  lookupResult fail(const std::string& why, std::error_code code) {
    return {address(),
            Error(fmt::format("lookup {} on {}: {}", name_, serverText(server_), why), code)};
  }

  static void onAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
    auto* self = static_cast<AresLookup*>(arg);
    // The answer list is freed on every return, including the early one during teardown.
    std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> owned(res, ares_freeaddrinfo);
    // Callbacks that ares_destroy causes are dropped, because the result was already posted or the
    // object is going away.
    if (self->destroying_) return;
    lookupResult r;
    if (status == ARES_SUCCESS) {
      std::optional<address> first;
      // The first node that has an IPv4 or IPv6 address wins. A success with no such node reads as
      // no such host.
      for (ares_addrinfo_node* n = res != nullptr ? res->nodes : nullptr; n != nullptr && !first;
           n = n->ai_next) {
        first = toAddress(n->ai_addr);
      }
      r = first ? lookupResult{*first, std::nullopt} : self->fail("no such host", {});
    } else if (status == ARES_ECANCELLED && self->cancelReason_) {
      r = self->fail(self->cancelReason_->message(), self->cancelReason_->code());
    } else {
      // Only a time-out carries a code, so callers can tell it from other failures.
      r = self->fail(aresText(status),
                     status == ARES_ETIMEOUT ? code(asio::error::timed_out) : std::error_code());
    }
    self->complete(std::move(r));
  }

  // Reports from a fresh handler: c-ares must not be torn down from inside its own callback.
  void complete(lookupResult r) {
    // This is set before posting, so Cancel and resetTimer stop acting while the handler is
    // pending.
    completed_ = true;
    // The shared_ptr captured in the handler keeps the lookup alive until done has run, even after
    // the caller has dropped it.
    asio::post(ex_, [self = shared_from_this(), r = std::move(r)]() mutable {
      self->destroyChannel();
      self->done_(std::move(r));
    });
  }

  void destroyChannel() {
    destroying_ = true;
    for (auto& [fd, w] : watchers_) {
      w->alive = false;
      // Asio gives up each descriptor before ares_destroy closes the sockets, so only c-ares
      // closes them. Clearing alive stops queued waits from calling process.
      w->d.release();  // c-ares owns and closes the socket
    }
    watchers_.clear();
    timer_.cancel();
    // Callbacks that ares_destroy makes find destroying_ set and no watchers left.
    if (ch_ != nullptr) ares_destroy(ch_);
    ch_ = nullptr;
  }

  static void onSockState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<AresLookup*>(data);
    auto it = self->watchers_.find(fd);
    // No interest at all means c-ares is done with the socket. The watcher hands the descriptor
    // back, and queued waits see alive cleared. This path runs even during teardown.
    if (!readable && !writable) {
      if (it != self->watchers_.end()) {
        it->second->alive = false;
        it->second->d.release();
        self->watchers_.erase(it);
      }
      return;
    }
    if (self->destroying_) return;
    // The first interest in a socket creates its watcher.
    if (it == self->watchers_.end()) {
      auto w = std::make_shared<Watcher>(self->ex_);
      boost::system::error_code ec;
      w->d.assign(fd, ec);
      if (ec) return;  // left to c-ares' own time-out
      it = self->watchers_.emplace(fd, std::move(w)).first;
    }
    it->second->wantRead = readable != 0;
    it->second->wantWrite = writable != 0;
    self->arm(it->second, fd);
  }

  void arm(const std::shared_ptr<Watcher>& w, ares_socket_t fd) {
    // There is at most one read wait and one write wait per socket. Each completion clears its
    // armed flag and lets c-ares handle the ready socket. It re-arms only if c-ares still wants
    // the socket and has not dropped it meanwhile.
    if (w->wantRead && !w->readArmed) {
      w->readArmed = true;
      w->d.async_wait(asio::posix::descriptor_base::wait_read,
                      [self = shared_from_this(), w, fd](boost::system::error_code ec) {
                        w->readArmed = false;
                        if (ec || !w->alive || self->ch_ == nullptr) return;
                        self->process(fd, ARES_SOCKET_BAD);
                        if (w->alive) self->arm(w, fd);
                      });
    }
    if (w->wantWrite && !w->writeArmed) {
      w->writeArmed = true;
      w->d.async_wait(asio::posix::descriptor_base::wait_write,
                      [self = shared_from_this(), w, fd](boost::system::error_code ec) {
                        w->writeArmed = false;
                        if (ec || !w->alive || self->ch_ == nullptr) return;
                        self->process(ARES_SOCKET_BAD, fd);
                        if (w->alive) self->arm(w, fd);
                      });
    }
  }

  void process(ares_socket_t readFd, ares_socket_t writeFd) {
    // Socket work can move c-ares' next deadline, so the timer is set again.
    ares_process_fd(ch_, readFd, writeFd);
    resetTimer();
  }

  // c-ares' next retransmission or give-up moment.
  void resetTimer() {
    if (ch_ == nullptr || completed_) return;
    timeval tv{};
    // No query outstanding means there is no time-out to wait for.
    if (ares_timeout(ch_, nullptr, &tv) == nullptr) return;
    // A new expiry cancels the earlier wait, whose handler then gets operation_aborted and
    // returns.
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ch_ == nullptr) return;
      // With both sockets bad, ares_process_fd only handles expired queries.
      self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
  }

  // Socket functions for a server with an IPv6 zone: the connect to the server gets the scope.
  static ares_socket_t zSocket(int af, int type, int proto, void*) {
    // Plain sockets that child processes do not inherit. zClose closes them.
    return ::socket(af, type | SOCK_CLOEXEC, proto);
  }
  static int zClose(ares_socket_t fd, void*) { return ::close(fd); }
  static int zConnect(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* user) {
    auto* self = static_cast<AresLookup*>(user);
    // The connect is rewritten only for the server's own address with scope zero. For a server at
    // fe80::1%3, c-ares' fe80::1 with scope 0 is sent with scope 3.
    if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6;
      std::memcpy(&in6, sa, sizeof in6);
      const auto want = self->server_.address().to_v6();
      const auto b = want.to_bytes();
      if (std::memcmp(&in6.sin6_addr, b.data(), b.size()) == 0 && in6.sin6_scope_id == 0) {
        in6.sin6_scope_id = want.scope_id();
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
      }
    }
    return ::connect(fd, sa, len);
  }
  static ares_ssize_t zRecvFrom(ares_socket_t fd, void* buf, size_t n, int flags, sockaddr* from,
                                ares_socklen_t* fromLen, void*) {
    return ::recvfrom(fd, buf, n, flags, from, fromLen);
  }
  static ares_ssize_t zSendv(ares_socket_t fd, const iovec* iov, int n, void*) {
    return ::writev(fd, iov, n);
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::string name_;
  udp::endpoint server_;
  Done done_;
  ares_channel ch_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watcher>> watchers_;
  std::optional<Error> cancelReason_;
  bool completed_ = false;
  bool destroying_ = false;
};

}  // namespace

asio::awaitable<Result<address>> TunnelDNSResolver::Resolve(std::string host) {
  // With UseOSResolver set, the system resolver is asked instead of DNSAddrs.
  if (UseOSResolver) co_return co_await resolveOS(std::move(host));
  co_return co_await resolveServers(std::move(host));
}

asio::awaitable<Result<address>> TunnelDNSResolver::resolveServers(std::string host) {
  if (DNSAddrs.empty()) co_return Error::New("no DNS servers configured");
  auto ex = co_await asio::this_coro::executor;

  // Room for every server's result, so no lookup ever waits to deliver.
  using Results = asio::experimental::channel<void(boost::system::error_code, lookupResult)>;
  // The channel is shared with every lookup's done, so lookups that finish after this coroutine
  // has returned still have somewhere to send.
  auto results = std::make_shared<Results>(ex, DNSAddrs.size());
  std::vector<std::shared_ptr<AresLookup>> lookups;
  for (const address& a : DNSAddrs) {
    lookups.push_back(
        AresLookup::Start(ex, host, udp::endpoint(a, port), [results](lookupResult r) {
          results->try_send(boost::system::error_code(), std::move(r));
        }));
  }
  auto cancelAll = [&lookups](const Error& why) {
    for (auto& l : lookups) l->Cancel(why);
  };

  // A Timeout of zero or less means no overall deadline.
  const bool limited = Timeout.count() > 0;
  asio::steady_timer deadline(ex);
  bool deadlineArmed = limited;
  if (limited) deadline.expires_after(Timeout);

  std::optional<Error> lastErr;
  // got counts delivered results, not rounds of the loop. A deadline expiry or a failed receive
  // goes round again without one, so the loop ends only after every lookup has reported or one has
  // succeeded.
  for (size_t got = 0; got < lookups.size();) {
    std::optional<lookupResult> r;
    if (deadlineArmed) {
      auto which = co_await (results->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (which.index() == 0) {
        auto& [ec, res] = std::get<0>(which);
        if (!ec) r = std::move(res);
      } else if (!std::get<0>(std::get<1>(which))) {
        deadlineArmed = false;
        cancelAll(timeoutError());
      }
    } else {
      auto [ec, res] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
      if (!ec) r = std::move(res);
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    // The receive itself may already have been cancelled, leaving r empty. The reset lets the
    // later receives run, so every lookup's canceled result can still be collected.
    if (cs.cancelled() != asio::cancellation_type::none) {
      // The caller gave up: the lookups end with the cancellation, and are still collected.
      co_await asio::this_coro::reset_cancellation_state();
      deadlineArmed = false;
      cancelAll(canceledError());
    }
    if (!r) continue;
    ++got;
    // The first success wins, whatever the servers' order in DNSAddrs.
    if (!r->err) {
      // Without a limit of our own, the slower lookups run to their end and are dropped.
      if (limited) cancelAll(canceledError());
      co_return r->ip;
    }
    // The error returned at the end is the one reported last.
    lastErr = std::move(r->err);
  }
  // lastErr is set here, because DNSAddrs is not empty and every counted result had an error. Take
  // two servers: the first reports no such host, and the second is cut off by the deadline. The
  // second reports last, so the wrapped message ends with that lookup's i/o timeout.
  co_return Error::Wrap(fmt::format("all DNS servers failed: {}", lastErr->message()), *lastErr);
}

asio::awaitable<Result<address>> TunnelDNSResolver::resolveOS(std::string host) {
  auto ex = co_await asio::this_coro::executor;
  // getaddrinfo runs on Asio's resolver thread; its answer is handed back through this state,
  // which outlives an abandoned wait.
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : resolver(ex), signal(ex) {}
    asio::ip::tcp::resolver resolver;
    asio::steady_timer signal;
    bool done = false;
    boost::system::error_code ec;
    asio::ip::tcp::resolver::results_type found;
  };
  auto p = std::make_shared<Pending>(ex);
  // The waiter sleeps on a timer that never expires. The resolve handler cancels it to wake the
  // waiter once the answer is in p.
  p->signal.expires_at(asio::steady_timer::time_point::max());
  // The handler holds p, so the state lives until getaddrinfo returns, even after this coroutine
  // has gone.
  p->resolver.async_resolve(host, "", [p](boost::system::error_code ec, auto found) {
    p->ec = ec;
    p->found = std::move(found);
    p->done = true;
    p->signal.cancel();
  });

  bool timedOut = false;
  if (Timeout.count() > 0) {
    asio::steady_timer deadline(ex, Timeout);
    auto which = co_await (p->signal.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The deadline counts only if its timer expired and was not cancelled.
    timedOut = which.index() == 1 && !std::get<0>(std::get<1>(which));
  } else {
    co_await p->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The wait ended before any answer, because the deadline passed or the caller cancelled. The
  // resolve is cancelled and any late answer lands unused in p.
  if (!p->done) {
    p->resolver.cancel();
    if (timedOut)
      co_return Error(fmt::format("lookup {}: i/o timeout", host), code(asio::error::timed_out));
    co_return Error(fmt::format("lookup {}: operation was canceled", host),
                    code(asio::error::operation_aborted));
  }
  // The resolver's own error is passed through with its code.
  if (p->ec) co_return Error::FromCode(p->ec);
  // The first address the system returns is the answer. An empty list falls through to the error
  // below.
  for (const auto& entry : p->found) co_return entry.endpoint().address();
  co_return Errorf("no IP address for {}", Quote(host));
}

}  // namespace ravik::internal
