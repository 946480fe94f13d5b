/*
 * Runs one server-side QUIC connection of the tunnel endpoint. ngtcp2 carries the transport over a
 * GnuTLS session that requires a client certificate, and nghttp3 runs HTTP/3 on top unless raw
 * streams were chosen at Init. Packets enter through OnPacket, and ngtcp2 and nghttp3 call back
 * into the Conn through the callback tables below, which hand request streams to Stream objects.
 * Output comes from Flush, posted at most once at a time by ScheduleFlush; Flush packs packets
 * into GSO batches and queues them while the socket is full. Drop ends the Conn: it aborts its
 * streams and removes it from the server, after which most entry points return early on gone_.
 */
#include "testbed/endpoint_conn.hpp"

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "testbed/endpoint_server.hpp"
#include "testbed/endpoint_stream.hpp"
#include "testbed/enrolled_keys.hpp"

namespace ravik::testbed::endpoint {

namespace {

using namespace std::chrono_literals;

// This is the size of the send buffer that Flush fills with one GSO batch at a time.
constexpr size_t kTxBuf = 64 * 1024;
// A GSO batch holds at most 40 packets of equal size.
constexpr size_t kMaxSegments = 40;
// 4 << 20 is 4 MiB of flow-control credit per stream; the 16 << 20 below is 16 MiB for the whole
// connection.
constexpr uint64_t kStreamWindow = 4 << 20;
constexpr uint64_t kConnWindow = 16 << 20;
// ngtcp2 durations are in nanoseconds, so 30 * NGTCP2_SECONDS is 30 s.
constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kHandshakeTimeout = 10 * NGTCP2_SECONDS;
// The handshake is limited to TLS 1.3, which QUIC requires, with AEAD ciphers only. The
// compatibility mode is off because QUIC carries no TLS records for it.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-"
    "GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM";

// The user data given to ngtcp2, to nghttp3 and to the crypto ref is the Conn itself in each case
// (see the constructor, Init and SetupHttp3).
Conn* Self(void* user_data) {
  return static_cast<Conn*>(user_data);
}

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  RAND_bytes(dest, static_cast<int>(len));
}

// ngtcp2's GnuTLS glue reaches the ngtcp2 connection through the session pointer that Init sets to
// &ref_.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  return Self(ref->user_data)->quic();
}

// The crypto callbacks come straight from ngtcp2's crypto library. The rest forward to Conn
// members, which return 0 or an ngtcp2 error code.
ngtcp2_callbacks QuicCallbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Rand;
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) { return Self(ud)->OnHandshakeCompleted(); };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                           size_t len, void* ud,
                           void*) { return Self(ud)->OnStreamData(flags, id, data, len); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud,
                                   void*) { return Self(ud)->OnAckedStreamData(id, len); };
  cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    return Self(ud)->OnStreamClose(flags, id, code);
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    return Self(ud)->OnStreamReset(id);
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    return Self(ud)->OnStreamStopSending(id);
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    return Self(ud)->OnExtendMaxStreamData(id);
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void* ud) {
    return Self(ud)->OnNewConnectionId(cid, token, cidlen);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return Self(ud)->OnRemoveConnectionId(cid);
  };
  return cb;
}

// The per-stream callbacks receive nghttp3's stream user data (sud). This is the Stream* set in
// OnBeginHeaders, or null for a stream that has no Stream.
nghttp3_callbacks Http3Callbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = [](nghttp3_conn*, int64_t id, uint64_t n, void* ud, void* sud) {
    return Self(ud)->OnH3Acked(id, n, sud);
  };
  cb.stream_close = [](nghttp3_conn*, int64_t id, uint64_t, void* ud, void* sud) {
    return Self(ud)->OnH3StreamClose(id, sud);
  };
  cb.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud,
                    void* sud) { return Self(ud)->OnData(id, data, len, sud); };
  // Bytes that nghttp3 finished consuming later are given back to the peer as flow-control credit.
  cb.deferred_consume = [](nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
    Self(ud)->OnConsumed(id, n);
    return 0;
  };
  cb.begin_headers = [](nghttp3_conn*, int64_t id, void* ud, void*) {
    return Self(ud)->OnBeginHeaders(id);
  };
  cb.recv_header = [](nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf*,
                      nghttp3_rcbuf* value, uint8_t, void* ud,
                      void* sud) { return Self(ud)->OnHeader(id, token, value, sud); };
  cb.end_headers = [](nghttp3_conn*, int64_t id, int, void* ud, void* sud) {
    return Self(ud)->OnEndHeaders(id, sud);
  };
  cb.end_stream = [](nghttp3_conn*, int64_t id, void* ud, void* sud) {
    return Self(ud)->OnEndStream(id, sud);
  };
  cb.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    return Self(ud)->OnH3StopSending(id, code);
  };
  cb.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    return Self(ud)->OnH3ResetStream(id, code);
  };
  return cb;
}

// This is the body source for responses. WOULDBLOCK, which is also returned for a stream without a
// Stream object, is reported to writer_ before it goes back to nghttp3.
nghttp3_ssize ReadData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                       void* ud, void* sud) {
  nghttp3_ssize n =
      sud ? static_cast<Stream*>(sud)->ReadData(vec, veccnt, pflags) : NGHTTP3_ERR_WOULDBLOCK;
  if (n == NGHTTP3_ERR_WOULDBLOCK) Self(ud)->writer_.readBlocked();
  return n;
}

// The two low bits of a QUIC stream ID give its initiator and direction; 0 means client-initiated
// and bidirectional, as in IDs 0, 4 and 8.
bool IsClientBidi(int64_t id) {
  return (id & 0x3) == 0;
}

// The result points into ep's own storage, so it is valid only while ep lives.
ngtcp2_addr Addr(const asio::ip::udp::endpoint& ep) {
  return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
          static_cast<ngtcp2_socklen>(ep.size())};
}

// At most the endpoint's capacity is copied, whatever addrlen says.
asio::ip::udp::endpoint Endpoint(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, std::min<size_t>(a.addrlen, ep.capacity()));
  ep.resize(std::min<size_t>(a.addrlen, ep.capacity()));
  return ep;
}

}  // namespace

// ref_ lets the TLS glue find this Conn again, and the timer runs on the server's io_context.
Conn::Conn(Impl& srv) : srv_(srv), timer_(srv.io), txbuf_(new uint8_t[kTxBuf]) {
  ref_.get_conn = GetConn;
  ref_.user_data = this;
}

// Aborts any streams still held when the Conn is destroyed without having gone through Drop.
Conn::~Conn() {
  for (auto& [id, s] : streams_) s->Abort();
  streams_.clear();
}

// Creates the ngtcp2 server connection for a client's first packet hd, then its GnuTLS session,
// and registers the new CID last. An early false return therefore leaves the Conn unregistered
// with the server.
bool Conn::Init(const ngtcp2_pkt_hd& hd, const udp::endpoint& remote) {
  remote_ = remote;
  // The raw-stream mode is fixed for the life of the connection here.
  raw_ = srv_.rawStreams;

  // Our own connection ID is kScidLen random bytes; the client addresses us with it after its
  // first packet.
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  RAND_bytes(scid.data, kScidLen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.handshake_timeout = kHandshakeTimeout;
  settings.no_pmtud = 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = kConnWindow;
  // The client may open opts.maxStreams bidirectional streams at first; OnStreamClose grants one
  // more for each client stream that closes.
  params.initial_max_streams_bidi = srv_.tb.opts.maxStreams;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = kIdleTimeout;
  params.original_dcid = hd.dcid;
  // The token comes from the server for this CID, so after Drop the server can still answer the
  // client's next packet with a stateless reset.
  params.stateless_reset_token_present = 1;
  if (srv_.GenerateResetToken(params.stateless_reset_token, scid.data, scid.datalen) != 0)
    return false;

  // The path pairs the server's local address with the address this first packet came from.
  ngtcp2_path path{Addr(srv_.LocalAddr()), Addr(remote_), nullptr};
  auto callbacks = QuicCallbacks();
  ngtcp2_conn* quic = nullptr;
  // hd.scid becomes our destination CID, and `this` is the user data every QUIC callback receives.
  if (ngtcp2_conn_server_new(&quic, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                             &params, nullptr, this) != 0) {
    return false;
  }
  // The connection is owned from here on, so the early returns below free it.
  conn_.reset(quic);

  gnutls_session_t tls = nullptr;
  // The session sends no session tickets, and no EndOfEarlyData message is expected.
  if (gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) !=
      0)
    return false;
  tls_.reset(tls);
  if (gnutls_priority_set_direct(tls, kPriority, nullptr) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) return false;
  gnutls_session_set_ptr(tls, &ref_);
  if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, srv_.cred.get()) != 0) return false;
  // A client certificate is required; the handshake fails without one.
  gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("h3")), 2};
  // Only "h3" is offered. GNUTLS_ALPN_MANDATORY fails the handshake for a client with no matching
  // protocol, and this holds in raw mode too.
  if (gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  ngtcp2_conn_set_tls_native_handle(quic, tls);

  // Registration comes last, once every step has succeeded; from then on the server routes packets
  // for this CID here.
  RegisterCid(scid.data, scid.datalen);
  return true;
}

void Conn::RegisterCid(const uint8_t* cid, size_t len) {
  srv_.Register(cid, len, shared_from_this());
}

// Accepts the peer only if its first certificate parses as DER X.509 and the server accepts the
// SubjectPublicKeyInfo of its key. The result is 0 to accept and -1 to fail the handshake.
int Conn::OnVerifyPeer(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return -1;
  const unsigned char* p = certs[0].data;
  internal::X509Ptr x(d2i_X509(nullptr, &p, certs[0].size));
  if (!x) return -1;
  EVP_PKEY* k = X509_get0_pubkey(x.get());
  if (k == nullptr) return -1;
  const internal::Bytes spki = SpkiOf(k);
  return !spki.empty() && srv_.Accepts(spki) ? 0 : -1;
}

// Counts a completed handshake. HTTP/3 is set up here unless raw mode is on or OnStreamData
// already created it.
int Conn::OnHandshakeCompleted() {
  handshakeDone_ = true;
  ++srv_.counters.connections;
  if (!raw_ && !h3_ && !SetupHttp3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// QPACK's dynamic table is disabled (capacity 0, no blocked streams), so header blocks never wait
// on the encoder stream. The three server unidirectional streams are opened and bound. If that
// fails, h3Error_ makes the close from OnPacket carry H3_INTERNAL_ERROR.
bool Conn::SetupHttp3() {
  auto callbacks = Http3Callbacks();
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = 64 * 1024;
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  nghttp3_conn* h3 = nullptr;
  if (nghttp3_conn_server_new(&h3, &callbacks, &settings, nullptr, this) != 0) return false;
  h3_.reset(h3);
  // nghttp3's own limit on client bidirectional streams matches the QUIC transport parameter.
  nghttp3_conn_set_max_client_streams_bidi(h3, srv_.tb.opts.maxStreams);
  int64_t ctrl, enc, dec;
  if (ngtcp2_conn_open_uni_stream(quic(), &ctrl, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3, ctrl) != 0 ||
      ngtcp2_conn_open_uni_stream(quic(), &enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(quic(), &dec, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3, enc, dec) != 0) {
    h3Error_ = NGHTTP3_H3_INTERNAL_ERROR;
    return false;
  }
  return true;
}

// ngtcp2 asks for an extra CID here. It gets cidlen random bytes and a reset token from the
// server, and is registered so that packets sent to it reach this Conn.
int Conn::OnNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  RAND_bytes(cid->data, static_cast<int>(cidlen));
  if (srv_.GenerateResetToken(token, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  RegisterCid(cid->data, cidlen);
  return 0;
}

// Only the retired CID is unregistered; the others stay routed here.
int Conn::OnRemoveConnectionId(const ngtcp2_cid* cid) {
  srv_.Unregister(cid->data, cid->datalen);
  return 0;
}

// ---- packets in and out ----

void Conn::OnPacket(const uint8_t* data, size_t len, const udp::endpoint& remote) {
  if (gone_) return;
  // self keeps the Conn alive through callbacks that may Drop it and release the server's
  // reference.
  auto self = shared_from_this();
  ngtcp2_path path{Addr(srv_.LocalAddr()), Addr(remote), nullptr};
  ngtcp2_pkt_info pi{};
  // ngtcp2 decrypts and handles the packet, calling the callbacks above. On success a flush is
  // posted rather than run inline, so several packets in one loop turn share one Flush.
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, data, len, Now());
  if (rv == 0) {
    ScheduleFlush();
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    // These cases end the connection without writing a CONNECTION_CLOSE.
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      Drop();
      return;
    // A TLS failure, including a refused client certificate, closes with the alert that ngtcp2
    // recorded. Before the handshake completed it counts as a rejected handshake.
    case NGTCP2_ERR_CRYPTO:
      if (!handshakeDone_) ++srv_.counters.rejectedHandshakes;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
      break;
    default:
      if (!handshakeDone_) ++srv_.counters.rejectedHandshakes;
      // An HTTP/3 error recorded by a callback closes with that application code; otherwise
      // ngtcp2's library error becomes a transport error.
      if (h3Error_) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, h3Error_, nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      }
  }
  CloseWith(ccerr);
}

void Conn::ScheduleFlush() {
  // Calls are merged: any number of calls before the post runs lead to one Flush. The flag is
  // cleared before Flush, so a call made during Flush posts again.
  if (flushScheduled_ || gone_) return;
  flushScheduled_ = true;
  asio::post(srv_.io, [self = shared_from_this()] {
    self->flushScheduled_ = false;
    self->Flush();
  });
}

void Conn::SendOrQueue(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t gso) {
  const udp::endpoint to = Endpoint(path.remote);
  // Sends at once only when nothing is queued, which keeps batches in order. Otherwise, or when
  // Send fails, the batch is copied into pending_.
  if (pending_.empty() && srv_.Send(to, data, len, gso)) return;
  pending_.push_back(TxBatch{std::vector<uint8_t>(data, data + len), gso, to});
}

// Sends queued batches in order. At the first one the socket refuses, it asks the server for a
// writable notice and returns false, leaving that batch and the rest queued.
bool Conn::DrainPending() {
  while (!pending_.empty()) {
    auto& b = pending_.front();
    if (!srv_.Send(b.to, b.data.data(), b.data.size(), b.gso)) {
      srv_.WaitWritable(shared_from_this());
      return false;
    }
    pending_.pop_front();
  }
  return true;
}

// Writes packets until ngtcp2 has nothing more or the send quantum is used up. Each turn picks
// stream data (a raw stream, or nghttp3's next frames), lets ngtcp2 pack it into a packet at
// txbuf_ + off, and groups packets of equal size into GSO batches.
void Conn::Flush() {
  if (gone_) return;
  auto self = shared_from_this();
  // Queued batches go first; while the socket is still blocked, nothing new is written.
  if (!DrainPending()) return;

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const size_t maxPkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get());
  // The number of packets per call is the send quantum divided by the packet size, and at least 1;
  // for example, 64000 / 1200 gives 53.
  const size_t maxPkts = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn_.get()) / maxPkt);
  const ngtcp2_tstamp ts = Now();
  size_t off = 0, gso = 0, segs = 0, total = 0;

  auto sendBatch = [&] {
    if (off) SendOrQueue(ps.path, txbuf_.get(), off, gso);
    off = 0;
    segs = 0;
  };

  for (;;) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize veccnt = 0;
    // Raw streams come first; in raw mode h3_ stays null, so nghttp3 is never asked.
    RawStream* rs = raw_ ? NextRawToSend(&sid) : nullptr;
    if (rs != nullptr) {
      // Raw download bodies are 'k' bytes taken from one shared 256 KiB buffer. Each turn offers
      // at most that much, and FIN goes with the last part.
      static const std::vector<uint8_t> payload(256 * 1024, 'k');
      const uint64_t n = std::min<uint64_t>(rs->left, payload.size());
      vec[0] = {const_cast<uint8_t*>(payload.data()), static_cast<size_t>(n)};
      veccnt = 1;
      fin = n == rs->left;
    } else if (h3_ && ngtcp2_conn_get_max_data_left(conn_.get())) {
      veccnt = writer_.writev(h3_.get(), &sid, &fin, vec, 16);
      if (veccnt < 0) {
        h3Error_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt));
        sendBatch();
        CloseApp(h3Error_);
        return;
      }
    }
    // The batch is sent first when a further full-size packet might not fit in txbuf_.
    if (off + maxPkt > kTxBuf) sendBatch();
    ngtcp2_ssize ndatalen = -1;
    // MORE asks ngtcp2 to keep the packet open for more stream data, reported as WRITE_MORE.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    auto nwrite = ngtcp2_conn_writev_stream(
        conn_.get(), &ps.path, &pi, txbuf_.get() + off, maxPkt, &ndatalen, flags, sid,
        reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(veccnt), ts);
    if (rs != nullptr) {
      // For a raw stream, the bytes ngtcp2 took are counted, and the stream stops sending once its
      // last byte went out with FIN. A stream that is flow-blocked or shut is marked blocked and
      // skipped until OnExtendMaxStreamData clears the mark.
      if (ndatalen > 0) rs->left -= static_cast<uint64_t>(ndatalen);
      if (ndatalen >= 0 && fin && rs->left == 0) rs->sending = false;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        rs->blocked = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      ndatalen = -1;  // nothing for nghttp3 below
    } else if (ndatalen >= 0) {
      writer_.written(sid, static_cast<size_t>(ndatalen));
    }
    if (nwrite < 0) {
      switch (nwrite) {
        // This stream's flow control is used up, so nghttp3 stops offering it until
        // OnExtendMaxStreamData unblocks it.
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(h3_.get(), sid);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          // The client sent STOP_SENDING (ngtcp2 answered with RESET_STREAM).
          nghttp3_conn_shutdown_stream_write(h3_.get(), sid);
          writer_.forget(sid);
          if (auto it = streams_.find(sid); it != streams_.end()) it->second->OnStopSending();
          continue;
        // The packet still has room: the bytes taken are recorded, and the loop adds further data
        // to the same packet.
        case NGTCP2_ERR_WRITE_MORE:
          if (nghttp3_conn_add_write_offset(h3_.get(), sid, static_cast<size_t>(ndatalen)) != 0)
            break;
          continue;
      }
      sendBatch();
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(nwrite),
                                                               nullptr, 0);
      CloseWith(ccerr);
      return;
    }
    // Bytes packed into a finished packet are reported to nghttp3 as written. The WRITE_MORE case
    // did this itself before continuing.
    if (ndatalen >= 0 && sid >= 0 &&
        nghttp3_conn_add_write_offset(h3_.get(), sid, static_cast<size_t>(ndatalen)) != 0) {
      sendBatch();
      CloseApp(NGHTTP3_H3_INTERNAL_ERROR);
      return;
    }
    // A result of 0 means nothing is left to send.
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    if (segs > 0 && n > gso) {
      // A bigger packet cannot join this GSO batch: send the batch, keep the packet.
      SendOrQueue(ps.path, txbuf_.get(), off, gso);
      // The packet was written right after the batch at off, so it moves to the front of txbuf_.
      std::memmove(txbuf_.get(), txbuf_.get() + off, n);
      off = 0;
      segs = 0;
    }
    // The first packet of a batch sets the segment size, and a shorter packet closes the batch.
    // For example, packets of 1200, 1200 and 900 bytes make one batch of 3300 bytes, sent after
    // the third.
    if (segs == 0) gso = n;
    off += n;
    ++segs;
    ++total;
    if (n < gso || segs >= kMaxSegments) sendBatch();
    if (total >= maxPkts) break;
  }
  sendBatch();
  // Tells ngtcp2 when the packets left, for its pacing.
  if (handshakeDone_) ngtcp2_conn_update_pkt_tx_time(conn_.get(), ts);
  // Batches still queued go out when the server reports the socket writable.
  if (!pending_.empty()) srv_.WaitWritable(self);
  UpdateTimer();
}

// Re-arms only when ngtcp2's next deadline has changed; UINT64_MAX means there is no deadline. The
// expiry is read as nanoseconds on steady_clock.
void Conn::UpdateTimer() {
  if (gone_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  if (expiry == armedExpiry_) return;
  armedExpiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  // The handler holds only a weak pointer, so a pending timer never keeps a dropped Conn alive. A
  // cancelled wait arrives with an error and does nothing.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnTimer();
  });
}

void Conn::OnTimer() {
  if (gone_) return;
  // Cleared so that UpdateTimer re-arms even if ngtcp2 reports the same deadline again.
  armedExpiry_ = UINT64_MAX;
  int rv = ngtcp2_conn_handle_expiry(conn_.get(), Now());
  if (rv != 0) {
    // Idle or handshake time-out: the peer is gone, nothing to say.
    if (!handshakeDone_) ++srv_.counters.rejectedHandshakes;
    Drop();
    return;
  }
  Flush();
}

// Writes one CONNECTION_CLOSE packet and sends it directly, bypassing pending_, unless the
// connection is already closing or draining. Drop follows in either case.
void Conn::CloseWith(const ngtcp2_connection_close_error& ccerr) {
  if (gone_) return;
  auto self = shared_from_this();
  if (!ngtcp2_conn_is_in_closing_period(conn_.get()) &&
      !ngtcp2_conn_is_in_draining_period(conn_.get())) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    auto n = ngtcp2_conn_write_connection_close(conn_.get(), &ps.path, &pi, buf, sizeof buf, &ccerr,
                                                Now());
    if (n > 0) srv_.Send(Endpoint(ps.path.remote), buf, static_cast<size_t>(n), 0);
  }
  Drop();
}

void Conn::CloseApp(uint64_t code) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  CloseWith(ccerr);
}

// Calling this again does nothing, because of gone_. self keeps the Conn alive to the end, since
// srv_.Remove may release the last other owning reference.
void Conn::Drop() {
  if (gone_) return;
  auto self = shared_from_this();
  gone_ = true;
  timer_.cancel();
  for (auto& [id, s] : streams_) s->Abort();
  streams_.clear();
  srv_.Remove(this);
}

void Conn::Goaway() {
  // This does nothing before HTTP/3 exists, which includes raw mode.
  if (gone_ || !h3_ || goawaySent_) return;
  // nghttp3 asserts if a second final GOAWAY would carry a higher ID, so send it once.
  goawaySent_ = true;
  if (nghttp3_conn_shutdown(h3_.get()) != 0) return;
  ScheduleFlush();
}

// ---- stream plumbing ----

int Conn::OnStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  // Raw mode bypasses nghttp3 entirely.
  if (raw_) {
    OnRawData(id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
  }
  // Stream data may arrive before handshake_completed has set up HTTP/3, so it is created on
  // demand.
  if (!h3_ && !SetupHttp3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto n = nghttp3_conn_read_stream(h3_.get(), id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  if (n < 0) {
    // The inferred HTTP/3 code becomes the application error of the close that OnPacket sends.
    h3Error_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(n));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Frame overhead is consumed here; DATA payload only once it reached the target.
  ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(conn_.get(), static_cast<uint64_t>(n));
  return 0;
}

// In raw mode all bytes are credited back at once. A stream whose first byte is 'D' collects the
// 'D' head and its 8-byte big-endian size. For example, 'D' followed by 00 00 00 00 00 10 00 00
// sets left to 1048576.
void Conn::OnRawData(int64_t id, const uint8_t* data, size_t len, bool fin) {
  ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, len);
  ngtcp2_conn_extend_max_offset(conn_.get(), len);
  auto& r = rawStreams_[id];
  // Head bytes are gathered across packets. Collection stops after the first byte unless that byte
  // is 'D'.
  while (len > 0 && r.headLen < sizeof r.head && (r.headLen == 0 || r.head[0] == 'D')) {
    r.head[r.headLen++] = *data++;
    --len;
  }
  // A complete 'D' head sets left to its size; a size of 0 sends nothing.
  if (r.headLen == sizeof r.head && r.head[0] == 'D' && !r.sending && r.left == 0) {
    for (size_t i = 1; i < sizeof r.head; ++i) r.left = (r.left << 8) | r.head[i];
    r.sending = r.left > 0;
  }
  // Any other stream is answered at FIN with one byte, which Flush sends as 'k' with FIN.
  if (fin && r.head[0] != 'D') {
    r.left = 1;
    r.sending = true;
  }
  ScheduleFlush();
}

// Returns the first raw stream, in rawStreams_'s order, that has bytes to send and is not blocked.
Conn::RawStream* Conn::NextRawToSend(int64_t* sid) {
  for (auto& [id, r] : rawStreams_) {
    if (r.sending && !r.blocked) {
      *sid = id;
      return &r;
    }
  }
  return nullptr;
}

// Credit for bytes handed on is given back at both stream and connection level, reopening the
// peer's send window.
void Conn::OnConsumed(int64_t id, size_t n) {
  ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, n);
  ngtcp2_conn_extend_max_offset(conn_.get(), n);
}

// ACKs are forwarded to nghttp3 so it can release acknowledged data; without h3_ there is nothing
// to forward.
int Conn::OnAckedStreamData(int64_t id, uint64_t len) {
  if (h3_ && nghttp3_conn_add_ack_offset(h3_.get(), id, len) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// A stream closes in three layers: the raw state and writer_, then nghttp3 (which may not know the
// stream), then the Stream object.
int Conn::OnStreamClose(uint32_t flags, int64_t id, uint64_t code) {
  rawStreams_.erase(id);
  writer_.forget(id);
  // A close without an application code is treated as H3_NO_ERROR.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (h3_.get()) {
    int rv = nghttp3_conn_close_stream(h3_.get(), id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      h3Error_ = nghttp3_err_infer_quic_app_error_code(rv);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  // Streams that were never seen as requests (reset early) still leave our table here.
  if (auto it = streams_.find(id); it != streams_.end()) {
    // The copy keeps the Stream alive through OnClosed after the table has dropped it.
    auto s = it->second;
    streams_.erase(it);
    s->OnClosed();
  }
  // Each closed client bidirectional stream lets the client open one more.
  if (IsClientBidi(id)) ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
  return 0;
}

// After the client resets a stream, nghttp3 stops reading it and the Stream is told.
int Conn::OnStreamReset(int64_t id) {
  if (h3_ && nghttp3_conn_shutdown_stream_read(h3_.get(), id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (auto it = streams_.find(id); it != streams_.end()) it->second->OnPeerReset();
  return 0;
}

int Conn::OnStreamStopSending(int64_t id) {
  // We stopped reading this stream ourselves: nghttp3 must drop what still arrives.
  if (h3_ && nghttp3_conn_shutdown_stream_read(h3_.get(), id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// New stream credit unblocks a raw stream and posts a flush, and nghttp3 gets the same news.
int Conn::OnExtendMaxStreamData(int64_t id) {
  if (auto it = rawStreams_.find(id); it != rawStreams_.end()) {
    it->second.blocked = false;
    ScheduleFlush();
  }
  if (h3_ && nghttp3_conn_unblock_stream(h3_.get(), id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// Only client bidirectional streams become Stream objects, one per ID. The raw pointer stored as
// nghttp3 user data stays valid while streams_ holds the shared_ptr.
int Conn::OnBeginHeaders(int64_t id) {
  if (!IsClientBidi(id) || streams_.count(id)) return 0;
  auto s = std::make_shared<Stream>(weak_from_this(), srv_, id);
  streams_[id] = s;
  nghttp3_conn_set_stream_user_data(h3_.get(), id, s.get());
  return 0;
}

int Conn::OnHeader(int64_t, int32_t token, nghttp3_rcbuf* value, void* sud) {
  // Headers on a stream without a Stream object are ignored.
  if (!sud) return 0;
  auto v = nghttp3_rcbuf_get_buf(value);
  static_cast<Stream*>(sud)->OnHeader(
      token, std::string_view(reinterpret_cast<const char*>(v.base), v.len));
  return 0;
}

int Conn::OnEndHeaders(int64_t, void* sud) {
  if (sud) static_cast<Stream*>(sud)->OnRequest();
  return 0;
}

// DATA on a stream without a Stream object is credited back at once, so flow control does not
// stall.
int Conn::OnData(int64_t id, const uint8_t* data, size_t len, void* sud) {
  if (!sud) {
    OnConsumed(id, len);
    return 0;
  }
  static_cast<Stream*>(sud)->OnData(data, len);
  return 0;
}

int Conn::OnEndStream(int64_t, void* sud) {
  if (sud) static_cast<Stream*>(sud)->OnFin();
  return 0;
}

int Conn::OnH3StreamClose(int64_t, void*) {
  return 0;
}

int Conn::OnH3Acked(int64_t, uint64_t n, void* sud) {
  if (sud) static_cast<Stream*>(sud)->OnAcked(n);
  return 0;
}

// nghttp3 wants the peer to stop sending on this stream, so ngtcp2 shuts its read side with that
// code.
int Conn::OnH3StopSending(int64_t id, uint64_t code) {
  ngtcp2_conn_shutdown_stream_read(conn_.get(), id, code);
  return 0;
}

// nghttp3 wants this stream's send side reset, so ngtcp2 shuts its write side with that code.
int Conn::OnH3ResetStream(int64_t id, uint64_t code) {
  ngtcp2_conn_shutdown_stream_write(conn_.get(), id, code);
  return 0;
}

// Gives back flow-control credit for DATA payload that was relayed (see OnStreamData). Connection
// credit is returned in every case, stream credit only while the stream is alive.
void Conn::ExtendCredit(int64_t streamId, size_t n, bool streamAlive) {
  if (gone_) return;
  if (streamAlive) ngtcp2_conn_extend_max_stream_offset(conn_.get(), streamId, n);
  ngtcp2_conn_extend_max_offset(conn_.get(), n);
  ScheduleFlush();
}

// Wakes a stream that ReadData reported as would-block, so the next Flush asks it for body data
// again.
void Conn::Resume(int64_t streamId) {
  if (gone_ || !h3_) return;
  nghttp3_conn_resume_stream(h3_.get(), streamId);
  ScheduleFlush();
}

// Shuts both directions of the stream with code; the resulting frames go out on the posted flush.
void Conn::ShutdownStream(int64_t streamId, uint64_t code) {
  if (gone_) return;
  ngtcp2_conn_shutdown_stream(conn_.get(), streamId, code);
  ScheduleFlush();
}

void Conn::StopReading(int64_t streamId, uint64_t code) {
  if (gone_) return;
  ngtcp2_conn_shutdown_stream_read(conn_.get(), streamId, code);
  ScheduleFlush();
}

// Answers with a :status header only. Below 200 it is an interim response and the final one must
// still follow. A final response without a body ends the stream, while with a body ReadData
// supplies the bytes. Returns false when nghttp3 refuses.
bool Conn::SubmitResponse(int64_t streamId, int status, bool body) {
  if (gone_ || !h3_) return false;
  std::string code = std::to_string(status);
  nghttp3_nv nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                reinterpret_cast<uint8_t*>(code.data()), 7, code.size(), NGHTTP3_NV_FLAG_NONE};
  nghttp3_data_reader dr{ReadData};
  int rv = status < 200
               ? nghttp3_conn_submit_info(h3_.get(), streamId, &nv, 1)
               : nghttp3_conn_submit_response(h3_.get(), streamId, &nv, 1, body ? &dr : nullptr);
  ScheduleFlush();
  return rv == 0;
}

}  // namespace ravik::testbed::endpoint
