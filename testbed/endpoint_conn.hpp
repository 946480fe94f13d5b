// One client connection of the tunnel endpoint: the ngtcp2 server connection, its GnuTLS session
// (device key check) and the nghttp3 server session whose request streams become TCP relays.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "api/h3/stream_writer.hpp"
#include "internal/c_handles.hpp"
#include "testbed/endpoint.hpp"

namespace ravik::testbed::endpoint {

class Stream;

inline ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Impl = TunnelEndpoint::Impl;
  using udp = asio::ip::udp;
  explicit Conn(Impl& srv);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Creates the QUIC state for a client's first Initial packet.
  bool Init(const ngtcp2_pkt_hd& hd, const udp::endpoint& remote);
  void OnPacket(const uint8_t* data, size_t len, const udp::endpoint& remote);
  void ScheduleFlush();
  void Flush();
  void Goaway();
  // CONNECTION_CLOSE with an HTTP/3 application error code, then forget the connection.
  void CloseApp(uint64_t code);
  // Forget the connection without a word (stateless reset, idle time-out).
  void Drop();
  bool handshakeDone() const { return handshakeDone_; }

  // Used by streams (no-ops once the connection or the stream is gone).
  void ExtendCredit(int64_t streamId, size_t n, bool streamAlive);
  void Resume(int64_t streamId);
  void ShutdownStream(int64_t streamId, uint64_t code);
  // STOP_SENDING: the client's further bytes are unwanted.
  void StopReading(int64_t streamId, uint64_t code);
  bool SubmitResponse(int64_t streamId, int status, bool body);

  // Callback targets (ngtcp2)
  int OnStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int OnAckedStreamData(int64_t id, uint64_t len);
  int OnStreamClose(uint32_t flags, int64_t id, uint64_t code);
  int OnStreamReset(int64_t id);
  int OnStreamStopSending(int64_t id);
  int OnExtendMaxStreamData(int64_t id);
  int OnHandshakeCompleted();
  int OnNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int OnRemoveConnectionId(const ngtcp2_cid* cid);
  int OnVerifyPeer(gnutls_session_t session);
  // Callback targets (nghttp3)
  int OnBeginHeaders(int64_t id);
  int OnHeader(int64_t id, int32_t token, nghttp3_rcbuf* value, void* sud);
  int OnEndHeaders(int64_t id, void* sud);
  int OnData(int64_t id, const uint8_t* data, size_t len, void* sud);
  int OnEndStream(int64_t id, void* sud);
  int OnH3StreamClose(int64_t id, void* sud);
  int OnH3Acked(int64_t id, uint64_t n, void* sud);
  int OnH3StopSending(int64_t id, uint64_t code);
  int OnH3ResetStream(int64_t id, uint64_t code);
  void OnConsumed(int64_t id, size_t n);

  ngtcp2_conn* quic() { return conn_.get(); }
  ngtcp2_crypto_conn_ref ref_{};
  api::H3StreamWriter writer_;

 private:
  bool SetupHttp3();
  void CloseWith(const ngtcp2_connection_close_error& ccerr);
  void SendOrQueue(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t gso);
  bool DrainPending();
  void UpdateTimer();
  void OnTimer();
  void RegisterCid(const uint8_t* cid, size_t len);

  Impl& srv_;
  // Declared in this order so that nghttp3 goes first, then ngtcp2, then the TLS session.
  internal::GnutlsSession tls_;
  internal::NgtcpConn conn_;
  internal::Nghttp3Conn h3_;
  asio::steady_timer timer_;
  ngtcp2_tstamp armedExpiry_ = UINT64_MAX;
  udp::endpoint remote_;
  bool handshakeDone_ = false;
  bool goawaySent_ = false;
  bool gone_ = false;
  bool flushScheduled_ = false;
  uint64_t h3Error_ = 0;
  std::map<int64_t, std::shared_ptr<Stream>> streams_;
  struct TxBatch {
    std::vector<uint8_t> data;
    size_t gso;
    udp::endpoint to;
  };
  std::deque<TxBatch> pending_;
  std::unique_ptr<uint8_t[]> txbuf_;

  // Raw streams (ServeRawStreams): no HTTP/3, bytes straight on the QUIC stream.
  struct RawStream {
    uint8_t head[9];
    size_t headLen = 0;
    uint64_t left = 0;  // bytes still to send
    bool sending = false, blocked = false;
  };
  bool raw_ = false;
  std::map<int64_t, RawStream> rawStreams_;
  void OnRawData(int64_t id, const uint8_t* data, size_t len, bool fin);
  RawStream* NextRawToSend(int64_t* sid);
};

}  // namespace ravik::testbed::endpoint
