// The HTTP/3 client connection (nghttp3) on one QUIC connection: control and QPACK streams,
// request streams, GOAWAY, and the mapping of transport events to request streams.
#pragma once

#include <nghttp3/nghttp3.h>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>

#include <boost/asio.hpp>

#include "api/h3/request_stream.hpp"
#include "api/h3/stream_writer.hpp"
#include "api/quic/connection.hpp"
#include "internal/async_event.hpp"
#include "internal/c_handles.hpp"
#include "internal/result.hpp"

namespace ravik::api {

class H3ClientConn : public QuicApp, public std::enable_shared_from_this<H3ClientConn> {
 public:
  // Attaches to quic before its handshake starts, so no early server stream is missed.
  static Result<std::shared_ptr<H3ClientConn>> New(std::shared_ptr<QuicConn> quic);
  ~H3ClientConn() override;
  H3ClientConn(const H3ClientConn&) = delete;
  H3ClientConn& operator=(const H3ClientConn&) = delete;

  // Opens a request stream, waiting while the endpoint allows no further one. Cancellable.
  boost::asio::awaitable<Result<std::shared_ptr<H3Stream>>> OpenRequestStream();

  QuicConn& quic() { return *quic_; }
  nghttp3_conn* native() { return h3_.get(); }
  size_t activeStreams() const { return streams_.size(); }
  // Stream credit given back for DATA payload taken by readers or dropped so far (tests).
  uint64_t creditReturned() const { return creditReturned_; }

  // For request streams. DATA payload now sits in a stream's own buffer, which that stream's
  // window bounds: its connection credit comes back at once, so a reader that stops reading
  // holds only its own stream's window and never the other streams' share.
  void arrived(uint64_t n);
  // The payload left the stream's buffer (read or dropped): the stream's own credit comes back.
  void consumed(int64_t sid, uint64_t n);
  // The receive window a request stream starts with; it only grows from there.
  uint64_t streamWindow() const { return streamWindow_; }
  void resume(int64_t sid);
  void submitted(H3Stream* st);
  void shutdownRead(int64_t sid, uint64_t code);
  void abortStream(int64_t sid, uint64_t code);

  // A stream's data reader is about to answer "nothing yet".
  void readBlocked() { writer_.readBlocked(); }

  // QuicApp
  int handshakeCompleted() override;
  int recvStreamData(int64_t sid, const uint8_t* data, size_t len, bool fin) override;
  int ackedStreamData(int64_t sid, uint64_t len) override;
  int streamClose(int64_t sid, uint64_t code) override;
  int streamReset(int64_t sid, uint64_t code) override;
  int streamStopSending(int64_t sid, uint64_t code) override;
  int extendMaxStreamData(int64_t sid) override;
  void extendMaxLocalStreamsBidi() override;
  ngtcp2_ssize writevStream(int64_t* sid, int* fin, ngtcp2_vec* vec, size_t n) override;
  int addWriteOffset(int64_t sid, size_t n) override;
  void blockStream(int64_t sid) override;
  void shutdownStreamWrite(int64_t sid) override;
  void connectionClosed(const Error& err) override;

 private:
  explicit H3ClientConn(std::shared_ptr<QuicConn> quic);
  H3Stream* find(int64_t sid);
  void onGoaway(int64_t id);
  void closeIfDrained();

  // nghttp3 callbacks (trampolines).
  static int cbAckedStreamData(nghttp3_conn*, int64_t sid, uint64_t len, void* ud, void* sud);
  static int cbStreamClose(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void* sud);
  static int cbRecvData(nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* ud,
                        void* sud);
  static int cbDeferredConsume(nghttp3_conn*, int64_t sid, size_t n, void* ud, void* sud);
  static int cbBeginHeaders(nghttp3_conn*, int64_t sid, void* ud, void* sud);
  static int cbRecvHeader(nghttp3_conn*, int64_t sid, int32_t token, nghttp3_rcbuf* name,
                          nghttp3_rcbuf* value, uint8_t flags, void* ud, void* sud);
  static int cbEndHeaders(nghttp3_conn*, int64_t sid, int fin, void* ud, void* sud);
  static int cbStopSending(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void* sud);
  static int cbEndStream(nghttp3_conn*, int64_t sid, void* ud, void* sud);
  static int cbResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void* sud);
  static int cbShutdown(nghttp3_conn*, int64_t id, void* ud);

  std::shared_ptr<QuicConn> quic_;
  internal::Nghttp3Conn h3_;
  std::unordered_map<int64_t, std::shared_ptr<H3Stream>> streams_;
  internal::AsyncEvent openEvent_;  // the endpoint may allow more streams, or the end came
  std::optional<int64_t> goawayId_;
  uint64_t opened_ = 0;  // request streams opened so far (their IDs are 4 * n)
  std::optional<Error> closedErr_;
  H3StreamWriter writer_;
  uint64_t creditReturned_ = 0;
  uint64_t streamWindow_ = 0;

  // Our control stream, written here: nghttp3 0.8 would announce its QPACK settings as well and
  // open QPACK streams, which a client without a dynamic table needs neither of. nghttp3's own
  // control and QPACK streams are bound to IDs never opened on the wire ("phantoms"); what it
  // writes there is taken as sent and acknowledged at once.
  bool isPhantom(int64_t sid) const {
    return ctrlId_ >= 0 && (sid == ctrlId_ + 4 || sid == ctrlId_ + 8 || sid == ctrlId_ + 12);
  }
  int64_t ctrlId_ = -1;
  std::array<uint8_t, 8> ctrlBytes_{};
  size_t ctrlSent_ = 0;
  bool ctrlBlocked_ = false;
};

}  // namespace ravik::api
