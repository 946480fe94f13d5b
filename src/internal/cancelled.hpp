// Cancellation seen from inside an operation that reports it as an error value rather than an
// exception.
//
// Such an operation's task runs with asio::this_coro::throw_if_cancelled(false), set once where
// the task starts. Asio then no longer throws at the next co_await after a cancellation, so the
// operation looks after every wait: WaitUnlessCancelled does the wait and the look together.
#pragma once

#include <boost/asio.hpp>

#include "internal/async_event.hpp"
#include "internal/result.hpp"

namespace ravik::internal {

// Whether the awaiting task's cancellation has been requested.
inline boost::asio::awaitable<bool> Cancelled() {
  boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

// What a cancelled operation ends with: operation_aborted, with its own text.
inline Error CancelledError() {
  return Error::FromCode(boost::asio::error::operation_aborted);
}

// Waits for ev's next Notify() (or its deadline), then the caller looks at its condition again.
// Fails with CancelledError() when the task's cancellation is requested before or during the
// wait: a cancellation that came before would not end the wait by itself.
inline boost::asio::awaitable<Result<void>> WaitUnlessCancelled(AsyncEvent& ev) {
  namespace asio = boost::asio;
  // The task's state, read directly: awaiting Cancelled() after a cancellation would throw in a
  // task that keeps Asio's default.
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return CancelledError();
  co_await ev.AsyncWait(asio::as_tuple(asio::use_awaitable));
  if (cs.cancelled() != asio::cancellation_type::none) co_return CancelledError();
  co_return Result<void>{};
}

}  // namespace ravik::internal
