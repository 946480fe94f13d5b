// The cap on client connections served at once. At the cap, the connection that has waited
// longest for a request head is closed to make room (as a browser expects of an idle keep-alive
// connection); when none is waiting, accepting pauses and new clients wait in the kernel's
// backlog while the others are served. All on one executor, so no lock.
#pragma once

#include <cstddef>
#include <list>
#include <optional>

#include <boost/asio.hpp>

#include "internal/async_event.hpp"

namespace ravik::frontend {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ClientSlots;

// One accepted client's place; given back when it is destroyed.
class ClientSlot {
 public:
  ClientSlot(ClientSlots& owner, tcp::socket& sock) : owner_(&owner), sock_(&sock) {}
  ~ClientSlot();
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;

  // The connection waits for a request head (and may be closed to make room) or serves one.
  void Waiting();
  void Serving();

 private:
  friend class ClientSlots;
  ClientSlots* owner_;
  tcp::socket* sock_;
  std::optional<std::list<ClientSlot*>::iterator> waitingAt_;
  bool counted_ = true;
};

class ClientSlots {
 public:
  // Waits until a client can be taken in: fewer than max are served, or one of them waits for
  // a request head and can be closed to make room.
  asio::awaitable<void> WaitForRoom(std::size_t max);
  // Counts an accepted client in, closing the longest-waiting one when max are served, or
  // waiting until there is room (the one accepted client then waits unserved). A ClientSlot then
  // holds its place.
  asio::awaitable<void> Admit(std::size_t max);

  std::size_t Active() const { return active_; }

 private:
  friend class ClientSlot;
  void Release(ClientSlot& s);
  void Evict();
  asio::awaitable<void> WaitFreed();
  void Notify() {
    if (freed_) freed_->Notify();
  }

  std::size_t active_ = 0;
  std::list<ClientSlot*> waiting_;             // oldest first
  std::optional<internal::AsyncEvent> freed_;  // on the accept loops' executor
};

}  // namespace ravik::frontend
