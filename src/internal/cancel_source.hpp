// Ending an awaited operation from outside: a deadline, or an event such as a client leaving.
//
// An `op || timer` race spawns a task for each branch and, once op is done, waits a turn of the
// event loop for the cancelled timer to unwind before the caller goes on. On the path of every
// tunnel open that cost showed. Here op runs as one task whose cancellation slot belongs to a
// CancelSource; a timer or a watch holds the source and cancels through it.
#pragma once

#include <memory>

#include <boost/asio.hpp>

namespace ravik::internal {

struct CancelSource {
  boost::asio::cancellation_signal signal;
  bool cancelled = false;

  void Cancel() {
    if (cancelled) return;
    cancelled = true;
    signal.emit(boost::asio::cancellation_type::terminal);
  }
};

// Awaits op as a task of its own that src can cancel. The caller's own cancellation reaches op
// through src too.
template <class T>
boost::asio::awaitable<T> RunCancellable(boost::asio::awaitable<T> op,
                                         std::shared_ptr<CancelSource> src) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  struct Forward {
    asio::cancellation_slot outer;
    explicit Forward(asio::cancellation_slot s, const std::shared_ptr<CancelSource>& src)
        : outer(s) {
      if (outer.is_connected()) outer.assign([src](asio::cancellation_type) { src->Cancel(); });
    }
    ~Forward() {
      if (outer.is_connected()) outer.clear();
    }
  } fwd(cs.slot(), src);
  co_return co_await asio::co_spawn(
      ex, std::move(op), asio::bind_cancellation_slot(src->signal.slot(), asio::use_awaitable));
}

// Cancels src when t expires (t set by the caller); a cancelled or destroyed t does nothing.
inline void CancelWhenExpired(boost::asio::steady_timer& t, std::shared_ptr<CancelSource> src) {
  t.async_wait([src = std::move(src)](boost::system::error_code ec) {
    if (!ec) src->Cancel();
  });
}

}  // namespace ravik::internal
