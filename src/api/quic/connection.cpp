/*
 * Runs the client side of one QUIC connection with ngtcp2 and GnuTLS over a UDP socket that serves
 * this connection only, and hands stream events to the object in app_. New fills in the callbacks,
 * settings and transport parameters and creates the ngtcp2 connection; Start then launches
 * readLoop and timerLoop and sends the first flight, and Handshake waits until the handshake is
 * confirmed or the connection has closed. Datagrams go from readLoop through onDatagram into
 * ngtcp2, whose callbacks return to app_ through the static trampolines, while writePackets
 * gathers outgoing packets into GSO batches and parks any batch the socket refuses in pending_ for
 * waitWritable. closedErr_ is set once, by fail, and ends every loop; expiry_ and expiryEvent_
 * carry ngtcp2's timer, and appErr_ keeps the first application error for the close frame.
 */
#include "api/quic/connection.hpp"

#include <gnutls/crypto.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "internal/cancelled.hpp"
#include "internal/host_port.hpp"
#include "internal/text.hpp"

namespace ravik::api {

namespace asio = boost::asio;

namespace {

// Completion token that hands back the error code in a tuple instead of throwing, so each loop
// checks ec itself.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr ngtcp2_duration kSec = NGTCP2_SECONDS;
constexpr size_t kAckThreshold = 10;
// One GSO send carries at most 64 segments and 64 KiB.
constexpr size_t kMaxGSOPackets = 64;
// Also the size of txbuf_, so a full batch always fits. At 1452-byte packets this is 44 segments,
// since 45 would need 65340 bytes.
constexpr size_t kMaxGSOBytes = 65000;

// Steady-clock nanoseconds as an ngtcp2 timestamp; toTimePoint reverses this, so both must use the
// same clock.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point toTimePoint(ngtcp2_tstamp ts) {
  // UINT64_MAX is ngtcp2's "no expiry"; it maps to a deadline that never comes.
  if (ts == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

// The user data given to ngtcp2 and to the TLS session is the raw QuicConn pointer; the coroutines
// keep the object alive through shared_from_this.
QuicConn* self(void* ud) {
  return static_cast<QuicConn*>(ud);
}

}  // namespace

// The endpoint's close reason is free text from the network: shown quoted and cut short.
constexpr size_t kMaxCloseReasonShown = 256;

// Example: transport code NGTCP2_CRYPTO_ERROR + 0x28 gives "CRYPTO_ERROR 0x128 (TLS alert 40)",
// since the low byte of the 256 crypto codes is the TLS alert.
std::string DescribeCloseError(const ngtcp2_connection_close_error& ce) {
  std::string_view reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
  std::string s;
  switch (ce.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      s = fmt::format("application error 0x{:x}", ce.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      if (ce.error_code >= NGTCP2_CRYPTO_ERROR && ce.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        s = fmt::format("CRYPTO_ERROR 0x{:x} (TLS alert {})", ce.error_code,
                        ce.error_code - NGTCP2_CRYPTO_ERROR);
      } else {
        s = fmt::format("transport error 0x{:x}", ce.error_code);
      }
      break;
    // Any other error type gets no code in the text.
    default:
      s = "transport error";
  }
  if (!reason.empty()) {
    // A 300-byte reason shows its first 256 bytes quoted, followed by " (cut from 300 bytes)".
    s += ": " + internal::Quote(reason.substr(0, kMaxCloseReasonShown));
    if (reason.size() > kMaxCloseReasonShown)
      s += fmt::format(" (cut from {} bytes)", reason.size());
  }
  return s;
}

namespace {

// One message whatever the value; EndpointSilentError only ever creates value 1.
class QuicErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int) const override { return "no datagram from the endpoint"; }
};

}  // namespace

std::error_code EndpointSilentError() {
  // A single static category object, so error codes made by different calls compare equal.
  static const QuicErrorCategory category;
  return {1, category};
}

// txbuf_ holds one GSO batch, or the connection close frame that fail writes.
QuicConn::QuicConn(asio::any_io_executor ex, std::shared_ptr<UDPSocket> sock, endpoint remote)
    : ex_(ex),
      sock_(std::move(sock)),
      remote_(remote),
      expiryEvent_(ex),
      handshakeEvent_(ex),
      txbuf_(kMaxGSOBytes) {}

QuicConn::~QuicConn() = default;

Result<std::shared_ptr<QuicConn>> QuicConn::New(asio::any_io_executor ex,
                                                std::shared_ptr<UDPSocket> sock,
                                                const endpoint& remoteIn, TLSConfig tls,
                                                const std::optional<QUICConfig>& cfg) {
  // remote_ is kept in the form UnmapV4 gives, and onDatagram drops every datagram whose sender
  // differs from it.
  const endpoint remote = internal::UnmapV4(remoteIn);
  std::shared_ptr<QuicConn> c(new QuicConn(ex, std::move(sock), remote));

  // The TLS session finds the ngtcp2 connection through getConn, which yields null until conn_ is
  // set further down.
  auto t = TLSClientSession::New(std::move(tls), &QuicConn::getConn, c.get());
  if (!t) return t.error();
  c->tls_ = std::move(*t);

  // The crypto callbacks come from the ngtcp2 GnuTLS helper library; the rest are trampolines that
  // get c.get() back as user data.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &QuicConn::onRand;
  cb.get_new_connection_id = &QuicConn::onGetNewConnectionID;
  cb.handshake_completed = &QuicConn::onHandshakeCompleted;
  cb.handshake_confirmed = &QuicConn::onHandshakeConfirmed;
  cb.recv_stream_data = &QuicConn::onRecvStreamData;
  cb.acked_stream_data_offset = &QuicConn::onAckedStreamDataOffset;
  cb.stream_close = &QuicConn::onStreamClose;
  cb.stream_reset = &QuicConn::onStreamReset;
  cb.stream_stop_sending = &QuicConn::onStreamStopSending;
  cb.extend_max_local_streams_bidi = &QuicConn::onExtendMaxLocalStreamsBidi;
  cb.extend_max_stream_data = &QuicConn::onExtendMaxStreamData;
  // peerCloseError reads this flag to tell a stateless reset apart from a CONNECTION_CLOSE.
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    self(ud)->statelessReset_ = true;
    return 0;
  };

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.handshake_timeout = 5 * kSec;
  // Downloads: one ACK per kAckThreshold packets instead of every second one. Each ACK is a
  // datagram the endpoint must receive and process on its sending path (an endpoint that sends
  // one datagram per system call is bound by exactly that), and the threshold still lets the
  // first flight of an initial window be acknowledged at once.
  settings.ack_thresh = kAckThreshold;
  // Measured through the impairing relay (1 % and 5 % loss, 20 ms each way): BBRv2 uploads 15 to
  // 30 times faster than CUBIC and Reno and 2 to 3 times faster than BBR, at a clean-path speed
  // within the noise of CUBIC's.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.max_idle_timeout = 30 * kSec;
  // What other QUIC stacks announce by default; the endpoint sizes its datagrams and ACK
  // timing, and the connection IDs it hands out, by these.
  params.max_ack_delay = 26 * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = 1452;
  params.ack_delay_exponent = 3;
  params.active_connection_id_limit = 4;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 100;
  // Without settings: windows that start small and grow, as QUIC stacks usually do.
  uint64_t streamWin = 512 * 1024, streamMax = 6 * 1024 * 1024;
  uint64_t connWin = 768 * 1024, connMax = 15 * 1024 * 1024;
  // A zero initial window keeps the default, and a maximum is never below its initial window. If
  // cfg sets no maximum, the maximum equals the initial window and the window never grows.
  if (cfg) {
    if (cfg->initialStreamReceiveWindow) streamWin = cfg->initialStreamReceiveWindow;
    streamMax = std::max(cfg->maxStreamReceiveWindow, streamWin);
    if (cfg->initialConnectionReceiveWindow) connWin = cfg->initialConnectionReceiveWindow;
    connMax = std::max(cfg->maxConnectionReceiveWindow, connWin);
    if (cfg->maxIncomingStreams > 0) params.initial_max_streams_bidi = cfg->maxIncomingStreams;
    if (cfg->maxIncomingUniStreams > 0) {
      params.initial_max_streams_uni = cfg->maxIncomingUniStreams;
    }
    // A fixed packet size also switches off ngtcp2's payload size shaping, so packets start at
    // that size.
    if (cfg->initialPacketSize != 0) {
      settings.max_tx_udp_payload_size = cfg->initialPacketSize;
      settings.no_tx_udp_payload_size_shaping = 1;
    }
    if (cfg->disablePathMTUDiscovery) settings.no_pmtud = 1;
    // The period's count is taken directly as an ngtcp2 duration, which is in nanoseconds; a value
    // of zero or less leaves keep-alive off in armKeepAlive.
    c->keepAlive_ = static_cast<ngtcp2_duration>(cfg->keepAlivePeriod.count());
  }
  params.initial_max_stream_data_bidi_local = streamWin;
  params.initial_max_stream_data_bidi_remote = streamWin;
  params.initial_max_stream_data_uni = streamWin;
  params.initial_max_data = connWin;
  // Growth only when the maximum lies above the initial window.
  // Inside ngtcp2 a stream's window leaves out the credit given ahead (streamCreditAhead_).
  settings.max_stream_window = streamMax > streamWin ? streamMax - streamWin / 4 * 3 : 0;
  settings.max_window = connMax > connWin ? connMax : 0;

  // A random destination ID of the maximum length for the first Initial; the endpoint answers with
  // an ID of its own.
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = NGTCP2_MAX_CIDLEN;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  scid.datalen = 0;  // the socket serves this connection only

  // The same local and remote path is rebuilt in onDatagram for every datagram read.
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(
      reinterpret_cast<const ngtcp2_sockaddr*>(c->sock_->local().data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(c->sock_->local().size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(c->remote_.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(c->remote_.size());

  ngtcp2_conn* raw = nullptr;
  int rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return Errorf("quic: cannot create connection: {}", ngtcp2_strerror(rv));
  c->conn_.reset(raw);
  // Ties the GnuTLS session to this connection; without it the crypto callbacks have no TLS state.
  ngtcp2_conn_set_tls_native_handle(raw, c->tls_->native());
  // Armed against the local idle time-out first; onHandshakeCompleted arms it again against the
  // negotiated one.
  c->armKeepAlive(params.max_idle_timeout);
  return c;
}

ngtcp2_conn* QuicConn::getConn(ngtcp2_crypto_conn_ref* ref) {
  return self(ref->user_data)->conn_.get();
}

// Must follow New. The two loops keep the object alive themselves, and writePackets sends the
// first Initial flight before updateTimer arms ngtcp2's first expiry.
void QuicConn::Start() {
  auto me = shared_from_this();
  asio::co_spawn(ex_, readLoop(), asio::detached);
  asio::co_spawn(ex_, timerLoop(), asio::detached);
  writePackets();
  updateTimer();
}

// Keep-alive fires at most halfway through the idle time-out, so a PING goes out before idle
// close. Example: a period of 25 s with 30 s idle gives 15 s.
void QuicConn::armKeepAlive(ngtcp2_duration idleTimeout) {
  if (keepAlive_ > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(), std::min(keepAlive_, idleTimeout / 2));
  }
}

// Loops because handshakeEvent_ can wake without a change; cancellation of the waiting coroutine
// returns its error at once.
asio::awaitable<Result<void>> QuicConn::Handshake() {
  auto me = shared_from_this();
  while (!confirmed_ && !closedErr_) {
    if (auto woke = co_await internal::WaitUnlessCancelled(handshakeEvent_); !woke) {
      co_return woke.error();
    }
  }
  if (closedErr_) {
    // A close after any datagram keeps its own error; with none received, the same text carries
    // EndpointSilentError so the caller can tell silence apart.
    if (datagramsReceived_ > 0) co_return *closedErr_;
    // The same text; the code tells the caller that the endpoint never answered.
    co_return Error::Wrap(closedErr_->message(),
                          Error(closedErr_->message(), EndpointSilentError()));
  }
  co_return Result<void>{};
}

asio::awaitable<void> QuicConn::readLoop() {
  auto me = shared_from_this();
  const UDPSocket::Receiver rx = [this](const uint8_t* d, size_t n, const endpoint& from) {
    onDatagram(d, n, from);
  };
  // fail cancels socket waits, so a closed connection wakes this loop with operation_aborted and
  // ends it.
  while (!closedErr_ && sock_->isOpen()) {
    auto [ec] = co_await sock_->socket().async_wait(asio::ip::udp::socket::wait_read, nothrow);
    if (closedErr_ || !sock_->isOpen()) break;
    if (ec && ec != asio::error::operation_aborted) break;
    // At most four receive batches per wake-up, with a write after each full one, so ACKs and
    // stream data go out while input keeps coming.
    for (int round = 0; round < 4 && !closedErr_; ++round) {
      auto rec = sock_->receive(rx);
      if (rec) break;  // would_block or a socket error; readiness tells us when to retry
      // A full batch: let the writer answer before reading on.
      writePackets();
    }
    writePackets();
    updateTimer();
  }
}

asio::awaitable<void> QuicConn::timerLoop() {
  auto me = shared_from_this();
  while (!closedErr_) {
    co_await expiryEvent_.Wait();
    if (closedErr_) break;
    // Example: armed for 100 ms, ngtcp2 later asks for 200 ms, so at 100 ms expiry_ is still in
    // the future and the deadline moves to 200 ms.
    if (expiry_ == UINT64_MAX || expiry_ > now()) {
      // Re-armed earlier, or the expiry moved later since the wait began.
      expiryEvent_.SetDeadline(toTimePoint(expiry_));
      continue;
    }
    // Cleared first so the updateTimer after onExpiry sees any new expiry as earlier and arms it.
    expiry_ = UINT64_MAX;
    expiryEvent_.SetDeadline(std::chrono::steady_clock::time_point::max());
    onExpiry();
  }
}

void QuicConn::onExpiry() {
  if (closedErr_) return;
  // Resends lost packets, sends keep-alives and checks the idle and handshake time-outs; the two
  // time-outs end the connection without a close frame.
  int rv = ngtcp2_conn_handle_expiry(conn_.get(), now());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE)
      return fail(Error::New("timeout: no recent network activity"), nullptr);
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      return fail(Error::New("timeout: handshake did not complete in time"), nullptr);
    }
    return failFromLibError(rv);
  }
  writePackets();
  updateTimer();
}

void QuicConn::updateTimer() {
  if (closedErr_) return;
  const ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_.get());
  // Only an earlier expiry re-arms; a later one is picked up when the armed one fires.
  if (exp < expiry_) expiryEvent_.SetDeadline(toTimePoint(exp));
  expiry_ = exp;
}

void QuicConn::onDatagram(const uint8_t* data, size_t len, const endpoint& from) {
  // Datagrams from any other address are ignored and do not count as received for Handshake.
  if (closedErr_ || from != remote_) return;
  ++datagramsReceived_;
  ngtcp2_path path{};
  path.local.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(sock_->local().data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(sock_->local().size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, data, len, now());
  // A callback during read_pkt may already have failed the connection with a better reason.
  if (rv == 0 || closedErr_) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      // The endpoint has closed; in draining no frame may be sent back, hence no close error.
      return fail(peerCloseError(), nullptr);
    case NGTCP2_ERR_DROP_CONN:
      return fail(Error::New("quic: connection dropped"), nullptr);
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      return fail(Error::New("quic: the endpoint supports no QUIC version we offer"), nullptr);
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
      // The pin check's own words, not a generic TLS failure.
      if (tls_->verifyError()) return fail(*tls_->verifyError(), &ccerr);
      return fail(
          Errorf("tls: handshake failed (TLS alert {})", ngtcp2_conn_get_tls_alert(conn_.get())),
          &ccerr);
    }
    // A trampoline or app_ returned an error; appErr_, if set by setAppError, holds the real
    // reason and code.
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (appErr_) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, appErrCode_, nullptr, 0);
        return fail(*appErr_, &ccerr);
      }
      [[fallthrough]];
    default:
      return failFromLibError(rv);
  }
}

// A stateless reset wins over whatever close error ngtcp2 holds.
Error QuicConn::peerCloseError() {
  ngtcp2_connection_close_error ce;
  ngtcp2_conn_get_connection_close_error(conn_.get(), &ce);
  if (statelessReset_) {
    return Error::New("quic: connection reset by the endpoint (stateless reset)");
  }
  return Error::New("quic: connection closed by the endpoint: " + DescribeCloseError(ce));
}

void QuicConn::failFromLibError(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  fail(Errorf("quic: {}", ngtcp2_strerror(rv)), &ccerr);
}

// Only the first error is kept; later ones would hide the cause.
void QuicConn::setAppError(uint64_t code, Error why) {
  if (!appErr_) {
    appErrCode_ = code;
    appErr_ = std::move(why);
  }
}

// Runs once. It sends a close frame when asked and allowed, then records the error, then wakes
// timerLoop, the socket waits and Handshake, and tells app_ last, so every woken loop already sees
// closedErr_.
void QuicConn::fail(Error why, const ngtcp2_connection_close_error* ccerr) {
  if (closedErr_) return;
  if (ccerr != nullptr && sock_->isOpen() && !ngtcp2_conn_is_in_draining_period(conn_.get()) &&
      !ngtcp2_conn_is_in_closing_period(conn_.get())) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_.get(), &ps.path, &pi, txbuf_.data(),
                                                NGTCP2_MAX_UDP_PAYLOAD_SIZE, ccerr, now());
    // The close frame goes out as one datagram of n bytes, a single segment.
    if (n > 0) sock_->send(remote_, txbuf_.data(), static_cast<size_t>(n), static_cast<size_t>(n));
  }
  closedErr_ = std::move(why);
  boost::system::error_code ec;
  expiryEvent_.Notify();
  if (sock_->isOpen()) sock_->socket().cancel(ec);
  handshakeEvent_.Notify();
  if (app_ != nullptr) app_->connectionClosed(*closedErr_);
}

// Does nothing once the connection is closed; otherwise it closes with the given application code.
void QuicConn::Close(uint64_t appErrorCode, const std::string& why) {
  if (closedErr_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, appErrorCode, nullptr, 0);
  fail(Error::New(why), &ccerr);
}

// Gives each new stream back the credit held out of ngtcp2's initial stream window. Example: a 512
// KiB window leaves ngtcp2 with 128 KiB, and this raises the stream's limit by 384 KiB back to 512
// KiB.
void QuicConn::streamOpened(int64_t sid) {
  if (streamCreditAhead_ > 0) {
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), sid, streamCreditAhead_);
  }
}

// Many requests before the posted handler runs lead to one writePackets call.
void QuicConn::scheduleWrite() {
  if (writeScheduled_ || closedErr_) return;
  writeScheduled_ = true;
  asio::post(ex_, [me = shared_from_this()] {
    me->writeScheduled_ = false;
    me->writePackets();
    me->updateTimer();
  });
}

// On would_block the batch is copied to pending_, because txbuf_ is reused at once, and
// writePackets stops until waitWritable has sent it.
bool QuicConn::flush(const uint8_t* data, size_t len, size_t segSize) {
  if (len == 0) return true;
  auto ec = sock_->send(remote_, data, len, segSize);
  if (ec == asio::error::would_block) {
    pending_.assign(data, data + len);
    pendingSeg_ = segSize;
    sendBlocked_ = true;
    asio::co_spawn(ex_, waitWritable(), asio::detached);
    return false;
  }
  return true;
}

asio::awaitable<void> QuicConn::waitWritable() {
  auto me = shared_from_this();
  // Retries the saved batch each time the socket turns writable, then resumes normal writing.
  while (sendBlocked_ && !closedErr_ && sock_->isOpen()) {
    co_await sock_->socket().async_wait(asio::ip::udp::socket::wait_write, nothrow);
    if (closedErr_ || !sock_->isOpen()) co_return;
    auto sec = sock_->send(remote_, pending_.data(), pending_.size(), pendingSeg_);
    if (sec == asio::error::would_block) continue;
    pending_.clear();
    sendBlocked_ = false;
  }
  writePackets();
  updateTimer();
}

// inWrite_ stops writePackets from running inside itself through app_ callbacks; Reset clears it
// on every return.
void QuicConn::writePackets() {
  if (closedErr_ || sendBlocked_ || inWrite_) return;
  inWrite_ = true;
  struct Reset {
    bool& b;
    ~Reset() { b = false; }
  } reset{inWrite_};

  ngtcp2_conn* conn = conn_.get();
  const ngtcp2_tstamp ts = now();
  const size_t maxPkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  const size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn), maxPkt);
  // Example: 1200-byte packets with a send quantum of 24000 give 20 per batch; a quantum of 100000
  // is cut to 65000 bytes, 54 packets.
  const size_t maxPkts =
      std::clamp<size_t>(std::min(quantum, kMaxGSOBytes) / maxPkt, 1, kMaxGSOPackets);
  // Pacing applies only after the handshake; before it packets go out as fast as ngtcp2 yields
  // them.
  const bool paced = ngtcp2_conn_get_handshake_completed(conn) != 0;

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  uint8_t* const start = txbuf_.data();
  uint8_t* pos = start;
  size_t seg = 0, pkts = 0;

  for (;;) {
    int64_t sid = -1;
    int fin = 0;
    std::array<ngtcp2_vec, 16> vec;
    ngtcp2_ssize nvec = 0;
    // With no connection-level credit left, sid stays -1 and ngtcp2 writes only control frames.
    if (app_ != nullptr && ngtcp2_conn_get_max_data_left(conn) > 0) {
      nvec = app_->writevStream(&sid, &fin, vec.data(), vec.size());
      if (nvec < 0) {
        if (closedErr_) return;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(
            &ccerr, appErrCode_ ? appErrCode_ : NGHTTP3_H3_INTERNAL_ERROR, nullptr, 0);
        return fail(appErr_ ? *appErr_ : Error::New("http3: cannot write streams"), &ccerr);
      }
    }
    // MORE lets ngtcp2 answer WRITE_MORE while the packet still has room, so several streams can
    // share one packet.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, pos, maxPkt, &ndatalen, flags, sid,
                                  vec.data(), static_cast<size_t>(nvec), ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Blocked or shut streams are reported to app_, and the loop asks for the next stream
          // with data.
          app_->blockStream(sid);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          app_->shutdownStreamWrite(sid);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          // The stream data is taken into the still-open packet at pos; the offset is recorded
          // before the packet is filled further.
          if (app_->addWriteOffset(sid, static_cast<size_t>(ndatalen)) != 0) break;
          continue;
        default:
          break;
      }
      if (closedErr_) return;
      if (appErr_) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, appErrCode_, nullptr, 0);
        return fail(*appErr_, &ccerr);
      }
      return failFromLibError(static_cast<int>(nwrite));
    }
    // ndatalen is the stream bytes ngtcp2 took into this packet; -1 means none.
    if (ndatalen >= 0 && app_ != nullptr) {
      if (app_->addWriteOffset(sid, static_cast<size_t>(ndatalen)) != 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, appErrCode_, nullptr, 0);
        return fail(appErr_ ? *appErr_ : Error::New("http3: cannot write streams"), &ccerr);
      }
    }
    if (nwrite == 0) {
      // Congestion or pacing limited (a stream still has bytes: sid is set), or nothing left.
      flush(start, static_cast<size_t>(pos - start), seg);
      // Pacing spaces out what still waits. With nothing waiting, the pacing deadline would only
      // wake the loop a few microseconds after every send, for nothing: a tunnel open (a few
      // small packets) paid a timer wake-up per packet. ngtcp2 keeps counting the bytes sent
      // until the next update, so the next paced burst still waits for them.
      if (paced && sid >= 0) ngtcp2_conn_update_pkt_tx_time(conn, ts);
      return;
    }
    // A GSO batch needs every segment of size seg except the last, which may be shorter. A shorter
    // packet therefore closes the batch, and a larger one starts a new batch.
    const size_t n = static_cast<size_t>(nwrite);
    if (pkts == 0) {
      seg = n;
    } else if (n > seg) {
      // A larger packet cannot join this GSO batch: send the batch, restart with this one.
      if (!flush(start, static_cast<size_t>(pos - start), seg)) return;
      // The larger packet was written just after the old batch; moving it to the start keeps it as
      // the first segment of the new batch.
      std::memmove(start, pos, n);
      pos = start;
      pkts = 0;
      seg = n;
    }
    pos += n;
    ++pkts;
    if (n < seg || pkts >= maxPkts) {
      if (!flush(start, static_cast<size_t>(pos - start), seg)) return;
      pos = start;
      const bool quantumSpent = pkts >= maxPkts;
      pkts = 0;
      seg = 0;
      if (quantumSpent) {
        if (paced) ngtcp2_conn_update_pkt_tx_time(conn, ts);
        return;
      }
    }
  }
}

// ngtcp2 trampolines.

int QuicConn::onHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* c = self(ud);
  // The transport parameters have gone out; ngtcp2 reads this field again only to set up each
  // stream we open from now on.
  auto* local =
      const_cast<ngtcp2_transport_params*>(ngtcp2_conn_get_local_transport_params(c->conn_.get()));
  // Example: an initial 512 KiB window gives 384 KiB of credit ahead, which streamOpened adds back
  // per stream, and ngtcp2 keeps 128 KiB as the stream window it grows from.
  c->streamCreditAhead_ = local->initial_max_stream_data_bidi_local / 4 * 3;
  local->initial_max_stream_data_bidi_local -= c->streamCreditAhead_;
  // A wrong ALPN fails the handshake; onDatagram's CALLBACK_FAILURE case closes with this code and
  // error.
  if (auto r = c->tls_->checkALPN(); !r) {
    c->setAppError(NGHTTP3_H3_REQUEST_CANCELLED, r.error());
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Now against the negotiated idle time-out.
  ngtcp2_duration idle = ngtcp2_conn_get_local_transport_params(c->conn_.get())->max_idle_timeout;
  const auto* remote = ngtcp2_conn_get_remote_transport_params(c->conn_.get());
  // A remote value of zero means the endpoint set no idle time-out, so only the local one counts.
  if (remote != nullptr && remote->max_idle_timeout != 0) {
    idle = std::min(idle, remote->max_idle_timeout);
  }
  c->armKeepAlive(idle);
  return c->app_ != nullptr ? c->app_->handshakeCompleted() : 0;
}

int QuicConn::onHandshakeConfirmed(ngtcp2_conn*, void* ud) {
  // Wakes Handshake, which returns once it sees confirmed_.
  self(ud)->confirmed_ = true;
  self(ud)->handshakeEvent_.Notify();
  return 0;
}

int QuicConn::onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t,
                               const uint8_t* data, size_t len, void* ud, void*) {
  auto* c = self(ud);
  // Without an app_ the data is accepted and dropped; any nonzero result from app_ becomes a
  // callback failure for ngtcp2.
  if (c->app_ == nullptr) return 0;
  return c->app_->recvStreamData(sid, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) == 0
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicConn::onAckedStreamDataOffset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t len, void* ud,
                                      void*) {
  auto* c = self(ud);
  if (c->app_ == nullptr) return 0;
  return c->app_->ackedStreamData(sid, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicConn::onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* ud,
                            void*) {
  auto* c = self(ud);
  if (c->app_ == nullptr) return 0;
  // Without a code from the endpoint the stream counts as closed without error.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  return c->app_->streamClose(sid, code) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicConn::onStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  if (c->app_ == nullptr) return 0;
  return c->app_->streamReset(sid, code) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicConn::onStreamStopSending(ngtcp2_conn*, int64_t sid, uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  if (c->app_ == nullptr) return 0;
  return c->app_->streamStopSending(sid, code) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicConn::onExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* ud) {
  if (self(ud)->app_ != nullptr) self(ud)->app_->extendMaxLocalStreamsBidi();
  return 0;
}

int QuicConn::onExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  auto* c = self(ud);
  if (c->app_ == nullptr) return 0;
  return c->app_->extendMaxStreamData(sid) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

void QuicConn::onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int QuicConn::onGetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                   void*) {
  // A random connection ID and stateless reset token; a GnuTLS failure fails the callback rather
  // than handing out an ID that is not random.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

}  // namespace ravik::api
