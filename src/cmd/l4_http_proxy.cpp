#include "cmd/root.hpp"

namespace ravik::cmd {

void AttachL4HTTPProxy(Command& root) {
  root.AddCommand("l4-http-proxy", "Expose the tunnel as an L4 TCP-only HTTP proxy with CONNECT support",
                  "TCP-only HTTP proxy using direct HTTP/3 CONNECT streams. Doesn't require "
                  "elevated privileges.");
}

}  // namespace ravik::cmd
