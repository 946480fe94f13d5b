// Connection hooks: a user program started without arguments after a CONNECT stream opens or
// closes, with the event in RAVIK_* environment variables and its output relayed to the log.
// Hooks run in the background on the proxy's executor and never affect the connection.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

namespace ravik::api {

using HookEnv = std::map<std::string, std::string>;

// Starts the program at path (nothing when empty) with the process environment plus extraEnv,
// and returns at once. Callable from any coroutine or handler running on ex.
void RunHook(boost::asio::any_io_executor ex, const std::string& path, const HookEnv& extraEnv);

// base in its order, then NAME=value for every entry of extra in ascending name order. Names
// already in base are not removed: the process start keeps the last entry of each name.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const HookEnv& extra);

// Logs every line of r as "label: line" until end of stream, a read error or a line over 1 MiB
// (after which the rest is read and dropped, so the writer never blocks on a full pipe).
boost::asio::awaitable<void> relayHookOutput(boost::asio::readable_pipe r, std::string label);

}  // namespace ravik::api
