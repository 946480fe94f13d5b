// Linux: address events from a netlink route socket on the event loop. The kernel also repeats
// RTM_NEWADDR for addresses it already has (every router advertisement renews IPv6 lifetimes),
// so only an address that was not there before, or one that goes, counts.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include <boost/asio.hpp>

#include "platform/network_events.hpp"

namespace ravik::platform {
namespace {

namespace asio = boost::asio;

// An address as the kernel names it: interface, family and bytes.
using AddressKey = std::tuple<unsigned, int, std::string>;

std::set<AddressKey> CurrentAddresses() {
  std::set<AddressKey> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const unsigned index = if_nametoindex(a->ifa_name);
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      out.emplace(index, AF_INET,
                  std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      out.emplace(index, AF_INET6,
                  std::string(reinterpret_cast<const char*>(&in->sin6_addr), sizeof in->sin6_addr));
    }
  }
  freeifaddrs(list);
  return out;
}

class NetlinkSource : public NetworkWatcher::Source {
 public:
  NetlinkSource(asio::any_io_executor ex, int fd, NetworkWatcher& w)
      : state_(std::make_shared<Shared>(ex, fd, w)) {
    state_->known = CurrentAddresses();
    Read(state_);
  }
  ~NetlinkSource() override {
    // On the executor's thread (the watcher's rule): the pending wait ends aborted.
    state_->watcher = nullptr;
    boost::system::error_code ec;
    state_->sock.close(ec);
  }

 private:
  struct Shared {
    Shared(asio::any_io_executor ex, int fd, NetworkWatcher& w) : sock(ex, fd), watcher(&w) {}
    asio::posix::stream_descriptor sock;
    NetworkWatcher* watcher;
    std::set<AddressKey> known;
  };

  static void Read(std::shared_ptr<Shared> s) {
    s->sock.async_wait(asio::posix::stream_descriptor::wait_read,
                       [s](boost::system::error_code ec) {
                         if (ec || s->watcher == nullptr) return;
                         Drain(*s);
                         if (s->watcher != nullptr) Read(s);
                       });
  }

  static void Drain(Shared& s) {
    std::array<char, 16384> buf;
    for (;;) {
      const ssize_t n = ::recv(s.sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The kernel dropped messages for a full buffer: what changed is unknown, so all of it.
        if (errno == ENOBUFS) {
          s.known = CurrentAddresses();
          s.watcher->Notify(NetworkEvent::AddressChanged);
          continue;
        }
        return;  // EAGAIN: read all there was
      }
      if (n == 0) return;
      Parse(s, buf.data(), static_cast<size_t>(n));
    }
  }

  static void Parse(Shared& s, const char* data, size_t len) {
    auto* h = reinterpret_cast<const nlmsghdr*>(data);
    for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      // IFA_LOCAL is the interface's own address where IFA_ADDRESS is the peer's.
      std::string address, local;
      int rlen = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, rlen); rta = RTA_NEXT(rta, rlen)) {
        const std::string bytes(static_cast<const char*>(RTA_DATA(rta)), RTA_PAYLOAD(rta));
        if (rta->rta_type == IFA_ADDRESS) address = bytes;
        if (rta->rta_type == IFA_LOCAL) local = bytes;
      }
      const AddressKey key{ifa->ifa_index, ifa->ifa_family, local.empty() ? address : local};
      const bool changed =
          h->nlmsg_type == RTM_NEWADDR ? s.known.insert(key).second : s.known.erase(key) > 0;
      if (changed) s.watcher->Notify(NetworkEvent::AddressChanged);
    }
  }

  std::shared_ptr<Shared> state_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatcher>> WatchNetworkChanges(asio::any_io_executor ex,
                                                            NetworkWatcher::Handler handler) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Error::New(std::string("network events: netlink socket: ") + strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::New(std::string("network events: netlink bind: ") + strerror(err));
  }
  auto w = std::make_unique<NetworkWatcher>(ex, std::move(handler));
  // Subscribed before the first look at the addresses: a change in between is not missed.
  w->adopt(std::make_unique<NetlinkSource>(ex, fd, *w));
  return w;
}

}  // namespace ravik::platform
