// Inside of the tunnel endpoint: the UDP server (TunnelEndpoint::Impl), one QUIC + HTTP/3
// connection per client (endpoint::Conn) and one CONNECT relay per request stream
// (endpoint::Stream). Everything runs on the endpoint's io_context.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/h3/stream_writer.hpp"
#include "testbed/endpoint.hpp"

namespace ravik::testbed {

namespace endpoint {

class Conn;
class Stream;

inline ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Length of the connection IDs this server issues; short-header packets are routed by it.
inline constexpr size_t kScidLen = 18;

// Byte queue of fixed-size chunks. Appending never moves bytes already held, so pointers handed
// to nghttp3 (down) or to an in-flight TCP write (up) stay valid until consumed.
class ChunkQueue {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Free space at the back, at least minFree bytes (a new chunk when the last one is nearly full).
  std::span<uint8_t> Tail(size_t minFree = 4096);
  void Commit(size_t n);
  void Append(const uint8_t* p, size_t n);
  void Consume(size_t n);
  // Up to `max` spans of held bytes starting `skip` bytes after the front.
  template <class F>
  size_t Gather(size_t skip, size_t max, F&& f) const {
    size_t count = 0;
    size_t off = front_;
    for (const auto& c : chunks_) {
      if (count == max) break;
      size_t avail = c.len - off;
      if (skip >= avail) {
        skip -= avail;
      } else {
        f(c.buf.get() + off + skip, avail - skip);
        skip = 0;
        ++count;
      }
      off = 0;
    }
    return count;
  }

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> buf;
    size_t len = 0;
  };
  std::deque<Chunk> chunks_;
  size_t front_ = 0;
  size_t size_ = 0;
};

struct Counters {
  std::atomic<uint64_t> connections{0}, activeConnections{0}, rejectedHandshakes{0}, streams{0},
      activeStreams{0}, bytesUp{0}, bytesDown{0};
};

}  // namespace endpoint

struct TunnelEndpoint::Impl : std::enable_shared_from_this<TunnelEndpoint::Impl> {
  Impl(asio::io_context& io, Testbed& tb) : io(io), tb(tb), sock(io) {}
  ~Impl();

  Result<void> Init();
  void Stop();

  // UDP
  void ArmRead();
  void OnReadable();
  void Dispatch(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromLen);
  enum class SendResult { Sent, Blocked, Failed };
  SendResult Send(const sockaddr* to, socklen_t toLen, const uint8_t* data, size_t len, size_t gso);
  void WaitWritable(const std::shared_ptr<endpoint::Conn>& c);
  void SendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr* to, socklen_t toLen);
  void SendStatelessReset(const uint8_t* dcid, size_t dcidLen, size_t pktLen, const sockaddr* to,
                          socklen_t toLen);

  // Connection table
  void Register(const uint8_t* cid, size_t len, const std::shared_ptr<endpoint::Conn>& c);
  void Unregister(const uint8_t* cid, size_t len);
  void Remove(endpoint::Conn* c);
  std::vector<std::shared_ptr<endpoint::Conn>> Snapshot() const;
  int GenerateResetToken(uint8_t* token, const uint8_t* cid, size_t cidLen) const;

  // Policy
  bool Accepts(const internal::Bytes& spki) const;
  int StatusFor(const std::string& target);

  asio::io_context& io;
  Testbed& tb;
  asio::ip::udp::socket sock;
  sockaddr_storage localAddr{};
  socklen_t localAddrLen = 0;
  uint16_t port = 0;
  bool stopped = false;
  bool gsoWorks = true;

  gnutls_certificate_credentials_t cred = nullptr;
  std::array<uint8_t, 32> resetSecret{};
  std::set<internal::Bytes> extraKeys;

  std::mutex statusMu;
  std::map<std::string, int> statusFor;

  endpoint::Counters counters;

  std::unordered_map<std::string, std::shared_ptr<endpoint::Conn>> byCid;
  std::set<std::shared_ptr<endpoint::Conn>> conns;
  std::vector<std::weak_ptr<endpoint::Conn>> writeWaiters;
  bool waitingWritable = false;

  std::vector<uint8_t> rxbuf = std::vector<uint8_t>(64 * 1024 + 512);
};

namespace endpoint {

// One QUIC connection with its HTTP/3 server session.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Impl = TunnelEndpoint::Impl;
  explicit Conn(Impl& srv);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Creates the QUIC state for a client's first Initial packet.
  bool Init(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t remoteLen);
  void OnPacket(const uint8_t* data, size_t len, const sockaddr* remote, socklen_t remoteLen);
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
  asio::io_context& io() { return srv_.io; }
  Impl& server() { return srv_; }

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

  ngtcp2_conn* quic() { return conn_; }
  ngtcp2_crypto_conn_ref ref_{};
  api::h3StreamWriter writer_;

 private:
  bool SetupHttp3();
  void CloseWith(const ngtcp2_connection_close_error& ccerr);
  void SendOrQueue(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t gso);
  bool DrainPending();
  void UpdateTimer();
  void OnTimer();
  void RegisterCid(const uint8_t* cid, size_t len);

  Impl& srv_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  asio::steady_timer timer_;
  ngtcp2_tstamp armedExpiry_ = UINT64_MAX;
  sockaddr_storage remote_{};
  socklen_t remoteLen_ = 0;
  bool handshakeDone_ = false;
  bool goawaySent_ = false;
  bool gone_ = false;
  bool flushScheduled_ = false;
  uint64_t h3Error_ = 0;
  std::vector<std::string> cids_;  // keys registered in the server's table
  std::map<int64_t, std::shared_ptr<Stream>> streams_;
  struct TxBatch {
    std::vector<uint8_t> data;
    size_t gso;
    sockaddr_storage to;
    socklen_t toLen;
  };
  std::deque<TxBatch> pending_;
  std::unique_ptr<uint8_t[]> txbuf_;
};

// One CONNECT request stream relayed to a TCP connection.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::weak_ptr<Conn> conn, TunnelEndpoint::Impl& srv, int64_t id);
  ~Stream();

  void OnHeader(int32_t token, std::string_view value);
  void OnRequest();
  void OnData(const uint8_t* data, size_t len);
  void OnFin();
  void OnAcked(uint64_t n);
  nghttp3_ssize ReadData(nghttp3_vec* vec, size_t veccnt, uint32_t* pflags);
  void OnStopSending();
  void OnPeerReset();
  // The QUIC stream is gone; finish the TCP side on its own.
  void OnClosed();
  // The connection is gone: drop the TCP connection at once.
  void Abort();

 private:
  void Respond(int status);
  void Dial(std::string host, std::string port);
  void Connect(std::vector<asio::ip::tcp::endpoint> eps);
  void StartRead();
  void StartWrite();
  void MaybeShutdownSend();
  void MaybeFinish();
  void CloseTcp();
  void Fail(uint64_t code);

  std::weak_ptr<Conn> conn_;
  std::shared_ptr<TunnelEndpoint::Impl> srvHold_;  // a lingering relay may outlive its server
  TunnelEndpoint::Impl& srv_;
  int64_t id_;
  std::string method_, authority_;
  size_t headerBytes_ = 0;
  enum class Phase { Headers, Dialing, Relaying, Rejected } phase_ = Phase::Headers;
  asio::ip::tcp::socket tcp_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer dialTimer_;
  asio::steady_timer lingerTimer_;
  bool quicClosed_ = false;
  bool counted_ = true;
  // client -> target
  ChunkQueue up_;
  std::array<asio::const_buffer, 16> wbufs_;  // the in-flight write's buffer list
  bool upFin_ = false;
  bool writing_ = false;
  bool sendShut_ = false;
  bool upAborted_ = false;
  // target -> client
  ChunkQueue down_;
  size_t handed_ = 0;  // bytes given to nghttp3, not yet acknowledged
  bool reading_ = false;
  bool downEof_ = false;
  bool downStopped_ = false;
  bool tcpClosed_ = false;
};

}  // namespace endpoint
}  // namespace ravik::testbed
