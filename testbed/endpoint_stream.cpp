/*
 * Relays one CONNECT request stream to a TCP target. Conn feeds in headers, request end, body
 * data, FIN, acknowledgements, stop-sending, reset and close events. OnRequest checks the method
 * and authority and any status rule, then Dial resolves the name and Connect connects within a
 * time limit before the reply is sent. Upload bytes queue in up_ and StartWrite copies them to
 * TCP, returning flow-control credit as writes finish; download bytes fill down_ through
 * StartRead, nghttp3 takes them through ReadData, and OnAcked drops them. Flags such as upFin_,
 * sendShut_, downEof_ and quicClosed_ drive half-close, and MaybeFinish or CloseTcp end the TCP
 * side.
 */
#include "testbed/endpoint_stream.hpp"

#include <charconv>
#include <tuple>

#include "internal/host_port.hpp"
#include "testbed/endpoint_conn.hpp"
#include "testbed/endpoint_server.hpp"

namespace ravik::testbed::endpoint {

namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Bytes read from the target and not yet acknowledged by the client; a client that stops
// reading stops the target through TCP's own flow control.
constexpr size_t kDownCap = 1 << 20;
// The dial limit covers only the TCP connect. The timer is armed in Connect, after name
// resolution.
constexpr auto kDialTimeout = 10s;
// How long the TCP side may go on draining after the QUIC stream has closed.
constexpr auto kLinger = 5s;

// Scratch space for bytes nobody will read any more.
uint8_t discardBuf[16 * 1024];

// The authority as a host and a port from 1 to 65535.
bool SplitAuthority(std::string_view auth, std::string& host, std::string& port) {
  auto hp = internal::SplitHostPort(auth);
  if (!hp) return false;
  std::tie(host, port) = std::move(*hp);
  unsigned value = 0;
  // from_chars rejects signs and leading spaces, and the end check rejects trailing text. "h:8080"
  // passes, while "h:0", "h:65536" and "h:80x" fail.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !host.empty() && ec == std::errc() && end == port.data() + port.size() && value > 0 &&
         value < 65536;
}

bool Allowed(const asio::ip::address& a, bool any) {
  return any || internal::UnmapV4(a).is_loopback();
}

}  // namespace

Stream::Stream(std::weak_ptr<Conn> conn, TunnelEndpoint::Impl& srv, int64_t id)
    : conn_(std::move(conn)),
      srvHold_(srv.shared_from_this()),
      srv_(srv),
      id_(id),
      tcp_(srv.io),
      resolver_(srv.io),
      dialTimer_(srv.io),
      lingerTimer_(srv.io) {
  // counted_ starts true, so activeStreams is decremented exactly once, by OnClosed, Abort or the
  // destructor.
  ++srv_.counters.streams;
  ++srv_.counters.activeStreams;
}

Stream::~Stream() {
  if (counted_) --srv_.counters.activeStreams;
}

void Stream::OnHeader(int32_t token, std::string_view value) {
  // Every header value counts toward the total. Once it passes 16 KiB, later values are ignored,
  // including a method or authority.
  headerBytes_ += value.size();
  if (headerBytes_ > 16 * 1024) return;
  if (token == NGHTTP3_QPACK_TOKEN__METHOD) method_ = value;
  if (token == NGHTTP3_QPACK_TOKEN__AUTHORITY) authority_ = value;
}

void Stream::OnRequest() {
  // Runs only in the Headers phase, so a repeated call does nothing. The checks run in order: 405
  // for a method other than CONNECT, 400 for a bad authority, then any status rule keyed by the
  // whole authority string.
  if (phase_ != Phase::Headers) return;
  if (method_ != "CONNECT") return Respond(405);
  std::string host, port;
  if (!SplitAuthority(authority_, host, port)) return Respond(400);
  if (int status = srv_.StatusFor(authority_)) return Respond(status);
  phase_ = Phase::Dialing;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (!Allowed(literal, srv_.tb.opts.allowAnyTarget)) return Respond(403);
    // stoi cannot fail here because SplitAuthority already accepted only ports from 1 to 65535. A
    // literal address skips resolution.
    return Connect({tcp::endpoint(literal, static_cast<uint16_t>(std::stoi(port)))});
  }
  Dial(std::move(host), std::move(port));
}

void Stream::Dial(std::string host, std::string port) {
  // numeric_service makes the port a number only, never a service name.
  resolver_.async_resolve(
      host, port, tcp::resolver::numeric_service,
      [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type rs) {
        // The stream may have closed or been rejected while resolving, and then the results are
        // ignored.
        if (self->quicClosed_ || self->phase_ != Phase::Dialing) return;
        if (ec || rs.empty()) return self->Respond(502);
        std::vector<tcp::endpoint> eps;
        // Every resolved address is filtered. If none is allowed, the reply is 403 rather than
        // 502.
        for (auto& r : rs) {
          if (Allowed(r.endpoint().address(), self->srv_.tb.opts.allowAnyTarget)) {
            eps.push_back(r.endpoint());
          }
        }
        if (eps.empty()) return self->Respond(403);
        self->Connect(std::move(eps));
      });
}

void Stream::Connect(std::vector<tcp::endpoint> eps) {
  // When the timer expires during dialing, closing the socket makes async_connect fail, which
  // gives 502. The phase check stops a late timer from closing a relaying socket.
  dialTimer_.expires_after(kDialTimeout);
  dialTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->phase_ != Phase::Dialing) return;
    boost::system::error_code ignored;
    self->tcp_.close(ignored);  // fails the pending connect
  });
  asio::async_connect(
      tcp_, eps, [self = shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
        self->dialTimer_.cancel();
        // If the QUIC side closed or CloseTcp ran during the connect, the socket is closed (or
        // stays closed) and no reply is sent.
        if (self->quicClosed_ || self->tcpClosed_) return self->CloseTcp();
        if (ec) return self->Respond(502);
        boost::system::error_code ignored;
        self->tcp_.set_option(tcp::no_delay(true), ignored);
        self->phase_ = Phase::Relaying;
        auto conn = self->conn_.lock();
        // Passes true as the third argument, as Respond does for a successful reply. StartWrite
        // then flushes anything OnData queued while dialing.
        if (!conn || !conn->SubmitResponse(self->id_, 200, true)) return self->CloseTcp();
        self->StartRead();
        self->StartWrite();
      });
}

void Stream::Respond(int status) {
  auto conn = conn_.lock();
  if (!conn || quicClosed_) return;
  // Only a 2xx sent while relaying counts as success. A 2xx status rule answered in the Headers
  // phase is still a rejection.
  bool ok = status >= 200 && status < 300 && phase_ == Phase::Relaying;
  if (!ok) {
    phase_ = Phase::Rejected;
    // Nothing will be relayed: whatever the client already sent is dropped and credited back.
    if (!up_.empty()) {
      conn->ExtendCredit(id_, up_.size(), true);
      up_.Consume(up_.size());
    }
  }
  conn->SubmitResponse(id_, status, ok);
}

void Stream::OnData(const uint8_t* data, size_t len) {
  // After a rejection, an aborted upload, a TCP close or a FIN, new bytes are credited back at
  // once and never queued, so the client's window does not stall. Bytes that arrive while dialing
  // are queued.
  if (phase_ == Phase::Rejected || upAborted_ || tcpClosed_ || upFin_) {
    if (auto conn = conn_.lock()) conn->ExtendCredit(id_, len, true);
    return;
  }
  up_.Append(data, len);
  StartWrite();
}

void Stream::OnFin() {
  // The FIN waits until up_ drains, when StartWrite reaches MaybeShutdownSend.
  upFin_ = true;
  StartWrite();
}

void Stream::StartWrite() {
  // One write at a time, and only while relaying.
  if (writing_ || phase_ != Phase::Relaying || tcpClosed_ || sendShut_ || upAborted_) return;
  if (up_.empty()) return MaybeShutdownSend();
  // Gathers at most 16 buffers from the front of up_. The bytes stay queued until the write ends
  // and Consume drops the amount written.
  size_t n = up_.Gather(0, wbufs_.size(), [&, i = size_t{0}](const uint8_t* p, size_t len) mutable {
    wbufs_[i++] = asio::const_buffer(p, len);
  });
  writing_ = true;
  asio::async_write(tcp_, std::span(wbufs_.data(), n),
                    [self = shared_from_this()](boost::system::error_code ec, size_t written) {
                      self->writing_ = false;
                      if (self->tcpClosed_) return;
                      auto conn = self->conn_.lock();
                      if (ec) {
                        // The target stopped reading: end the upload, keep delivering its bytes.
                        self->upAborted_ = true;
                        if (conn && !self->quicClosed_) {
                          // Everything still queued is credited back and dropped, and StopReading
                          // asks the client to stop sending. The download direction carries on.
                          conn->ExtendCredit(self->id_, self->up_.size(), true);
                          conn->StopReading(self->id_, NGHTTP3_H3_CONNECT_ERROR);
                        }
                        self->up_.Consume(self->up_.size());
                        return self->MaybeFinish();
                      }
                      self->up_.Consume(written);
                      self->srv_.counters.bytesUp += written;
                      // Credit returns only as bytes reach the target, which bounds how far the
                      // client can run ahead of the TCP write.
                      if (conn) conn->ExtendCredit(self->id_, written, !self->quicClosed_);
                      self->StartWrite();
                    });
}

void Stream::MaybeShutdownSend() {
  // Half-closes TCP only after the client's FIN, with nothing queued and no write in flight. A
  // shutdown error is ignored, and sendShut_ is set anyway.
  if (!upFin_ || !up_.empty() || writing_ || sendShut_ || tcpClosed_ || phase_ != Phase::Relaying)
    return;
  boost::system::error_code ec;
  tcp_.shutdown(tcp::socket::shutdown_send, ec);
  sendShut_ = true;
  MaybeFinish();
}

void Stream::StartRead() {
  if (reading_ || downEof_ || tcpClosed_ || phase_ != Phase::Relaying) return;
  bool discard = downStopped_ || quicClosed_;
  // Reading pauses once down_ holds kDownCap bytes (1 MiB), and OnAcked restarts it. After
  // stop-sending or a QUIC close, reads go to discardBuf so the target keeps being drained until
  // EOF.
  if (!discard && down_.size() >= kDownCap) return;
  // Tail is space at the end of down_ that Commit(n) then adds to the queue.
  auto buf = discard ? std::span<uint8_t>(discardBuf) : down_.Tail();
  reading_ = true;
  tcp_.async_read_some(
      asio::buffer(buf.data(), buf.size()),
      [self = shared_from_this(), discard](boost::system::error_code ec, size_t n) {
        self->reading_ = false;
        if (self->tcpClosed_) return;
        auto conn = self->conn_.lock();
        if (ec == asio::error::eof) {
          self->downEof_ = true;
          // Resume lets nghttp3 call ReadData again, so it can send the EOF flag.
          if (conn && !self->quicClosed_) conn->Resume(self->id_);
          return self->MaybeFinish();
        }
        // Any other read error resets the stream with H3_CONNECT_ERROR and closes TCP.
        if (ec) return self->Fail(NGHTTP3_H3_CONNECT_ERROR);
        if (!discard) {
          self->down_.Commit(n);
          self->srv_.counters.bytesDown += n;
          if (conn && !self->quicClosed_ && !self->downStopped_) conn->Resume(self->id_);
        }
        self->StartRead();
      });
}

// Hands out bytes after the first handed_ (given earlier but not yet acknowledged), in at most
// veccnt vectors. For example, with 3000 buffered and handed_ at 1000, 2000 bytes go out and
// handed_ becomes 3000. EOF is flagged only once the target ended and every buffered byte has been
// handed out.
nghttp3_ssize Stream::ReadData(nghttp3_vec* vec, size_t veccnt, uint32_t* pflags) {
  size_t i = 0;
  down_.Gather(handed_, veccnt, [&](const uint8_t* p, size_t len) {
    vec[i].base = const_cast<uint8_t*>(p);
    vec[i].len = len;
    handed_ += len;
    ++i;
  });
  if (downEof_ && handed_ == down_.size()) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
  } else if (i == 0) {
    // With nothing to give, nghttp3 waits until StartRead calls Resume.
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(i);
}

void Stream::OnAcked(uint64_t n) {
  // Acknowledged bytes leave the front of down_. The min keeps handed_ from going below zero.
  size_t k = static_cast<size_t>(std::min<uint64_t>(n, handed_));
  handed_ -= k;
  down_.Consume(k);
  StartRead();
}

void Stream::OnStopSending() {
  // The download is no longer wanted, so reading switches to discarding.
  downStopped_ = true;
  StartRead();
}

void Stream::OnPeerReset() {
  // The client abandoned the stream: drop the target connection too.
  upAborted_ = true;
  if (auto conn = conn_.lock(); conn && !quicClosed_)
    conn->ShutdownStream(id_, NGHTTP3_H3_REQUEST_CANCELLED);
  CloseTcp();
}

void Stream::OnClosed() {
  // If not relaying, or either side is already broken, TCP closes at once.
  quicClosed_ = true;
  if (counted_) {
    counted_ = false;
    --srv_.counters.activeStreams;
  }
  if (phase_ != Phase::Relaying || upAborted_ || tcpClosed_) return CloseTcp();
  // Deliver what the client sent before its FIN, then give the target a moment to finish.
  upFin_ = true;
  StartWrite();
  StartRead();
  lingerTimer_.expires_after(kLinger);
  lingerTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->CloseTcp();
  });
  MaybeFinish();
}

void Stream::MaybeFinish() {
  // Closes once QUIC is gone, the target sent EOF, the upload ended or was aborted, and no write
  // is in flight.
  if (quicClosed_ && downEof_ && (sendShut_ || upAborted_) && !writing_) CloseTcp();
}

void Stream::Abort() {
  // Unlike OnClosed, nothing is drained.
  quicClosed_ = true;
  if (counted_) {
    counted_ = false;
    --srv_.counters.activeStreams;
  }
  CloseTcp();
}

void Stream::Fail(uint64_t code) {
  // Resets the QUIC stream with code, unless it has already closed, then drops TCP.
  if (auto conn = conn_.lock(); conn && !quicClosed_) conn->ShutdownStream(id_, code);
  CloseTcp();
}

void Stream::CloseTcp() {
  // Runs once. The handlers of pending reads and writes see tcpClosed_ and return. The resolver
  // and both timers are cancelled too.
  if (tcpClosed_) return;
  tcpClosed_ = true;
  boost::system::error_code ec;
  tcp_.close(ec);
  resolver_.cancel();
  dialTimer_.cancel();
  lingerTimer_.cancel();
}

}  // namespace ravik::testbed::endpoint
