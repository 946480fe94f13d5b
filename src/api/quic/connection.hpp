// One QUIC client connection (ngtcp2 + GnuTLS) on its own UDP socket, driven by the event loop:
// socket readiness, the ngtcp2 expiry timer and batched sends. The stream layer above it (HTTP/3)
// plugs in through QuicApp.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "api/quic/quic_app.hpp"
#include "api/quic/quic_config.hpp"
#include "api/quic/tls_session.hpp"
#include "api/quic/udp_socket.hpp"
#include "internal/async_event.hpp"
#include "internal/c_handles.hpp"
#include "internal/result.hpp"

namespace ravik::api {

// "application error 0x100: \"why\"": how a CONNECTION_CLOSE reads in errors and the log.
std::string DescribeCloseError(const ngtcp2_connection_close_error& ce);

// A handshake that failed without a single datagram from the endpoint carries this code (test
// with Error::Is): the path drops UDP, or nothing listens there.
std::error_code EndpointSilentError();

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;

  static Result<std::shared_ptr<QuicConn>> New(boost::asio::any_io_executor ex,
                                               std::shared_ptr<UDPSocket> sock,
                                               const endpoint& remote, TLSConfig tls,
                                               const std::optional<QUICConfig>& cfg);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  void setApp(QuicApp* app) { app_ = app; }
  // Sends the first flight and starts the loops.
  void Start();
  // Completes once the endpoint confirmed the handshake (it has accepted our certificate), or
  // with why it failed. Cancellable through the awaitable's slot.
  boost::asio::awaitable<Result<void>> Handshake();
  // CONNECTION_CLOSE with an application error code (when the state allows one), then the
  // connection is gone. The socket stays open; its owner closes it.
  void Close(uint64_t appErrorCode, const std::string& why = "connection closed");

  ngtcp2_conn* native() const { return conn_.get(); }
  boost::asio::any_io_executor executor() const { return ex_; }
  const std::optional<Error>& closedError() const { return closedErr_; }
  bool closed() const { return closedErr_.has_value(); }
  // Datagrams from the endpoint's address, whatever they held.
  uint64_t datagramsReceived() const { return datagramsReceived_; }
  const endpoint& localAddr() const { return sock_->local(); }

  // The stream layer queued data, extended credit or changed stream state.
  void scheduleWrite();
  // Call right after opening a bidirectional stream: gives it the credit that ngtcp2's own
  // window for the stream leaves out (see streamCreditAhead_).
  void streamOpened(int64_t sid);
  // Makes a failing callback close the connection with this HTTP/3 code.
  void setAppError(uint64_t code, Error why);

 private:
  QuicConn(boost::asio::any_io_executor ex, std::shared_ptr<UDPSocket> sock, endpoint remote);

  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> timerLoop();
  boost::asio::awaitable<void> waitWritable();
  void onDatagram(const uint8_t* data, size_t len, const endpoint& from);
  void onExpiry();
  void writePackets();
  bool flush(const uint8_t* data, size_t len, size_t segSize);
  void updateTimer();
  // Ends the connection: optionally sends CONNECTION_CLOSE with ccerr, tells the app, stops.
  void fail(Error why, const ngtcp2_connection_close_error* ccerr);
  void failFromLibError(int rv);
  Error peerCloseError();
  // Keep-alive never later than half the idle time-out, so the path never idles out.
  void armKeepAlive(ngtcp2_duration idleTimeout);

  // ngtcp2 callbacks (trampolines).
  static int onHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int onHandshakeConfirmed(ngtcp2_conn*, void* ud);
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t off,
                              const uint8_t* data, size_t len, void* ud, void* sud);
  static int onAckedStreamDataOffset(ngtcp2_conn*, int64_t sid, uint64_t off, uint64_t len,
                                     void* ud, void* sud);
  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* ud,
                           void* sud);
  static int onStreamReset(ngtcp2_conn*, int64_t sid, uint64_t finalSize, uint64_t code, void* ud,
                           void* sud);
  static int onStreamStopSending(ngtcp2_conn*, int64_t sid, uint64_t code, void* ud, void* sud);
  static int onExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t max, void* ud);
  static int onExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t max, void* ud, void* sud);
  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int onGetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                  void* ud);
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<UDPSocket> sock_;
  endpoint remote_;
  std::unique_ptr<TLSClientSession> tls_;
  internal::NgtcpConn conn_;
  QuicApp* app_ = nullptr;
  ngtcp2_duration keepAlive_ = 0;
  // ngtcp2 sends MAX_STREAM_DATA only once half of its window for the stream has been read: on a
  // path whose round trip carries more than the window, the endpoint then idles for much of
  // every round trip. After the handshake, streams we open start from a quarter of the announced
  // window inside ngtcp2 and get the other three quarters as credit at once: the endpoint may
  // still have no more than the announced window unread, but credit updates go out every eighth
  // of it. One tunnel with 1 MB windows at 100 ms from the testbed endpoint: 4.7 -> 7.8 MB/s
  // (quic-go's client, which updates every quarter: 7.0).
  uint64_t streamCreditAhead_ = 0;

  // Wakes the timer loop at ngtcp2's expiry and when the connection ends.
  internal::AsyncEvent expiryEvent_;
  ngtcp2_tstamp expiry_ = UINT64_MAX;
  internal::AsyncEvent handshakeEvent_;
  bool confirmed_ = false;
  bool statelessReset_ = false;
  uint64_t datagramsReceived_ = 0;
  std::optional<Error> closedErr_;
  std::optional<Error> appErr_;
  uint64_t appErrCode_ = 0;

  std::vector<uint8_t> txbuf_;
  // Packets the kernel refused (EAGAIN), sent first once the socket is writable.
  std::vector<uint8_t> pending_;
  size_t pendingSeg_ = 0;
  bool sendBlocked_ = false;
  bool writeScheduled_ = false;
  bool inWrite_ = false;
};

}  // namespace ravik::api
