// Running a harness's event loop only while it has work that is ready.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

// Runs ready handlers until nothing is ready (two empty polls in a row), stop() holds, or the
// deadline passes. On loopback a written byte or datagram is in the peer's queue before the
// write returns, so a quiet loop is one where every side waits for a peer or a timer.
template <class Stop>
void PollUntilQuiet(boost::asio::io_context& io, std::chrono::steady_clock::duration budget,
                    Stop stop) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (int quiet = 0; quiet < 2 && !stop() && std::chrono::steady_clock::now() < until;) {
    quiet = io.poll() > 0 ? 0 : quiet + 1;
  }
}
