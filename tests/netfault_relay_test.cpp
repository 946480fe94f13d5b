// The impairing UDP relay itself: what reaches the far side under each rule, and that answers
// find their way back to the client that asked.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <string>
#include <thread>
#include <vector>

#include "testbed/udp_relay.hpp"

namespace ravik::testbed {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Receives datagrams until none arrives for a while.
std::vector<std::string> Drain(udp::socket& s, std::chrono::milliseconds quiet = 300ms) {
  std::vector<std::string> out;
  s.non_blocking(true);
  auto last = std::chrono::steady_clock::now();
  char buf[2048];
  while (std::chrono::steady_clock::now() - last < quiet) {
    boost::system::error_code ec;
    const size_t n = s.receive(asio::buffer(buf), 0, ec);
    if (!ec) {
      out.emplace_back(buf, n);
      last = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return out;
}

const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

TEST(UdpRelay, EachRuleLetsThroughWhatItShould) {
  struct Case {
    const char* name;
    UdpRelay::Impairment imp;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"clean", {}, {"0", "1", "2", "3", "4"}},
      {"all lost", {.loss = 1}, {}},
      {"all duplicated", {.duplicate = 1}, {"0", "0", "1", "1", "2", "2", "3", "3", "4", "4"}},
      {"first three dropped", {.dropFirst = 3}, {"3", "4"}},
      {"delayed in order", {.delay = 30ms}, {"0", "1", "2", "3", "4"}},
      // One byte takes 80 ms at 100 bit/s: the burst finds the link busy and the queue full.
      {"slow link, queue of two datagrams", {.rateMbit = 0.0001, .queuePackets = 2}, {"0", "1"}},
      {"slow link, queue of three bytes", {.rateMbit = 0.0001, .queueBytes = 3}, {"0", "1", "2"}},
      // The same queue drains at once when the link is fast.
      {"fast link, queue of two datagrams",
       {.rateMbit = 1000, .queuePackets = 2},
       {"0", "1", "2", "3", "4"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    udp::socket server(io, kLoopback), client(io, kLoopback);
    auto relay = UdpRelay::Start(server.local_endpoint());
    relay->Set(UdpRelay::kUp, c.imp);
    const udp::endpoint via(asio::ip::make_address("127.0.0.1"), relay->port());
    for (int i = 0; i < 5; ++i) client.send_to(asio::buffer(std::to_string(i)), via);
    EXPECT_EQ(Drain(server), c.want) << c.name;
    const auto st = relay->stats();
    if (c.imp.rateMbit > 0) EXPECT_EQ(st.queueDropped[UdpRelay::kUp], 5 - c.want.size()) << c.name;
  }
}

TEST(UdpRelay, AnswersReturnToTheirOwnClientAndTheBlackHoleSwallowsBoth) {
  asio::io_context io;
  udp::socket server(io, kLoopback), a(io, kLoopback), b(io, kLoopback);
  auto relay = UdpRelay::Start(server.local_endpoint());
  const udp::endpoint via(asio::ip::make_address("127.0.0.1"), relay->port());
  a.send_to(asio::buffer("a", 1), via);
  b.send_to(asio::buffer("b", 1), via);
  // The server sees two distinct sources and answers each with its own text.
  char buf[16];
  for (int i = 0; i < 2; ++i) {
    udp::endpoint from;
    const size_t n = server.receive_from(asio::buffer(buf), from);
    server.send_to(asio::buffer(std::string("to ") + std::string(buf, n)), from);
  }
  EXPECT_EQ(Drain(a), std::vector<std::string>{"to a"});
  EXPECT_EQ(Drain(b), std::vector<std::string>{"to b"});

  relay->SetBlackhole(true);
  a.send_to(asio::buffer("lost", 4), via);
  EXPECT_TRUE(Drain(server).empty());
  relay->SetBlackhole(false);
  a.send_to(asio::buffer("back", 4), via);
  EXPECT_EQ(Drain(server), std::vector<std::string>{"back"});
  const auto st = relay->stats();
  EXPECT_EQ(st.dropped[UdpRelay::kUp], 1u);
  EXPECT_EQ(st.forwarded[UdpRelay::kUp], 3u);
  EXPECT_EQ(st.forwarded[UdpRelay::kDown], 2u);
}

}  // namespace
}  // namespace ravik::testbed
