// A wake-up signal between coroutines on one executor.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio.hpp>

namespace ravik::internal {

// Wait() returns at the next Notify() or when the deadline passes, whichever comes first.
// Notifications are not counted: a waiter looks at its condition again after every wake-up.
class AsyncEvent {
 public:
  using clock = std::chrono::steady_clock;

  explicit AsyncEvent(const boost::asio::any_io_executor& ex)
      : timer_(ex, clock::time_point::max()) {}

  boost::asio::awaitable<void> Wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Wait() for composed operations written with completion tokens: completes with an
  // error_code that says nothing (operation_aborted on Notify, success at the deadline).
  template <class Token>
  auto AsyncWait(Token&& token) {
    return timer_.async_wait(std::forward<Token>(token));
  }

  // Wakes every waiter.
  void Notify() { timer_.cancel(); }

  // Waiters also wake at t (time_point::max() for none); setting it wakes them to look again.
  void SetDeadline(clock::time_point t) { timer_.expires_at(t); }
  clock::time_point Deadline() const { return timer_.expiry(); }

 private:
  boost::asio::steady_timer timer_;  // never fires on its own unless a deadline is set
};

}  // namespace ravik::internal
