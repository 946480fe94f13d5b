// What the front end asks of the stream proxy. Its templates take any proxy that offers this:
// the real one, or a stand-in over plain sockets in tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "frontend/relay.hpp"
#include "internal/result.hpp"

namespace ravik::frontend {

// A proxied connection: an asynchronous stream (reads, writes, its executor) that can end its
// sending direction while still receiving, and close.
template <class T>
concept streamConn = boost::beast::is_async_stream<T>::value && closeWriter<T> && closer<T>;

template <class T>
struct dialResultConn {};
template <class Conn>
struct dialResultConn<asio::awaitable<Result<std::shared_ptr<Conn>>>> {
  using type = Conn;
};

// What a dial gives: asio::awaitable<Result<std::shared_ptr<Conn>>> of a streamConn.
template <class T>
concept streamDialResult = streamConn<typename dialResultConn<T>::type>;

// A proxy: DialContext("host:port") opens a connection to the target through it, or fails with
// the error the client is told about. Cancelling the dial's awaitable (the client leaving)
// abandons it.
template <class Proxy>
concept streamProxy = requires(Proxy& p, std::string target) {
  { p.DialContext(std::move(target)) } -> streamDialResult;
};

// The connection type of a streamProxy's dial.
template <streamProxy Proxy>
using DialedConn =
    typename dialResultConn<decltype(std::declval<Proxy&>().DialContext(std::string()))>::type;

}  // namespace ravik::frontend
