// A UDP relay between QUIC clients and the tunnel endpoint that impairs the path the way a bad
// network does (this machine's kernel has no netem): loss, delay with jitter, reordering and
// duplication per direction, a bottleneck of limited rate with a tail-drop queue, dropped first
// flights, and a switch that swallows everything.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace ravik::testbed {

class UdpRelay {
 public:
  enum Direction { kUp = 0, kDown = 1 };  // up: client to endpoint
  using Clock = std::chrono::steady_clock;

  struct Impairment {
    double loss = 0;                      // probability that a datagram is dropped
    std::chrono::microseconds delay{0};   // one-way delay
    std::chrono::microseconds jitter{0};  // uniform in [-jitter, +jitter] on top of delay
    double reorder = 0;                   // probability that a datagram is held back by reorderGap
    std::chrono::microseconds reorderGap{std::chrono::milliseconds(15)};
    double duplicate = 0;  // probability that a datagram goes out twice
    int dropFirst = 0;     // datagrams dropped before the other rules apply
    // Bottleneck: datagrams leave one after another at this rate (UDP payload bits per second;
    // 0: no bottleneck), the delay counting from there. What waits for the link is the queue:
    // a datagram that would make it hold more than queueBytes or queuePackets is dropped
    // (0: no limit of that kind).
    double rateMbit = 0;
    uint64_t queueBytes = 0;
    uint64_t queuePackets = 0;
  };

  struct Stats {
    std::array<uint64_t, 2> received{}, forwarded{}, dropped{}, duplicated{};
    std::array<uint64_t, 2> queueDropped{};  // of dropped: the bottleneck's queue was full
  };

  // One datagram as it reached the relay, dropped or not.
  struct Seen {
    Clock::time_point at;
    uint32_t size;
    bool dropped;
  };

  // Listens on 127.0.0.1:listenPort (0: any free port) and forwards to upstream. Each client
  // address gets a socket of its own towards upstream, so the endpoint sees distinct clients.
  static std::unique_ptr<UdpRelay> Start(boost::asio::ip::udp::endpoint upstream,
                                         uint16_t listenPort = 0);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  uint16_t port() const;
  void Set(Direction d, Impairment imp);
  void SetBoth(Impairment imp) {
    Set(kUp, imp);
    Set(kDown, imp);
  }
  // While on, every datagram in either direction is dropped.
  void SetBlackhole(bool on);
  Stats stats() const;
  // The datagrams seen in one direction since the last ClearSeen (the latest 200000).
  std::vector<Seen> SeenIn(Direction d) const;
  void ClearSeen();

  struct Impl;

 private:
  explicit UdpRelay(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ravik::testbed
