// Limits that keep slow or idle clients from holding the proxy's descriptors and memory.
#pragma once

#include <chrono>
#include <cstddef>

namespace ravik::frontend {

// The largest number of client connections served at once: below the descriptor limit, with
// room left for the resolver's sockets, hook pipes and the QUIC socket.
std::size_t defaultMaxClientConns();

struct ServerLimits {
  // From the first byte of a request head to its end.
  std::chrono::steady_clock::duration requestHead = std::chrono::seconds(30);
  // Waiting for the first byte of the next request, the first request of a connection included.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(120);
  // In a tunnel one of whose directions has ended: how long the other may move no byte.
  std::chrono::steady_clock::duration halfClosedTunnel = std::chrono::seconds(60);
  std::size_t maxClientConns = defaultMaxClientConns();
};

}  // namespace ravik::frontend
