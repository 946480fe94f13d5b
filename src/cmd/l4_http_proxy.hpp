// What the running l4-http-proxy command tells the launcher in the same process.
#pragma once

#include <optional>
#include <string>

namespace ravik::cmd {

// Why tunnels cannot work now, when the proxy knows (the endpoint does not answer over UDP);
// nothing otherwise. Safe from any thread.
std::optional<std::string> TunnelTrouble();

}  // namespace ravik::cmd
