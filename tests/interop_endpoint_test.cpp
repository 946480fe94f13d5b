// The real `ravik-cli l4-http-proxy` against an endpoint of another QUIC stack (quic-go): what
// the endpoint records of the handshake, the control stream and the CONNECT requests, and the
// proxy's behaviour when that endpoint refuses, goes away or closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "support/interop_peer.hpp"
#include "support/sha256.hpp"

namespace ravik::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Start creates the quic-go endpoint first because the proxy process is given that endpoint's
// quicPort. A test may call Start only once, since it replaces both pointers.
class InteropProxy : public ::testing::Test {
 protected:
  void Start(const KeyFiles& endpointKey, const std::string& enrolled) {
    ep_ = std::make_unique<InteropEndpoint>(
        InteropEndpoint::Options{.keyPath = endpointKey.keyPath, .enrolledPath = enrolled});
    proxy_ = std::make_unique<ProxyProcess>(dir_, files_, ep_->quicPort);
  }
  // Default case: the proxy pins endpointKey_ and the endpoint enrols the device key, so
  // handshakes succeed.
  void Start() { Start(endpointKey_, device_.pubPath); }
  // The requests of every connection, in order of arrival per connection.
  std::vector<json> Requests() {
    std::vector<json> out;
    // Records() returns a snapshot of what the endpoint has seen so far. Requests() flattens the
    // requests of every connection into one list.
    const json rec = ep_->Records();
    for (const auto& c : rec["connections"]) {
      for (const auto& r : c["requests"]) out.push_back(r);
    }
    return out;
  }

  TempDir dir_;
  KeyFiles device_{dir_, "device"};
  KeyFiles endpointKey_{dir_, "endpoint"};
  // Members are initialised in declaration order, so device_ and endpointKey_ already exist when
  // files_ reads them.
  ProxyFiles files_{dir_, device_, endpointKey_.pubPEM};
  TcpServer echo_{Echo};
  std::unique_ptr<InteropEndpoint> ep_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(InteropProxy, HandshakeControlStreamAndConnectCarryExactlyTheDocumentedItems) {
  Start();
  Tunnel t(proxy_->port, echo_.target());
  ASSERT_TRUE(t.established()) << t.reply() << proxy_->child().Err();
  ASSERT_EQ(t.Echo("wire"), "wire");
  const json rec = ep_->Records();

  ASSERT_EQ(rec["client_hellos"].size(), 1u);
  EXPECT_EQ(rec["client_hellos"][0]["sni"], ProxyFiles::kSNI);
  EXPECT_EQ(rec["client_hellos"][0]["alpn"], json::array({"h3"}));

  ASSERT_EQ(rec["connections"].size(), 1u);
  const json& conn = rec["connections"][0];
  // One control stream, no QPACK streams; SETTINGS holds only the field section size.
  EXPECT_EQ(conn["uni_stream_types"], json::array({0}));
  // One pair: setting identifier 6 with the value 10485760, which is 10 × 1048576.
  EXPECT_EQ(conn["settings"], json::parse("[[6, 10485760]]"));

  ASSERT_EQ(conn["requests"].size(), 1u);
  const json& fields = conn["requests"][0]["fields"];
  // Exactly four fields in this order. Only the user-agent value is left free, as long as it is
  // not empty.
  ASSERT_EQ(fields.size(), 4u) << fields.dump();
  EXPECT_EQ(fields[0], json::array({":authority", echo_.target()}));
  EXPECT_EQ(fields[1], json::array({":method", "CONNECT"}));
  EXPECT_EQ(fields[2], json::array({"accept-encoding", "gzip"}));
  EXPECT_EQ(fields[3][0], "user-agent");
  EXPECT_FALSE(fields[3][1].get<std::string>().empty());

  ASSERT_EQ(rec["transport_parameters"].size(), 1u);
  const json& tp = rec["transport_parameters"][0];
  const std::pair<const char*, int64_t> want[] = {
      {"initial_max_stream_data_bidi_local", 1000000},
      {"initial_max_stream_data_bidi_remote", 1000000},
      {"initial_max_stream_data_uni", 1000000},
      {"initial_max_data", 10000000},
      {"initial_max_streams_bidi", 100},
      {"initial_max_streams_uni", 100},
      {"max_idle_timeout_ms", 30000},
      {"max_ack_delay_ms", 26},
      {"max_udp_payload_size", 1452},
      {"ack_delay_exponent", 3},
      {"active_connection_id_limit", 4},
      {"max_datagram_frame_size", -1},  // absent
  };
  for (const auto& [name, value] : want) EXPECT_EQ(tp[name], value) << name;
}

// A target that reads until the client's FIN, then answers with the SHA-256 of what it read.
class DigestAfterFin {
 public:
  // Binding to port 0 lets the OS choose a free port, which is read back into port for the tunnel
  // target.
  DigestAfterFin() : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acc_.local_endpoint().port();
    // The thread serves exactly one connection. It hashes every byte until the read fails, then
    // replies once.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acc_.accept(s, ec);
      if (ec) return;
      Sha256 md;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        const size_t n = s.read_some(asio::buffer(buf), ec);
        // A failed read_some reports 0 bytes, so hashing before the error check adds nothing extra
        // on the last call.
        md.Update(buf.data(), n);
        if (ec) break;
      }
      const Digest d = md.Final();
      // The digest is sent only if the stream ended in eof, meaning the client's FIN arrived. On
      // any other error the client reads no 32 bytes.
      if (ec == asio::error::eof) asio::write(s, asio::buffer(d), ec);
      s.shutdown(tcp::socket::shutdown_send, ec);
    });
  }
  ~DigestAfterFin() {
    ::shutdown(acc_.native_handle(), SHUT_RDWR);  // wakes a blocked accept
    boost::system::error_code ec;
    acc_.close(ec);
    // Joining needs the thread to have left accept. The shutdown above ensures that if no client
    // ever connected.
    thread_.join();
  }
  uint16_t port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
};

TEST_F(InteropProxy, TunnelsAreByteExactBothWaysAndCarryHalfClose) {
  Start();
  {
    Tunnel t(proxy_->port, echo_.target());
    ASSERT_TRUE(t.established()) << t.reply();
    const Transfer tr = EchoTransfer(t, 16 << 20, 7);
    EXPECT_TRUE(tr.exact) << tr.error << " up " << tr.up << " down " << tr.down;
    std::printf("interop: 16 MiB each way through the proxy and quic-go: %.1f MB/s\n", tr.MBps());
  }

  // The target answers only after the client's FIN has reached it.
  DigestAfterFin target;
  Tunnel t(proxy_->port, "127.0.0.1:" + std::to_string(target.port));
  ASSERT_TRUE(t.established()) << t.reply();
  // 3 << 20 = 3145728 bytes of varying content, so a lost, repeated or reordered chunk changes the
  // digest.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  asio::write(t.socket(), asio::buffer(data));
  // The half-close must cross the proxy and the quic-go endpoint as a FIN. Without it, the target
  // never stops reading and never answers.
  t.socket().shutdown(tcp::socket::shutdown_send);
  const Digest want = Sha256Of(data);
  Digest got{};
  boost::system::error_code ec;
  // A SHA-256 digest is 32 bytes. A short read here means the target closed without answering.
  ASSERT_EQ(asio::read(t.socket(), asio::buffer(got), ec), 32u) << ec.message();
  EXPECT_EQ(got, want);
  // After the digest, the target shuts down its sending side, and that end must reach the client
  // too.
  EXPECT_TRUE(t.AwaitEnd(30s));
}

TEST_F(InteropProxy, AnEndpointWithAnotherKeyFailsThePinCheck) {
  KeyFiles impostor(dir_, "impostor");
  // The endpoint presents the impostor key while the proxy still pins endpointKey_.pubPEM.
  Start(impostor, device_.pubPath);
  Tunnel t(proxy_->port, echo_.target());
  EXPECT_THAT(t.reply(), ::testing::StartsWith("HTTP/1.1 503 "));
  // The log line is written before the reply, but read from the pipe by another thread.
  EXPECT_TRUE(proxy_->child().WaitFor(
      "x509: no valid chains built: remote endpoint has a different public key than what we "
      "trust in config.json",
      2, 10s))
      << proxy_->child().Err();
  // The proxy's pin check fails, so the endpoint records no completed handshake.
  EXPECT_EQ(ep_->Records()["handshakes"], 0);
}

TEST_F(InteropProxy, AnUnenrolledDeviceIsRefusedByTheEndpoint) {
  KeyFiles stranger(dir_, "stranger");
  // Only the stranger's key is enrolled, so the proxy's device key is refused by the endpoint.
  Start(endpointKey_, stranger.pubPath);
  Tunnel t(proxy_->port, echo_.target());
  EXPECT_THAT(t.reply(), ::testing::StartsWith("HTTP/1.1 503 "));
  EXPECT_GE(ep_->Records()["rejected_handshakes"], 1);
}

TEST_F(InteropProxy, ARejectedConnectIsTriedOnceMore) {
  Start();
  // Tells the endpoint to answer CONNECT for this target with status 403.
  ASSERT_EQ(ep_->Admin("/status?target=" + echo_.target() + "&code=403", true), "ok");
  Tunnel t(proxy_->port, echo_.target());
  EXPECT_THAT(t.reply(), ::testing::StartsWith("HTTP/1.1 503 "));
  EXPECT_TRUE(proxy_->child().WaitFor("CONNECT rejected with status 403", 2, 10s))
      << proxy_->child().Err();
  const auto reqs = Requests();
  // Two requests means the original plus exactly one retry, both refused. Only then does the
  // client get the 503.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r["status"], 403);
}

// Replacing the connection closes it at once, with the tunnels it still carries.
TEST_F(InteropProxy, AfterGoawayTheNextTunnelReplacesTheConnection) {
  Start();
  Tunnel before(proxy_->port, echo_.target());
  ASSERT_TRUE(before.established()) << before.reply();
  ASSERT_EQ(before.Echo("one"), "one");
  // After GOAWAY, the open connection takes no new tunnels.
  ASSERT_EQ(ep_->Admin("/goaway", true), "ok");

  Tunnel after(proxy_->port, echo_.target());
  ASSERT_TRUE(after.established()) << after.reply() << proxy_->child().Err();
  EXPECT_EQ(after.Echo("two"), "two");
  // The new connection's handshake replaces the old connection, which closes and ends the tunnel
  // it still carries, giving two handshakes in all.
  EXPECT_TRUE(before.AwaitEnd(30s));
  EXPECT_EQ(ep_->Records()["handshakes"], 2);
}

TEST_F(InteropProxy, AfterTheEndpointClosesTheNextTunnelUsesAFreshConnection) {
  Start();
  Tunnel first(proxy_->port, echo_.target());
  ASSERT_TRUE(first.established()) << first.reply();
  ASSERT_EQ(first.Echo("one"), "one");
  ASSERT_EQ(ep_->Admin("/close", true), "ok");
  // Closing the connection ends its open tunnel. The next tunnel then needs a second handshake.
  EXPECT_TRUE(first.AwaitEnd(30s));

  Tunnel second(proxy_->port, echo_.target());
  ASSERT_TRUE(second.established()) << second.reply() << proxy_->child().Err();
  EXPECT_EQ(second.Echo("two"), "two");
  EXPECT_EQ(ep_->Records()["handshakes"], 2);
}

}  // namespace
}  // namespace ravik::testing
