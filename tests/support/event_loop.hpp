// Running one coroutine of a test on an io_context the test owns. Two ways, with different ends:
// RunUntilDone returns as soon as the coroutine has finished (other work may still be pending:
// connections, timers), RunUntilIdle only once the loop has no work left at all, so that what
// the coroutine started or cancelled has ended too. Both throw when the coroutine has not
// finished within the limit, or rethrow its exception.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>

namespace ravik::testing {

namespace detail {

template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done() const { return value.has_value() || error != nullptr; }
};

template <class T>
void Spawn(boost::asio::io_context& io, boost::asio::awaitable<T> op, Outcome<T>& out) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr e) {
      out.error = e;
      if (!e) out.value = true;
    });
  } else {
    boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr e, T v) {
      out.error = e;
      if (!e) out.value = std::move(v);
    });
  }
}

template <class T>
T Take(Outcome<T>& out, const char* what) {
  if (out.error) std::rethrow_exception(out.error);
  if (!out.value) throw std::runtime_error(what);
  if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}

}  // namespace detail

template <class T>
T RunUntilDone(boost::asio::io_context& io, boost::asio::awaitable<T> op,
               std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  detail::Outcome<T> out;
  detail::Spawn(io, std::move(op), out);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!out.done() && std::chrono::steady_clock::now() < until)
    io.run_one_for(std::chrono::milliseconds(100));
  return detail::Take(out, "test coroutine did not finish in time");
}

template <class T>
T RunUntilIdle(boost::asio::io_context& io, boost::asio::awaitable<T> op,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  detail::Outcome<T> out;
  detail::Spawn(io, std::move(op), out);
  io.restart();
  io.run_for(limit);
  return detail::Take(out, "test coroutine did not finish in time");
}

}  // namespace ravik::testing
