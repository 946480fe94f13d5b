// The testbed's MASQUE tunnel endpoint: QUIC v1 + HTTP/3 on a loopback UDP port. Each CONNECT
// request stream is relayed to a TCP connection to its ":authority". Device certificates are
// accepted only for enrolled keys. The controls below let tests provoke the endpoint's failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/result.hpp"
#include "testbed/testbed.hpp"

namespace ravik::testbed {

namespace endpoint {
class Keeper;
}

class TunnelEndpoint {
 public:
  struct Stats {
    uint64_t connections = 0;         // handshakes completed (accepted device keys)
    uint64_t activeConnections = 0;   // connections currently held
    uint64_t rejectedHandshakes = 0;  // refused device certificates and other failed handshakes
    uint64_t streams = 0;             // CONNECT requests received
    uint64_t activeStreams = 0;
    uint64_t bytesUp = 0;    // client -> target, as written to TCP
    uint64_t bytesDown = 0;  // target -> client, as read from TCP
  };

  // Binds 127.0.0.1:tb.opts.quicPort (0: any free port), records tb.quicPort, and serves on io.
  // Needs tb.endpointKey (InitPKI).
  static Result<std::shared_ptr<TunnelEndpoint>> Start(asio::io_context& io, Testbed& tb);
  ~TunnelEndpoint();
  TunnelEndpoint(const TunnelEndpoint&) = delete;
  TunnelEndpoint& operator=(const TunnelEndpoint&) = delete;

  uint16_t port() const;

  // The controls may be called from any thread; those that touch connections run on the
  // endpoint's io_context and return once done there (or after 5 s when the loop is not running).

  // Answers CONNECT to `target` (the ":authority" text, e.g. "127.0.0.1:9") with `status`
  // instead of dialling. Status 0 removes the rule.
  void SetStatusFor(std::string target, int status);
  // GOAWAY on every connection: streams already open carry on, new ones are refused.
  void SendGoaway();
  // CONNECTION_CLOSE (H3_NO_ERROR) on every connection, then forgets them.
  void CloseAll();
  // Forgets every connection without a word; the client's next packet gets a stateless reset.
  void StatelessResetAll();
  Stats stats() const;
  // From now on, connections carry raw QUIC streams instead of HTTP/3 (the ceiling of the stack
  // in benchmarks): a stream that starts with 'D' and an 8-byte big-endian size gets that many
  // bytes and FIN; any other stream is read to its FIN and answered with "k" and FIN.
  void ServeRawStreams();
  // Closes all connections and the socket. Called by the destructor too, so destroy the object on
  // its loop or once the loop has stopped.
  void Stop();

  struct Impl;

 private:
  friend class endpoint::Keeper;
  explicit TunnelEndpoint(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Admin controls registered in Testbed::admin by StartTunnelEndpoint:
//   endpoint-status  body "HOST:PORT STATUS" (STATUS 0 removes)  -> "ok"
//   endpoint-goaway, endpoint-close, endpoint-reset               -> "ok"
//   endpoint-stats   -> JSON {"connections":..,"active_connections":..,"rejected_handshakes":..,
//                             "streams":..,"active_streams":..,"bytes_up":..,"bytes_down":..}

}  // namespace ravik::testbed
