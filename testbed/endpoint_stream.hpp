// One CONNECT request stream of the tunnel endpoint, relayed to a TCP connection: resolve and
// dial the authority, answer 200/403/502, then copy both ways with half-close and flow control.
#pragma once

#include <nghttp3/nghttp3.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "testbed/chunk_queue.hpp"
#include "testbed/endpoint.hpp"

namespace ravik::testbed::endpoint {

class Conn;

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

}  // namespace ravik::testbed::endpoint
