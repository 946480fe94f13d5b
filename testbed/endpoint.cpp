// The tunnel endpoint's UDP side: socket, packet dispatch by connection ID, version negotiation,
// stateless resets, the server certificate, the accepted device keys and the test controls.
#include <netinet/udp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>

#include <ngtcp2/ngtcp2_crypto.h>
#include <nlohmann/json.hpp>

#include "internal/logger.hpp"
#include "testbed/components.hpp"
#include "testbed/endpoint_impl.hpp"

namespace ravik::testbed {

using endpoint::Conn;
using internal::Bytes;

namespace {

constexpr size_t kMaxConns = 4096;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

template <class F>
Bytes ToDer(F&& encode) {
  int n = encode(nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  encode(&p);
  return out;
}

// A self-signed certificate for the endpoint key. Serial 1: GnuTLS refuses to load serial 0.
Result<std::pair<Bytes, Bytes>> MakeEndpointCert(EVP_PKEY* key) {
  std::unique_ptr<X509, X509Deleter> x(X509_new());
  if (!x) return Errorf("endpoint: certificate: {}", internal::OpenSSLError());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ravik testbed endpoint"), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (X509_set_pubkey(x.get(), key) != 1)
    return Errorf("endpoint: certificate: {}", internal::OpenSSLError());
  const EVP_MD* md = EVP_PKEY_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), key, md) <= 0)
    return Errorf("endpoint: signing certificate: {}", internal::OpenSSLError());
  Bytes cert = ToDer([&](uint8_t** p) { return i2d_X509(x.get(), p); });
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return Errorf("endpoint: key: {}", internal::OpenSSLError());
  Bytes pkcs8 = ToDer([&](uint8_t** p) { return i2d_PKCS8_PRIV_KEY_INFO(p8, p); });
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (cert.empty() || pkcs8.empty())
    return Errorf("endpoint: encoding certificate: {}", internal::OpenSSLError());
  return std::make_pair(std::move(cert), std::move(pkcs8));
}

Bytes SpkiOf(EVP_PKEY* k) {
  return ToDer([&](uint8_t** p) { return i2d_PUBKEY(k, p); });
}

// Device keys from a file: PEM public keys or certificates, and lines of Base64 DER SPKI.
Result<std::set<Bytes>> LoadKeyFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("endpoint: cannot read {}", path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::set<Bytes> keys;
  std::string plain;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = text.find("-----BEGIN ", pos);
    plain += text.substr(pos, begin == std::string::npos ? std::string::npos : begin - pos);
    if (begin == std::string::npos) break;
    size_t endMark = text.find("-----END ", begin);
    size_t end = endMark == std::string::npos ? std::string::npos : text.find('\n', endMark);
    std::string block =
        text.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
    pos = end == std::string::npos ? text.size() : end + 1;
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    EVP_PKEY* k = nullptr;
    if (block.find("CERTIFICATE") != std::string::npos) {
      std::unique_ptr<X509, X509Deleter> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (x) k = X509_get_pubkey(x.get());
    } else {
      k = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    }
    if (!k) return Errorf("endpoint: {}: unreadable PEM entry", path.string());
    keys.insert(SpkiOf(k));
    EVP_PKEY_free(k);
  }
  std::istringstream lines(plain);
  std::string line;
  while (std::getline(lines, line)) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    auto der = internal::Base64Decode(line);
    if (!der)
      return Errorf("endpoint: {}: bad Base64 key: {}", path.string(), der.error().message());
    const uint8_t* p = der->data();
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    if (!k) return Errorf("endpoint: {}: not a public key", path.string());
    keys.insert(SpkiOf(k));
    EVP_PKEY_free(k);
  }
  return keys;
}

int VerifyClientCert(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<Conn*>(ref->user_data)->OnVerifyPeer(session);
}

}  // namespace

// Keeps started endpoints alive for as long as their io_context, and stops them before the
// io_context's own services go away.
class endpoint::Keeper : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Keeper(asio::execution_context& ctx) : service(ctx) {}
  void Add(std::shared_ptr<TunnelEndpoint> ep) { eps_.push_back(std::move(ep)); }

 private:
  void shutdown() override {
    for (auto& ep : eps_) ep->impl_->Stop();
    eps_.clear();
  }
  std::vector<std::shared_ptr<TunnelEndpoint>> eps_;
};

// ---- Impl ----

TunnelEndpoint::Impl::~Impl() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

Result<void> TunnelEndpoint::Impl::Init() {
  if (!tb.endpointKey) return Error::New("endpoint: no endpoint key (PKI not initialised)");
  auto cert = MakeEndpointCert(tb.endpointKey.get());
  if (!cert) return cert.error();
  if (gnutls_certificate_allocate_credentials(&cred) != 0)
    return Error::New("endpoint: gnutls credentials");
  gnutls_datum_t certDatum{cert->first.data(), static_cast<unsigned>(cert->first.size())};
  gnutls_datum_t keyDatum{cert->second.data(), static_cast<unsigned>(cert->second.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred, &certDatum, &keyDatum,
                                                    GNUTLS_X509_FMT_DER, nullptr, 0);
      rv < 0) {
    return Errorf("endpoint: loading certificate: {}", gnutls_strerror(rv));
  }
  gnutls_certificate_set_verify_function(cred, VerifyClientCert);
  if (!tb.opts.enrolledKeysFile.empty()) {
    auto keys = LoadKeyFile(tb.opts.enrolledKeysFile);
    if (!keys) return keys.error();
    extraKeys = std::move(*keys);
  }
  if (RAND_bytes(resetSecret.data(), static_cast<int>(resetSecret.size())) != 1) {
    return Error::New("endpoint: no random source");
  }

  boost::system::error_code ec;
  asio::ip::udp::endpoint bindTo(asio::ip::make_address_v4("127.0.0.1"), tb.opts.quicPort);
  sock.open(bindTo.protocol(), ec);
  if (!ec) sock.bind(bindTo, ec);
  if (ec) return Errorf("endpoint: listen udp 127.0.0.1:{}: {}", tb.opts.quicPort, ec.message());
  sock.native_non_blocking(true, ec);
  int fd = sock.native_handle();
  int one = 1, bufsize = 8 << 20;
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  auto local = sock.local_endpoint(ec);
  port = local.port();
  std::memcpy(&localAddr, local.data(), local.size());
  localAddrLen = static_cast<socklen_t>(local.size());
  ArmRead();
  return {};
}

void TunnelEndpoint::Impl::Stop() {
  if (stopped) return;
  stopped = true;
  for (auto& c : Snapshot()) c->CloseApp(NGHTTP3_H3_NO_ERROR);
  boost::system::error_code ec;
  sock.close(ec);
}

void TunnelEndpoint::Impl::ArmRead() {
  if (stopped) return;
  sock.async_wait(asio::socket_base::wait_read,
                  [self = shared_from_this()](boost::system::error_code ec) {
                    if (ec || self->stopped) return;
                    self->OnReadable();
                  });
}

void TunnelEndpoint::Impl::OnReadable() {
  int fd = sock.native_handle();
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage from{};
    iovec iov{rxbuf.data(), rxbuf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      continue;  // a queued ICMP error; the next datagram is still there
    }
    size_t seg = static_cast<size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int gso = 0;
        std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
        if (gso > 0) seg = static_cast<size_t>(gso);
      }
    }
    for (size_t off = 0; off < static_cast<size_t>(n) && !stopped; off += seg) {
      size_t len = std::min(seg, static_cast<size_t>(n) - off);
      Dispatch(rxbuf.data() + off, len, reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
    }
    if (stopped) return;
  }
  ArmRead();
}

void TunnelEndpoint::Impl::Dispatch(const uint8_t* data, size_t len, const sockaddr* from,
                                    socklen_t fromLen) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, endpoint::kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only for datagrams big enough to be a client's first flight, so we never amplify.
    if (len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) SendVersionNegotiation(vc, from, fromLen);
    return;
  }
  if (rv != 0) return;
  auto it = byCid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != byCid.end()) {
    auto c = it->second;
    c->OnPacket(data, len, from, fromLen);
    return;
  }
  if (data[0] & 0x80) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
    if (conns.size() >= kMaxConns) return;
    auto c = std::make_shared<Conn>(*this);
    if (!c->Init(hd, from, fromLen)) return;
    conns.insert(c);
    counters.activeConnections = conns.size();
    Register(hd.dcid.data, hd.dcid.datalen, c);
    c->OnPacket(data, len, from, fromLen);
    return;
  }
  SendStatelessReset(vc.dcid, vc.dcidlen, len, from, fromLen);
}

TunnelEndpoint::Impl::SendResult TunnelEndpoint::Impl::Send(const sockaddr* to, socklen_t toLen,
                                                            const uint8_t* data, size_t len,
                                                            size_t gso) {
  if (stopped) return SendResult::Failed;
  int fd = sock.native_handle();
  if (gso && len > gso && !gsoWorks) {
    for (size_t off = 0; off < len; off += gso) {
      auto r = Send(to, toLen, data + off, std::min(gso, len - off), 0);
      if (r != SendResult::Sent) return r;  // a partial batch is as good as a lost tail
    }
    return SendResult::Sent;
  }
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = toLen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  if (gso && len > gso) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(gso);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  }
  for (;;) {
    if (sendmsg(fd, &msg, 0) >= 0) return SendResult::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::Blocked;
    if ((errno == EIO || errno == EINVAL) && msg.msg_control) {
      gsoWorks = false;
      return Send(to, toLen, data, len, gso);
    }
    return SendResult::Failed;
  }
}

void TunnelEndpoint::Impl::WaitWritable(const std::shared_ptr<Conn>& c) {
  writeWaiters.push_back(c);
  if (waitingWritable || stopped) return;
  waitingWritable = true;
  sock.async_wait(asio::socket_base::wait_write,
                  [self = shared_from_this()](boost::system::error_code ec) {
                    self->waitingWritable = false;
                    if (ec || self->stopped) return;
                    auto waiters = std::move(self->writeWaiters);
                    self->writeWaiters.clear();
                    for (auto& w : waiters) {
                      if (auto c = w.lock()) c->Flush();
                    }
                  });
}

void TunnelEndpoint::Impl::SendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr* to,
                                                  socklen_t toLen) {
  uint8_t buf[256];
  uint8_t rnd = 0;
  RAND_bytes(&rnd, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, rnd, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, versions, 1);
  if (n > 0) Send(to, toLen, buf, static_cast<size_t>(n), 0);
}

void TunnelEndpoint::Impl::SendStatelessReset(const uint8_t* dcid, size_t dcidLen, size_t pktLen,
                                              const sockaddr* to, socklen_t toLen) {
  // Smaller than the trigger, so two endpoints can never keep resetting each other.
  constexpr size_t kMin = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (pktLen <= kMin || dcidLen != endpoint::kScidLen) return;
  size_t len = std::min<size_t>(pktLen - 1, 64);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (GenerateResetToken(token, dcid, dcidLen) != 0) return;
  uint8_t rand[64];
  RAND_bytes(rand, sizeof rand);
  uint8_t buf[64];
  auto n = ngtcp2_pkt_write_stateless_reset(buf, len, token, rand,
                                            len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n > 0) Send(to, toLen, buf, static_cast<size_t>(n), 0);
}

int TunnelEndpoint::Impl::GenerateResetToken(uint8_t* token, const uint8_t* cid,
                                             size_t cidLen) const {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, cid, cidLen);
  return ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret.data(), resetSecret.size(),
                                                      &c);
}

void TunnelEndpoint::Impl::Register(const uint8_t* cid, size_t len,
                                    const std::shared_ptr<Conn>& c) {
  byCid[std::string(reinterpret_cast<const char*>(cid), len)] = c;
}

void TunnelEndpoint::Impl::Unregister(const uint8_t* cid, size_t len) {
  byCid.erase(std::string(reinterpret_cast<const char*>(cid), len));
}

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
  return extraKeys.count(spki) || tb.IsEnrolled(spki);
}

int TunnelEndpoint::Impl::StatusFor(const std::string& target) {
  std::lock_guard lock(statusMu);
  auto it = statusFor.find(target);
  return it == statusFor.end() ? 0 : it->second;
}

// ---- TunnelEndpoint ----

namespace {

// Runs fn on the endpoint's loop and waits for it, unless we are on that loop already or nobody
// runs the loop any more.
template <class F>
void RunOnLoop(asio::io_context& io, F fn) {
  if (io.get_executor().running_in_this_thread() || io.stopped()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(io, [fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  });
  fut.wait_for(std::chrono::seconds(5));
}

}  // namespace

TunnelEndpoint::TunnelEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunnelEndpoint::~TunnelEndpoint() {
  Stop();
}

Result<std::shared_ptr<TunnelEndpoint>> TunnelEndpoint::Start(asio::io_context& io, Testbed& tb) {
  auto impl = std::make_shared<Impl>(io, tb);
  if (auto r = impl->Init(); !r) return r.error();
  tb.quicPort = impl->port;
  return std::shared_ptr<TunnelEndpoint>(new TunnelEndpoint(std::move(impl)));
}

uint16_t TunnelEndpoint::port() const {
  return impl_->port;
}

void TunnelEndpoint::SetStatusFor(std::string target, int status) {
  std::lock_guard lock(impl_->statusMu);
  if (status == 0) {
    impl_->statusFor.erase(target);
  } else {
    impl_->statusFor[std::move(target)] = status;
  }
}

void TunnelEndpoint::SendGoaway() {
  RunOnLoop(impl_->io, [impl = impl_] {
    for (auto& c : impl->Snapshot()) c->Goaway();
  });
}

void TunnelEndpoint::CloseAll() {
  RunOnLoop(impl_->io, [impl = impl_] {
    for (auto& c : impl->Snapshot()) c->CloseApp(NGHTTP3_H3_NO_ERROR);
  });
}

void TunnelEndpoint::StatelessResetAll() {
  RunOnLoop(impl_->io, [impl = impl_] {
    for (auto& c : impl->Snapshot()) c->Drop();
  });
}

TunnelEndpoint::Stats TunnelEndpoint::stats() const {
  const auto& k = impl_->counters;
  return Stats{k.connections.load(), k.activeConnections.load(), k.rejectedHandshakes.load(),
               k.streams.load(),     k.activeStreams.load(),     k.bytesUp.load(),
               k.bytesDown.load()};
}

void TunnelEndpoint::Stop() {
  if (!impl_) return;
  RunOnLoop(impl_->io, [impl = impl_] { impl->Stop(); });
}

Result<void> StartTunnelEndpoint(asio::io_context& io, Testbed& tb) {
  auto ep = TunnelEndpoint::Start(io, tb);
  if (!ep) return ep.error();
  std::weak_ptr<TunnelEndpoint> weak = *ep;
  asio::use_service<endpoint::Keeper>(io).Add(*ep);
  tb.admin["endpoint-status"] = [weak](const std::string& body) -> std::string {
    auto ep = weak.lock();
    if (!ep) return "endpoint stopped";
    std::istringstream in(body);
    std::string target;
    int status = -1;
    if (!(in >> target >> status) || status < 0 || status > 999) return "usage: HOST:PORT STATUS";
    ep->SetStatusFor(target, status);
    return "ok";
  };
  auto control = [weak](void (TunnelEndpoint::*fn)()) {
    return [weak, fn](const std::string&) -> std::string {
      auto ep = weak.lock();
      if (!ep) return "endpoint stopped";
      ((*ep).*fn)();
      return "ok";
    };
  };
  tb.admin["endpoint-goaway"] = control(&TunnelEndpoint::SendGoaway);
  tb.admin["endpoint-close"] = control(&TunnelEndpoint::CloseAll);
  tb.admin["endpoint-reset"] = control(&TunnelEndpoint::StatelessResetAll);
  tb.admin["endpoint-stats"] = [weak](const std::string&) -> std::string {
    auto ep = weak.lock();
    if (!ep) return "{}";
    auto s = ep->stats();
    return nlohmann::json{{"connections", s.connections},
                          {"active_connections", s.activeConnections},
                          {"rejected_handshakes", s.rejectedHandshakes},
                          {"streams", s.streams},
                          {"active_streams", s.activeStreams},
                          {"bytes_up", s.bytesUp},
                          {"bytes_down", s.bytesDown}}
        .dump();
  };
  return {};
}

}  // namespace ravik::testbed
