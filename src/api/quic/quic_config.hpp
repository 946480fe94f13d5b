// The QUIC transport settings a user of the connection may choose.
#pragma once

#include <cstdint>

#include "internal/text.hpp"

namespace ravik::api {

// Zero values mean the transport's own defaults.
struct QUICConfig {
  internal::Duration keepAlivePeriod{};
  uint64_t initialStreamReceiveWindow = 0;
  uint64_t maxStreamReceiveWindow = 0;
  uint64_t initialConnectionReceiveWindow = 0;
  uint64_t maxConnectionReceiveWindow = 0;
  int64_t maxIncomingStreams = 0;
  int64_t maxIncomingUniStreams = 0;
  // Within [kMinInitialPacketSize, kMaxInitialPacketSize] when set.
  uint16_t initialPacketSize = 0;
  bool disablePathMTUDiscovery = false;
};

// A QUIC client's first datagrams must carry at least 1200 bytes; 1452 fits every common path.
inline constexpr uint16_t kMinInitialPacketSize = 1200;
inline constexpr uint16_t kMaxInitialPacketSize = 1452;

}  // namespace ravik::api
