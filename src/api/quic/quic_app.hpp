// What the QUIC connection needs of the layer above it (HTTP/3): the ngtcp2 callbacks end here.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

#include "internal/result.hpp"

namespace ravik::api {

class QuicApp {
 public:
  virtual ~QuicApp() = default;
  // Non-zero return values fail the connection with the code set through setAppError.
  virtual int handshakeCompleted() = 0;
  virtual int recvStreamData(int64_t sid, const uint8_t* data, size_t len, bool fin) = 0;
  virtual int ackedStreamData(int64_t sid, uint64_t len) = 0;
  virtual int streamClose(int64_t sid, uint64_t code) = 0;
  virtual int streamReset(int64_t sid, uint64_t code) = 0;
  virtual int streamStopSending(int64_t sid, uint64_t code) = 0;
  virtual int extendMaxStreamData(int64_t sid) = 0;
  virtual void extendMaxLocalStreamsBidi() = 0;
  // The packet writer asks for the next stream data (vec layout equals ngtcp2_vec).
  virtual ngtcp2_ssize writevStream(int64_t* sid, int* fin, ngtcp2_vec* vec, size_t n) = 0;
  virtual int addWriteOffset(int64_t sid, size_t n) = 0;
  virtual void blockStream(int64_t sid) = 0;
  virtual void shutdownStreamWrite(int64_t sid) = 0;
  // The connection is gone (closed by either side, timed out, failed); err says why.
  virtual void connectionClosed(const Error& err) = 0;
};

}  // namespace ravik::api
