/*
 * Runs the tunnel endpoint's UDP side. Init builds the server credentials from a newly made
 * endpoint certificate, loads any extra accepted keys, draws the stateless-reset secret, binds a
 * loopback UDP socket and arms the first read. Each readable event drains the socket into
 * Dispatch, which routes datagrams to their Conn by destination connection ID through byCid,
 * creates a Conn for a new Initial packet, and answers unknown versions with version negotiation
 * and unknown short-header IDs with a stateless reset. Conns call back into Send, WaitWritable,
 * Register, Unregister and Remove. Stop closes every connection and the socket, and after it reads
 * stop and Send does nothing.
 */
#include "testbed/endpoint_server.hpp"

#include <openssl/rand.h>

#include <ngtcp2/ngtcp2_crypto.h>

#include "testbed/endpoint_conn.hpp"
#include "testbed/enrolled_keys.hpp"
#include "testbed/pki.hpp"

namespace ravik::testbed {

using endpoint::Conn;
using internal::Bytes;

namespace {

// Cap on the size of conns; once reached, Dispatch drops new Initial packets without any reply.
constexpr size_t kMaxConns = 4096;
// The endpoint carries every client's traffic on one socket.
constexpr int kSocketBuffer = 8 << 20;

// GnuTLS verify callback shared by every session on cred: the session pointer holds the
// ngtcp2_crypto_conn_ref whose user_data is the owning Conn, so the decision comes from that
// Conn's OnVerifyPeer.
int VerifyClientCert(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<Conn*>(ref->user_data)->OnVerifyPeer(session);
}

}  // namespace

Result<void> TunnelEndpoint::Impl::Init() {
  if (!tb.endpointKey) return Error::New("endpoint: no endpoint key (PKI not initialised)");
  // The pair's first member is loaded as the DER certificate and its second as the DER private
  // key, both with GNUTLS_X509_FMT_DER below.
  auto cert = MakeEndpointCertificate(tb.endpointKey.get());
  if (!cert) return cert.error();
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != 0)
    return Error::New("endpoint: gnutls credentials");
  // cred owns the credentials right after allocation, so every later early return still frees
  // them.
  cred.reset(raw);
  gnutls_datum_t certDatum{cert->first.data(), static_cast<unsigned>(cert->first.size())};
  gnutls_datum_t keyDatum{cert->second.data(), static_cast<unsigned>(cert->second.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred.get(), &certDatum, &keyDatum,
                                                    GNUTLS_X509_FMT_DER, nullptr, 0);
      rv < 0) {
    return Errorf("endpoint: loading certificate: {}", gnutls_strerror(rv));
  }
  gnutls_certificate_set_verify_function(cred.get(), VerifyClientCert);
  // With no key file, Accepts relies on the keys the Testbed reports as enrolled.
  if (!tb.opts.enrolledKeysFile.empty()) {
    auto keys = LoadKeyFile(tb.opts.enrolledKeysFile);
    if (!keys) return keys.error();
    extraKeys = std::move(*keys);
  }
  // resetSecret is drawn once per Init, and every stateless reset token is derived from it, so the
  // same CID always gives the same token within one run.
  if (RAND_bytes(resetSecret.data(), static_cast<int>(resetSecret.size())) != 1) {
    return Error::New("endpoint: no random source");
  }

  boost::system::error_code ec;
  udp::endpoint bindTo(asio::ip::make_address_v4("127.0.0.1"), tb.opts.quicPort);
  udp::socket s(io);
  s.open(bindTo.protocol(), ec);
  if (!ec) s.bind(bindTo, ec);
  if (ec) return Errorf("endpoint: listen udp 127.0.0.1:{}: {}", tb.opts.quicPort, ec.message());
  sock = std::make_unique<api::UDPSocket>(std::move(s), kSocketBuffer);
  port = sock->local().port();
  // ArmRead captures shared_from_this, so Impl must already be owned by a shared_ptr when Init
  // runs.
  ArmRead();
  return {};
}

// A second call does nothing. The loop runs over a copy from Snapshot, so conns can change while
// connections close without invalidating the iteration.
void TunnelEndpoint::Impl::Stop() {
  if (stopped) return;
  stopped = true;
  for (auto& c : Snapshot()) c->CloseApp(NGHTTP3_H3_NO_ERROR);
  if (sock) sock->close();
}

// Waits for readability only; OnReadable does the receive and re-arms. The handler's shared_ptr
// keeps Impl alive until the wait ends, and an error such as cancellation from closing the socket
// ends the loop.
void TunnelEndpoint::Impl::ArmRead() {
  if (stopped) return;
  sock->socket().async_wait(asio::socket_base::wait_read,
                            [self = shared_from_this()](boost::system::error_code ec) {
                              if (ec || self->stopped) return;
                              self->OnReadable();
                            });
}

// Each datagram handed out by receive goes to Dispatch unless Stop has run meanwhile.
void TunnelEndpoint::Impl::OnReadable() {
  const api::UDPSocket::Receiver rx = [this](const uint8_t* data, size_t len,
                                             const udp::endpoint& from) {
    if (!stopped) Dispatch(data, len, from);
  };
  // A socket error (a queued ICMP error, say) ends this round; the next datagram still waits.
  sock->receive(rx);
  ArmRead();
}

void TunnelEndpoint::Impl::Dispatch(const uint8_t* data, size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  // Short headers carry no CID length, so kScidLen tells the decoder how many DCID bytes to take.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, endpoint::kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only for datagrams big enough to be a client's first flight, so we never amplify.
    if (len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) SendVersionNegotiation(vc, from);
    return;
  }
  // Any other decode error means a malformed datagram, which is dropped silently.
  if (rv != 0) return;
  // The key is the raw DCID bytes as a std::string, the same form Register stores.
  auto it = byCid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != byCid.end()) {
    // A local shared_ptr keeps the Conn alive even if handling this packet removes it from byCid.
    auto c = it->second;
    c->OnPacket(data, len, from);
    return;
  }
  // The high bit marks a long header. Only a long-header packet that ngtcp2_accept takes as an
  // Initial can open a new connection.
  if (data[0] & 0x80) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
    if (conns.size() >= kMaxConns) return;
    auto c = std::make_shared<Conn>(*this);
    // If Conn::Init fails, nothing is registered and the datagram is dropped.
    if (!c->Init(hd, from)) return;
    conns.insert(c);
    counters.activeConnections = conns.size();
    // Registered under the client's chosen DCID, so its repeated Initial packets reach this same
    // Conn.
    Register(hd.dcid.data, hd.dcid.datalen, c);
    c->OnPacket(data, len, from);
    return;
  }
  // A short-header packet for an unknown ID is answered with a stateless reset.
  SendStatelessReset(vc.dcid, vc.dcidlen, len, from);
}

// After Stop this returns true, so callers treat the bytes as sent and never wait. A gso of 0 uses
// len as the segment size, which gives one datagram. Only would_block yields false.
bool TunnelEndpoint::Impl::Send(const udp::endpoint& to, const uint8_t* data, size_t len,
                                size_t gso) {
  if (stopped) return true;
  return sock->send(to, data, len, gso ? gso : len) != asio::error::would_block;
}

// Every caller is queued, but at most one write wait is in flight (waitingWritable). When it
// fires, the list is moved out before flushing, so a Conn that blocks again inside Flush joins a
// new list and arms a new wait. weak_ptr entries skip connections already destroyed. After Stop,
// callers are queued but no wait is armed.
void TunnelEndpoint::Impl::WaitWritable(const std::shared_ptr<Conn>& c) {
  writeWaiters.push_back(c);
  if (waitingWritable || stopped) return;
  waitingWritable = true;
  sock->socket().async_wait(asio::socket_base::wait_write,
                            [self = shared_from_this()](boost::system::error_code ec) {
                              self->waitingWritable = false;
                              if (ec || self->stopped) return;
                              auto waiters = std::move(self->writeWaiters);
                              // A moved-from vector is valid but unspecified, so it is cleared
                              // before reuse.
                              self->writeWaiters.clear();
                              for (auto& w : waiters) {
                                if (auto c = w.lock()) c->Flush();
                              }
                            });
}

void TunnelEndpoint::Impl::SendVersionNegotiation(const ngtcp2_version_cid& vc,
                                                  const udp::endpoint& to) {
  uint8_t buf[256];
  uint8_t rnd = 0;
  // rnd fills the first byte's unused bits. RAND_bytes' result is not checked, so rnd stays 0 if
  // it fails.
  RAND_bytes(&rnd, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, rnd, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, versions, 1);
  // Only QUIC version 1 is offered. If writing fails (n <= 0), nothing is sent.
  if (n > 0) Send(to, buf, static_cast<size_t>(n), 0);
}

void TunnelEndpoint::Impl::SendStatelessReset(const uint8_t* dcid, size_t dcidLen, size_t pktLen,
                                              const udp::endpoint& to) {
  // Smaller than the trigger, so two endpoints can never keep resetting each other.
  constexpr size_t kMin = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  // Only DCIDs of kScidLen bytes can be IDs this server issued, so no other length gets a reset.
  if (pktLen <= kMin || dcidLen != endpoint::kScidLen) return;
  // The reply stays one byte shorter than the trigger and at most 64 bytes. For example, a 40-byte
  // packet gives len 39, of which 39 - 1 - 16 = 22 bytes are random after the 16-byte token; a
  // 1200-byte packet gives 64.
  size_t len = std::min<size_t>(pktLen - 1, 64);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (GenerateResetToken(token, dcid, dcidLen) != 0) return;
  uint8_t rand[64];
  RAND_bytes(rand, sizeof rand);
  uint8_t buf[64];
  auto n = ngtcp2_pkt_write_stateless_reset(buf, len, token, rand,
                                            len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n > 0) Send(to, buf, static_cast<size_t>(n), 0);
}

int TunnelEndpoint::Impl::GenerateResetToken(uint8_t* token, const uint8_t* cid,
                                             size_t cidLen) const {
  ngtcp2_cid c;
  // The token depends only on resetSecret and the CID bytes.
  ngtcp2_cid_init(&c, cid, cidLen);
  return ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret.data(), resetSecret.size(),
                                                      &c);
}

void TunnelEndpoint::Impl::Register(const uint8_t* cid, size_t len,
                                    const std::shared_ptr<Conn>& c) {
  // Registering an ID that is already present replaces its Conn.
  byCid[std::string(reinterpret_cast<const char*>(cid), len)] = c;
}

void TunnelEndpoint::Impl::Unregister(const uint8_t* cid, size_t len) {
  byCid.erase(std::string(reinterpret_cast<const char*>(cid), len));
}

// Erases every byCid entry pointing at c, since one Conn can sit under several IDs, then its
// single entry in conns. Both steps are linear scans.
void TunnelEndpoint::Impl::Remove(Conn* c) {
  for (auto it = byCid.begin(); it != byCid.end();) {
    it = it->second.get() == c ? byCid.erase(it) : std::next(it);
  }
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->get() == c) {
      conns.erase(it);
      break;
    }
  }
  counters.activeConnections = conns.size();
}

std::vector<std::shared_ptr<Conn>> TunnelEndpoint::Impl::Snapshot() const {
  return {conns.begin(), conns.end()};
}

bool TunnelEndpoint::Impl::Accepts(const Bytes& spki) const {
  // A key is accepted if it is in the loaded key file or the Testbed reports it as enrolled.
  return extraKeys.count(spki) || tb.IsEnrolled(spki);
}

// statusFor is read under statusMu, so it may be filled from other threads. A return of 0 means no
// rule, and OnRequest treats 0 as no override.
int TunnelEndpoint::Impl::StatusFor(const std::string& target) {
  std::lock_guard lock(statusMu);
  auto it = statusFor.find(target);
  return it == statusFor.end() ? 0 : it->second;
}

}  // namespace ravik::testbed
