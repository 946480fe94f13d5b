// Connection hooks: a user program started without arguments after a CONNECT stream opens or
// closes, with the event in RAVIK_* environment variables and its output relayed to the log.
// Hooks run in the background on the proxy's executor and never affect the connection.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

namespace ravik::api {

using HookEnv = std::map<std::string, std::string>;

// Hook runs at once per execution context. Each holds kHookRunDescriptors descriptors while it
// lasts (its two output pipes and the child's process descriptor), which the proxy keeps free
// of client connections. 32 runs start 8 per second even with a hook of 4 s, and their 96
// descriptors are under a tenth of the common limit of 1024.
constexpr std::size_t kMaxHookRunsInFlight = 32;
constexpr std::size_t kHookRunDescriptors = 3;
// Runs waiting for a place, in the order of their events: a connect and a disconnect for each
// of the proxy's at most 4096 client connections. A run beyond that is logged and not started.
constexpr std::size_t kMaxHookRunsWaiting = 8192;

// Starts the program at path (nothing when empty) with the process environment plus extraEnv,
// or queues it while kMaxHookRunsInFlight runs are in flight, and returns at once. Callable
// from any coroutine or handler running on ex.
void RunHook(boost::asio::any_io_executor ex, const std::string& path, const HookEnv& extraEnv);

// base in its order, then NAME=value for every entry of extra in ascending name order. Names
// already in base are not removed: the process start keeps the last entry of each name.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const HookEnv& extra);

// Logs every line of r as "label: line" until end of stream, a read error or a line over 1 MiB
// (after which the rest is read and dropped, so the writer never blocks on a full pipe).
boost::asio::awaitable<void> relayHookOutput(boost::asio::readable_pipe r, std::string label);

}  // namespace ravik::api
