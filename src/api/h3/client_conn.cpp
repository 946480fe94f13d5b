/*
 * Client side of an HTTP/3 connection, built on a QUIC connection from ngtcp2 and an HTTP/3
 * session from nghttp3. The QUIC connection calls in with transport events, and the connection
 * forwards received bytes to nghttp3, returns flow-control credit, and hands nghttp3's outgoing
 * data back for writing. nghttp3 in turn calls the static trampolines, which route each event
 * through the map of live streams to its H3Stream. A hand-built control stream is opened on the
 * transport, while nghttp3's own control and QPACK streams are bound to IDs that get special
 * treatment when written. GOAWAY and connection closure fail the affected streams and wake any
 * task waiting to open a new one.
 */
#include "api/h3/client_conn.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/cancelled.hpp"

namespace ravik::api {

namespace asio = boost::asio;

namespace {

// ud is the H3ClientConn pointer passed as user data to nghttp3_conn_client_new, so every nghttp3
// callback can reach its connection.
H3ClientConn* self(void* ud) {
  return static_cast<H3ClientConn*>(ud);
}

}  // namespace

H3ClientConn::H3ClientConn(std::shared_ptr<QuicConn> quic)
    : quic_(std::move(quic)), openEvent_(quic_->executor()) {}

H3ClientConn::~H3ClientConn() {
  // Unregisters the raw pointer given to setApp in New, so the QUIC connection stops calling into
  // a destroyed object.
  quic_->setApp(nullptr);
}

Result<std::shared_ptr<H3ClientConn>> H3ClientConn::New(std::shared_ptr<QuicConn> quic) {
  // Plain new is used because the constructor is private to this class; the object must be owned
  // by a shared_ptr, since shared_from_this is called later.
  std::shared_ptr<H3ClientConn> c(new H3ClientConn(quic));
  nghttp3_callbacks cb{};
  cb.acked_stream_data = &cbAckedStreamData;
  cb.stream_close = &cbStreamClose;
  cb.recv_data = &cbRecvData;
  cb.deferred_consume = &cbDeferredConsume;
  cb.begin_headers = &cbBeginHeaders;
  cb.recv_header = &cbRecvHeader;
  cb.end_headers = &cbEndHeaders;
  cb.stop_sending = &cbStopSending;
  cb.end_stream = &cbEndStream;
  cb.reset_stream = &cbResetStream;
  cb.shutdown = &cbShutdown;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = kMaxFieldSectionSize;
  // Dynamic table capacity and blocked streams are zero, so QPACK works from its static table
  // alone and the encoder and decoder streams carry no table updates.
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_encoder_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  settings.enable_connect_protocol = 0;
  nghttp3_conn* raw = nullptr;
  if (int rv = nghttp3_conn_client_new(&raw, &cb, &settings, nullptr, c.get()); rv != 0) {
    return Errorf("http3: cannot create connection: {}", nghttp3_strerror(rv));
  }
  c->h3_.reset(raw);
  // Taken from our own local transport parameters, so it matches the per-stream receive window
  // this endpoint advertised.
  c->streamWindow_ =
      ngtcp2_conn_get_local_transport_params(quic->native())->initial_max_stream_data_bidi_local;
  // Transport events are only routed here after nghttp3 setup has succeeded; on failure the QUIC
  // connection is never given the pointer.
  quic->setApp(c.get());
  return c;
}

asio::awaitable<Result<std::shared_ptr<H3Stream>>> H3ClientConn::OpenRequestStream() {
  auto me = shared_from_this();
  for (;;) {
    if (closedErr_) co_return *closedErr_;
    if (quic_->closed()) co_return *quic_->closedError();
    // Client bidirectional stream IDs go 0, 4, 8, and so on, so opened_*4 is the next ID. Example:
    // GOAWAY with ID 8 after two opens gives 8 >= 8, which refuses the request.
    if (goawayId_ && static_cast<int64_t>(opened_ * 4) >= *goawayId_) {
      co_return Error::New("connection in graceful shutdown");
    }
    int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(quic_->native(), &sid, nullptr);
    if (rv == 0) {
      // The stream is entered in the transport, the counter and the map before returning, so
      // callbacks for sid can find it straight away.
      quic_->streamOpened(sid);
      ++opened_;
      auto st = std::make_shared<H3Stream>(me, sid);
      streams_.emplace(sid, st);
      co_return st;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return Errorf("quic: cannot open stream: {}", ngtcp2_strerror(rv));
    }
    // The endpoint's stream limit is reached: wait for MAX_STREAMS.
    if (auto woke = co_await internal::WaitUnlessCancelled(openEvent_); !woke) {
      // The wait fails when the calling task is cancelled; connectionClosed and onGoaway also wake
      // it, and the next loop pass then reports their state.
      co_return woke.error();
    }
  }
}

H3Stream* H3ClientConn::find(int64_t sid) {
  auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H3ClientConn::arrived(uint64_t n) {
  if (n == 0 || quic_->closed()) return;
  ngtcp2_conn_extend_max_offset(quic_->native(), n);
}

void H3ClientConn::consumed(int64_t sid, uint64_t n) {
  // The credit is counted even when the transport is closed or n is zero, so the running total
  // records every byte handed back.
  creditReturned_ += n;
  if (n == 0 || quic_->closed()) return;
  ngtcp2_conn_extend_max_stream_offset(quic_->native(), sid, n);
  quic_->scheduleWrite();
}

void H3ClientConn::resume(int64_t sid) {
  if (quic_->closed()) return;
  nghttp3_conn_resume_stream(h3_.get(), sid);
  quic_->scheduleWrite();
}

void H3ClientConn::submitted(H3Stream* st) {
  nghttp3_conn_set_stream_user_data(h3_.get(), st->id(), st);
  quic_->scheduleWrite();
}

void H3ClientConn::shutdownRead(int64_t sid, uint64_t code) {
  if (quic_->closed()) return;
  ngtcp2_conn_shutdown_stream_read(quic_->native(), sid, code);
  nghttp3_conn_shutdown_stream_read(h3_.get(), sid);
  quic_->scheduleWrite();
}

void H3ClientConn::abortStream(int64_t sid, uint64_t code) {
  if (quic_->closed()) return;
  ngtcp2_conn_shutdown_stream(quic_->native(), sid, code);
  nghttp3_conn_shutdown_stream_read(h3_.get(), sid);
  nghttp3_conn_shutdown_stream_write(h3_.get(), sid);
  quic_->scheduleWrite();
}

// Transport events.

int H3ClientConn::handshakeCompleted() {
  int64_t ctrl = -1;
  if (ngtcp2_conn_open_uni_stream(quic_->native(), &ctrl, nullptr) != 0) {
    quic_->setAppError(NGHTTP3_H3_STREAM_CREATION_ERROR,
                       Error::New("http3: the endpoint allows no unidirectional stream"));
    return -1;
  }
  // The checks in writevStream, addWriteOffset, ackedStreamData, extendMaxStreamData and
  // blockStream use ctrlId_ to treat this transport stream apart from nghttp3's streams.
  ctrlId_ = ctrl;
  // Stream type 0x00 (control), then SETTINGS (0x04, 5 bytes) with the one setting
  // MAX_FIELD_SECTION_SIZE (0x06) as a 4-byte variable-length integer.
  static_assert(kMaxFieldSectionSize < (uint64_t{1} << 30));
  ctrlBytes_ = {0x00,
                0x04,
                0x05,
                0x06,
                static_cast<uint8_t>(0x80 | (kMaxFieldSectionSize >> 24)),
                static_cast<uint8_t>(kMaxFieldSectionSize >> 16),
                static_cast<uint8_t>(kMaxFieldSectionSize >> 8),
                static_cast<uint8_t>(kMaxFieldSectionSize)};
  // Client unidirectional IDs step by 4, so nghttp3's control and QPACK streams are bound to the
  // three IDs after ctrl without being opened on the transport; writevStream drains their data
  // locally.
  if (nghttp3_conn_bind_control_stream(h3_.get(), ctrl + 4) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_.get(), ctrl + 8, ctrl + 12) != 0) {
    quic_->setAppError(NGHTTP3_H3_INTERNAL_ERROR, Error::New("http3: cannot bind streams"));
    return -1;
  }
  return 0;
}

int H3ClientConn::recvStreamData(int64_t sid, const uint8_t* data, size_t len, bool fin) {
  if (auto it = streams_.find(sid); it != streams_.end()) {
    auto st = it->second;
    if (!st->scanFrames(data, len)) {
      // An oversized response header fails this stream only.
      st->fail(Errorf("http3: HEADERS frame too large (max {} bytes)", kMaxResponseHeadersFrame),
               asio::error::message_size);
      abortStream(sid, NGHTTP3_H3_EXCESSIVE_LOAD);
      // The rejected bytes never reach nghttp3, so connection-level credit for them is returned
      // here, or the connection window would shrink for good.
      ngtcp2_conn_extend_max_offset(quic_->native(), len);
      return 0;
    }
  }
  nghttp3_ssize n = nghttp3_conn_read_stream(h3_.get(), sid, data, len, fin ? 1 : 0);
  if (n < 0) {
    quic_->setAppError(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)),
                       Errorf("http3: {}", nghttp3_strerror(static_cast<int>(n))));
    return -1;
  }
  // Frame headers and control data are consumed here; DATA payload when the reader takes it.
  ngtcp2_conn_extend_max_stream_offset(quic_->native(), sid, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(quic_->native(), static_cast<uint64_t>(n));
  return 0;
}

int H3ClientConn::ackedStreamData(int64_t sid, uint64_t len) {
  // nghttp3 does not know the hand-built control stream, so its acknowledgements are not
  // forwarded.
  if (sid == ctrlId_) return 0;
  if (int rv = nghttp3_conn_add_ack_offset(h3_.get(), sid, len); rv != 0) {
    quic_->setAppError(nghttp3_err_infer_quic_app_error_code(rv),
                       Errorf("http3: {}", nghttp3_strerror(rv)));
    return -1;
  }
  return 0;
}

int H3ClientConn::streamClose(int64_t sid, uint64_t code) {
  writer_.forget(sid);
  int rv = nghttp3_conn_close_stream(h3_.get(), sid, code);
  // NOT_FOUND is tolerated because the transport also closes streams nghttp3 never tracked.
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
    quic_->setAppError(nghttp3_err_infer_quic_app_error_code(rv),
                       Errorf("http3: {}", nghttp3_strerror(rv)));
    return -1;
  }
  if (auto it = streams_.find(sid); it != streams_.end()) {
    // me keeps this object alive during onClosed, which may drop the last outside reference.
    auto me = shared_from_this();
    auto st = it->second;
    // The entry is erased before onClosed, so nothing run from that call can find the stream
    // again.
    streams_.erase(it);
    st->onClosed(code);
    closeIfDrained();
  }
  return 0;
}

int H3ClientConn::streamReset(int64_t sid, uint64_t code) {
  nghttp3_conn_shutdown_stream_read(h3_.get(), sid);
  // Reading is shut in nghttp3 even when no H3Stream is mapped for sid.
  if (auto* st = find(sid)) st->onPeerReset(code);
  return 0;
}

int H3ClientConn::streamStopSending(int64_t, uint64_t) {
  // ngtcp2 reports our own STOP_SENDING here, as it goes out: the send direction is untouched
  // (ending it here dropped a FIN queued just before, so the endpoint never saw the stream end).
  // A STOP_SENDING from the endpoint is answered by ngtcp2 with RESET_STREAM and shows up as
  // NGTCP2_ERR_STREAM_SHUT_WR on the next write (shutdownStreamWrite).
  return 0;
}

int H3ClientConn::extendMaxStreamData(int64_t sid) {
  if (sid == ctrlId_) {
    // Only clears the flag; the control bytes are offered again on the next writevStream call.
    ctrlBlocked_ = false;
    return 0;
  }
  nghttp3_conn_unblock_stream(h3_.get(), sid);
  return 0;
}

void H3ClientConn::extendMaxLocalStreamsBidi() {
  // Wakes an OpenRequestStream waiting on STREAM_ID_BLOCKED so it tries to open again.
  openEvent_.Notify();
}

ngtcp2_ssize H3ClientConn::writevStream(int64_t* sid, int* fin, ngtcp2_vec* vec, size_t n) {
  static_assert(sizeof(ngtcp2_vec) == sizeof(nghttp3_vec));
  // The unsent control bytes go before anything from nghttp3, as a single vector, and only when
  // there is room for one.
  if (ctrlId_ >= 0 && ctrlSent_ < ctrlBytes_.size() && !ctrlBlocked_ && n > 0) {
    *sid = ctrlId_;
    *fin = 0;
    vec[0] = ngtcp2_vec{ctrlBytes_.data() + ctrlSent_, ctrlBytes_.size() - ctrlSent_};
    return 1;
  }
  for (;;) {
    nghttp3_ssize rv = writer_.writev(h3_.get(), sid, fin, reinterpret_cast<nghttp3_vec*>(vec), n);
    if (rv < 0) {
      quic_->setAppError(nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv)),
                         Errorf("http3: {}", nghttp3_strerror(static_cast<int>(rv))));
      return rv;
    }
    // Data for a stream that isPhantom reports is never sent. It is marked written and
    // acknowledged in nghttp3 at once, and the loop asks for more.
    if (!isPhantom(*sid)) return rv;
    size_t len = 0;
    for (nghttp3_ssize i = 0; i < rv; ++i) len += vec[i].len;
    // Nothing left to write: sid -1 with zero vectors tells the transport there is no stream data.
    if (len == 0) {
      *sid = -1;
      return 0;
    }
    if (nghttp3_conn_add_write_offset(h3_.get(), *sid, len) != 0 ||
        nghttp3_conn_add_ack_offset(h3_.get(), *sid, len) != 0) {
      quic_->setAppError(NGHTTP3_H3_INTERNAL_ERROR, Error::New("http3: cannot write streams"));
      return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
  }
}

int H3ClientConn::addWriteOffset(int64_t sid, size_t n) {
  if (sid == ctrlId_) {
    // Bytes accepted on the control stream advance ctrlSent_, so the next writevStream offers only
    // the remainder.
    ctrlSent_ += n;
    return 0;
  }
  writer_.written(sid, n);
  if (int rv = nghttp3_conn_add_write_offset(h3_.get(), sid, n); rv != 0) {
    quic_->setAppError(nghttp3_err_infer_quic_app_error_code(rv),
                       Errorf("http3: {}", nghttp3_strerror(rv)));
    return -1;
  }
  return 0;
}

void H3ClientConn::blockStream(int64_t sid) {
  if (sid == ctrlId_) {
    ctrlBlocked_ = true;
    return;
  }
  nghttp3_conn_block_stream(h3_.get(), sid);
}

void H3ClientConn::shutdownStreamWrite(int64_t sid) {
  writer_.forget(sid);
  nghttp3_conn_shutdown_stream_write(h3_.get(), sid);
  // The stream is told of a stop with code 0, since this path does not carry the peer's code.
  if (auto* st = find(sid)) st->onPeerStopSending(0);
}

void H3ClientConn::connectionClosed(const Error& err) {
  if (closedErr_) return;
  // Without this, failing the streams could destroy this object in the middle of the loop.
  auto me = shared_from_this();  // the streams may hold the last references
  closedErr_ = err;
  // The map is moved out, so fail cannot change the container being walked, and streams_ is left
  // empty.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [sid, st] : streams) st->fail(err, asio::error::connection_aborted);
  // Woken waiters in OpenRequestStream see closedErr_ and return it.
  openEvent_.Notify();
}

void H3ClientConn::onGoaway(int64_t id) {
  goawayId_ = id;
  // The endpoint will not process these; nghttp3 leaves them to us.
  std::vector<std::shared_ptr<H3Stream>> refused;
  for (auto& [sid, st] : streams_) {
    // Streams with IDs at or above the GOAWAY ID were not processed by the endpoint. Example: with
    // ID 8, streams 8 and 12 fail, while 0 and 4 continue.
    if (sid >= id) refused.push_back(st);
  }
  for (auto& st : refused) {
    st->fail(Error::New("connection in graceful shutdown"), asio::error::connection_aborted);
    abortStream(st->id(), NGHTTP3_H3_REQUEST_CANCELLED);
  }
  openEvent_.Notify();
  closeIfDrained();
}

void H3ClientConn::closeIfDrained() {
  // Closes only after a GOAWAY, once the last stream has closed, and only if the transport is not
  // already closed.
  if (!goawayId_ || !streams_.empty() || quic_->closed()) return;
  // Not from inside ngtcp2's packet processing.
  asio::post(quic_->executor(),
             [q = quic_] { q->Close(NGHTTP3_H3_NO_ERROR, "connection in graceful shutdown"); });
}

// nghttp3 trampolines.

int H3ClientConn::cbAckedStreamData(nghttp3_conn*, int64_t sid, uint64_t len, void* ud, void*) {
  if (auto* st = self(ud)->find(sid)) st->onAcked(len);
  return 0;
}

int H3ClientConn::cbStreamClose(nghttp3_conn*, int64_t, uint64_t, void*, void*) {
  // The transport's stream_close does the bookkeeping.
  return 0;
}

int H3ClientConn::cbRecvData(nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* ud,
                             void*) {
  auto* c = self(ud);
  c->arrived(len);
  if (auto* st = c->find(sid)) {
    st->onData(data, len);
  } else {
    // Data for a stream with no H3Stream is discarded, but its stream credit is still returned so
    // the endpoint is not stalled.
    c->consumed(sid, len);
  }
  return 0;
}

int H3ClientConn::cbDeferredConsume(nghttp3_conn*, int64_t sid, size_t n, void* ud, void*) {
  self(ud)->arrived(n);
  self(ud)->consumed(sid, n);
  return 0;
}

int H3ClientConn::cbBeginHeaders(nghttp3_conn*, int64_t, void*, void*) {
  return 0;
}

int H3ClientConn::cbRecvHeader(nghttp3_conn*, int64_t sid, int32_t token, nghttp3_rcbuf*,
                               nghttp3_rcbuf* value, uint8_t, void* ud, void*) {
  if (auto* st = self(ud)->find(sid)) {
    nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    st->onHeader(token, std::string_view(reinterpret_cast<const char*>(v.base), v.len));
  }
  return 0;
}

int H3ClientConn::cbEndHeaders(nghttp3_conn*, int64_t sid, int, void* ud, void*) {
  if (auto* st = self(ud)->find(sid)) st->onEndHeaders();
  return 0;
}

int H3ClientConn::cbStopSending(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
  // nghttp3 asks to stop reading; ngtcp2 then sends STOP_SENDING with this code.
  ngtcp2_conn_shutdown_stream_read(self(ud)->quic_->native(), sid, code);
  return 0;
}

int H3ClientConn::cbEndStream(nghttp3_conn*, int64_t sid, void* ud, void*) {
  if (auto* st = self(ud)->find(sid)) st->onEndStream();
  return 0;
}

int H3ClientConn::cbResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
  // nghttp3 asks to reset the send direction; this is done through ngtcp2 with the given code.
  ngtcp2_conn_shutdown_stream_write(self(ud)->quic_->native(), sid, code);
  return 0;
}

int H3ClientConn::cbShutdown(nghttp3_conn*, int64_t id, void* ud) {
  auto* c = self(ud);
  // A GOAWAY ID must be a client bidirectional stream ID (a multiple of 4), and a later GOAWAY may
  // not raise it. Example: 8 after 4 is rejected.
  if (id % 4 != 0 || (c->goawayId_ && id > *c->goawayId_)) {
    c->quic_->setAppError(NGHTTP3_H3_ID_ERROR, Error::New("http3: invalid GOAWAY stream ID"));
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  c->onGoaway(id);
  return 0;
}

}  // namespace ravik::api
