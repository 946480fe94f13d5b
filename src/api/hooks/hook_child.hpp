// Starting a hook program and waiting for its end: the part of a hook run that differs by
// system, one implementation in hook_child_linux.cpp and one in hook_child_windows.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "internal/async_event.hpp"

namespace ravik::api::detail {

// The output pipes and the relays reading them, shared by the run and the two relays.
struct HookOutputs {
  explicit HookOutputs(const boost::asio::any_io_executor& ex) : out(ex), err(ex), changed(ex) {}
  boost::asio::readable_pipe out, err;
  int open = 2;
  internal::AsyncEvent changed;
};

#ifdef _WIN32
using Child = void*;  // the process handle
#else
using Child = int;  // the process id
#endif

// The process environment as NAME=value entries, read anew for every run, so a hook sees the
// environment as it is when the event happens.
std::vector<std::string> currentEnviron();

// Starts the program at path without arguments: standard input from the null device, output
// and errors into o's pipes, nothing else of this process inherited. On failure logs why, as
// "prefix: ...".
std::optional<Child> startChild(const std::string& path, const std::vector<std::string>& env,
                                HookOutputs& o, const std::string& prefix);

// Waits for the child to exit without blocking the event loop and releases it; the error text
// to log, if any.
boost::asio::awaitable<std::optional<std::string>> reapChild(Child child);

}  // namespace ravik::api::detail
