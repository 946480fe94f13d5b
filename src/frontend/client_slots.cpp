// The cap on client connections served at once, with the longest-waiting one closed to make
// room.
#include "frontend/client_slots.hpp"

namespace ravik::frontend {

ClientSlot::~ClientSlot() {
  owner_->Release(*this);
}

void ClientSlot::Waiting() {
  if (waitingAt_ || !counted_) return;
  waitingAt_ = owner_->waiting_.insert(owner_->waiting_.end(), this);
  owner_->Notify();  // an accept held at the cap may close this one now
}

void ClientSlot::Serving() {
  if (!waitingAt_) return;
  owner_->waiting_.erase(*waitingAt_);
  waitingAt_.reset();
}

asio::awaitable<void> ClientSlots::WaitForRoom(std::size_t max) {
  while (active_ >= max && waiting_.empty()) co_await WaitFreed();
}

asio::awaitable<void> ClientSlots::Admit(std::size_t max) {
  while (active_ >= max) {
    if (waiting_.empty()) {
      co_await WaitFreed();
      continue;
    }
    Evict();
  }
  ++active_;
}

asio::awaitable<void> ClientSlots::WaitFreed() {
  if (!freed_) freed_.emplace(co_await asio::this_coro::executor);
  co_await freed_->Wait();
}

void ClientSlots::Evict() {
  ClientSlot* s = waiting_.front();
  waiting_.pop_front();
  s->waitingAt_.reset();
  s->counted_ = false;
  --active_;
  // The descriptor is free at once; the connection's pending read ends with an error.
  boost::system::error_code ec;
  s->sock_->close(ec);
}

void ClientSlots::Release(ClientSlot& s) {
  s.Serving();
  if (!s.counted_) return;
  s.counted_ = false;
  --active_;
  Notify();
}

}  // namespace ravik::frontend
