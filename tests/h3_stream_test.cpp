// The HTTP/3 request stream's receive side fed directly, as the connection feeds it: what a
// hostile endpoint can make it hold, and that every way of ending gives the credit back.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/h3/client_conn.hpp"
#include "api/h3/request_stream.hpp"
#include "api/quic/connection.hpp"
#include "api/quic/tls_config.hpp"
#include "internal/client_cert.hpp"
#include "internal/keys.hpp"
#include "support/heap.hpp"

namespace ravik::api {
namespace {

namespace asio = boost::asio;

internal::PKey NewKey() {
  auto kp = internal::GenerateEcKeyPair();
  EXPECT_TRUE(kp.has_value());
  const uint8_t* p = kp->privateDER.data();
  return internal::AdoptPKey(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(kp->privateDER.size())));
}

// A connection that never starts: the stream under test gets its bytes from the test.
class H3StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = NewKey();
    auto cert = internal::GenerateCert(key);
    ASSERT_TRUE(cert.has_value());
    auto tls = PrepareTlsConfig(std::move(key), nullptr, *cert, "h3.test.invalid", true);
    const asio::ip::udp::endpoint remote(asio::ip::make_address("127.0.0.1"), 9);
    auto sock = std::make_shared<UDPSocket>(asio::ip::udp::socket(io_, asio::ip::udp::v4()));
    auto quic = QuicConn::New(io_.get_executor(), sock, remote, tls, std::nullopt);
    ASSERT_TRUE(quic.has_value()) << quic.error().message();
    auto h3 = H3ClientConn::New(*quic);
    ASSERT_TRUE(h3.has_value());
    conn_ = *h3;
  }

  // One DATA frame as it arrives on the wire: the scanner sees the frame, the payload follows.
  static void Deliver(H3Stream& st, std::string_view payload) {
    uint8_t head[2] = {0x00, static_cast<uint8_t>(payload.size())};
    ASSERT_LT(payload.size(), 64u);
    ASSERT_TRUE(st.scanFrames(head, sizeof head));
    ASSERT_TRUE(st.scanFrames(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    st.onData(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  }

  static std::string ReadOnce(H3Stream& st) {
    char buf[64];
    asio::mutable_buffer b(buf, sizeof buf);
    boost::system::error_code ec;
    const size_t n = st.tryRead({&b, 1}, ec);
    return ec ? "<" + ec.message() + ">" : std::string(buf, n);
  }

  asio::io_context io_;
  std::shared_ptr<H3ClientConn> conn_;
};

TEST_F(H3StreamTest, ReadsFollowFrameBoundaries) {
  auto st = std::make_shared<H3Stream>(conn_, 0);
  Deliver(*st, "abc");
  Deliver(*st, "");
  Deliver(*st, "de");
  EXPECT_EQ(ReadOnce(*st), "abc");
  EXPECT_EQ(ReadOnce(*st), "de");
  EXPECT_EQ(ReadOnce(*st),
            "<" + asio::error::make_error_code(asio::error::would_block).message() + ">");
  EXPECT_EQ(conn_->creditReturned(), 5u);
}

TEST_F(H3StreamTest, WindowOfTinyFramesCostsFewTimesTheWindow) {
  // The tunnel's stream window, filled with 1-byte DATA frames (3 bytes each on the wire) that
  // nobody reads.
  constexpr size_t kWindow = 1000000;
  auto st = std::make_shared<H3Stream>(conn_, 0);
  const size_t before = ravik::testing::HeapInUse();
  for (size_t i = 0; i < kWindow / 3; ++i) Deliver(*st, "x");
  const size_t grown = ravik::testing::HeapInUse() - before;
  EXPECT_LT(grown, 5 * kWindow) << grown << " bytes held for " << kWindow / 3 << " frames";
  EXPECT_EQ(ReadOnce(*st), "x");
}

// However a stream ends, payload it received and nobody read gives its connection credit back.
TEST_F(H3StreamTest, EveryEndingReturnsTheCredit) {
  const std::vector<std::pair<std::string, std::function<void(std::shared_ptr<H3Stream>&)>>> ends =
      {
          {"read to the end",
           [](auto& st) {
             while (ReadOnce(*st).front() != '<') {
             }
           }},
          {"receive side cancelled", [](auto& st) { st->CancelRead(NGHTTP3_H3_NO_ERROR); }},
          {"stream failed",
           [](auto& st) {
             st->fail(Error::New("connection in graceful shutdown"),
                      asio::error::connection_aborted);
           }},
          {"reset by the endpoint",
           [](auto& st) { st->onPeerReset(NGHTTP3_H3_REQUEST_CANCELLED); }},
          {"dropped unread", [](auto& st) { st.reset(); }},
      };
  int64_t id = 0;
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    const uint64_t before = conn_->creditReturned();
    auto st = std::make_shared<H3Stream>(conn_, id);
    id += 4;
    Deliver(*st, "hello");
    Deliver(*st, "world!");
    end(st);
    // Payload arriving after the end is given back at once.
    if (st) Deliver(*st, "late");
    EXPECT_EQ(conn_->creditReturned() - before, st && name != "read to the end" ? 15u : 11u);
  }
}

// The relay takes payload where it lies and writes it to TCP later: the bytes must survive the
// stream dropping its buffer meanwhile (a reset or a cancel while the write is in flight), even
// when another stream receives data at once and would get a recycled chunk.
TEST_F(H3StreamTest, TakenPayloadOutlivesTheStreamsBuffer) {
  const std::vector<std::pair<std::string, std::function<void(H3Stream&)>>> drops = {
      {"receive side cancelled", [](H3Stream& st) { st.CancelRead(NGHTTP3_H3_NO_ERROR); }},
      {"reset by the endpoint", [](H3Stream& st) { st.onPeerReset(NGHTTP3_H3_REQUEST_CANCELLED); }},
      {"stream failed",
       [](H3Stream& st) {
         st.fail(Error::New("connection in graceful shutdown"), asio::error::connection_aborted);
       }},
  };
  int64_t id = 0;
  for (const auto& [name, drop] : drops) {
    SCOPED_TRACE(name);
    const size_t chunksBefore = L4ChunkPool::inUse();
    const uint64_t creditBefore = conn_->creditReturned();
    auto st = std::make_shared<H3Stream>(conn_, id);
    auto other = std::make_shared<H3Stream>(conn_, id + 4);
    id += 8;
    Deliver(*st, "hello");
    Deliver(*st, "world!");
    L4Payload taken;
    boost::system::error_code ec;
    EXPECT_EQ(st->tryTake(1024, taken, ec), 5u);  // one frame per take
    EXPECT_FALSE(ec);
    EXPECT_EQ(conn_->creditReturned() - creditBefore, 5u);  // the reader has it
    drop(*st);
    EXPECT_EQ(conn_->creditReturned() - creditBefore, 11u);
    Deliver(*other, std::string(60, 'X'));
    ASSERT_EQ(taken.count, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken.parts[0].data), taken.parts[0].size),
              "hello");
    taken.clear();
    EXPECT_EQ(ReadOnce(*other), std::string(60, 'X'));
    // Drained or dropped, neither stream holds a chunk any more.
    EXPECT_EQ(L4ChunkPool::inUse(), chunksBefore);
  }
}

// An upload frame is queued as the chunk it was read into and goes back to the pool only once
// the endpoint acknowledged all of it.
TEST_F(H3StreamTest, QueuedChunkIsKeptUntilAcknowledged) {
  auto st = std::make_shared<H3Stream>(conn_, 0);
  const size_t before = L4ChunkPool::inUse();
  L4ChunkRef c = L4ChunkRef::New();
  std::memset(c.data(), 'u', 1000);
  ASSERT_FALSE(st->writeReady(1000));
  st->writeChunk(std::move(c), 1000);
  EXPECT_EQ(L4ChunkPool::inUse(), before + 1);
  nghttp3_vec vec{};
  uint32_t flags = 0;
  ASSERT_EQ(st->readData(&vec, 1, &flags), 1);
  EXPECT_EQ(vec.len, 1000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vec.base), vec.len), std::string(1000, 'u'));
  st->onAcked(999);
  EXPECT_EQ(L4ChunkPool::inUse(), before + 1);
  st->onAcked(1);
  EXPECT_EQ(L4ChunkPool::inUse(), before);
}

TEST_F(H3StreamTest, ResponseHeadersFrameIsBounded) {
  auto st = std::make_shared<H3Stream>(conn_, 0);
  // HEADERS (type 0x01) announcing one byte over the limit, as a 4-byte varint length.
  const uint64_t len = kMaxResponseHeadersFrame + 1;
  const uint8_t over[] = {0x01, static_cast<uint8_t>(0x80 | (len >> 24)),
                          static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                          static_cast<uint8_t>(len)};
  EXPECT_FALSE(st->scanFrames(over, sizeof over));
  auto ok = std::make_shared<H3Stream>(conn_, 4);
  const uint64_t at = kMaxResponseHeadersFrame;
  const uint8_t limit[] = {0x01, static_cast<uint8_t>(0x80 | (at >> 24)),
                           static_cast<uint8_t>(at >> 16), static_cast<uint8_t>(at >> 8),
                           static_cast<uint8_t>(at)};
  EXPECT_TRUE(ok->scanFrames(limit, sizeof limit));
}

TEST(DescribeCloseError, ReasonIsQuotedAndCut) {
  struct Case {
    uint64_t code;
    std::string reason;
    std::string want;
  };
  const std::string longReason(10000, 'a');
  const std::vector<Case> cases = {
      {0x100, "", "application error 0x100"},
      {0x100, "bye", "application error 0x100: \"bye\""},
      {0x0, "line\nbreak\x1b[2J", "application error 0x0: \"line\\nbreak\\x1b[2J\""},
      {0x10c, longReason,
       "application error 0x10c: \"" + std::string(256, 'a') + "\" (cut from 10000 bytes)"},
  };
  for (const auto& c : cases) {
    ngtcp2_connection_close_error ce{};
    ce.type = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    ce.error_code = c.code;
    ce.reason = reinterpret_cast<uint8_t*>(const_cast<char*>(c.reason.data()));
    ce.reasonlen = c.reason.size();
    EXPECT_EQ(DescribeCloseError(ce), c.want);
  }
}

}  // namespace
}  // namespace ravik::api
