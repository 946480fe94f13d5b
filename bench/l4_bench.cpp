// Single-stream download and upload through one CONNECT stream against the testbed endpoint,
// next to the same transfer over plain loopback TCP, and the latency of opening a stream.
// Usage: ravik_bench_l4 [MiB per transfer (default 512)] [stream opens (default 2000)]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "api/quic/tls_config.hpp"
#include "api/streamproxy/l4_proxy.hpp"
#include "api/streamproxy/stream_conn.hpp"
#include "internal/client_cert.hpp"
#include "internal/keys.hpp"
#include "testbed/components.hpp"
#include "testbed/endpoint.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace ravik;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple element instead of exceptions.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

// Target: first byte 'D' = send `size` bytes then FIN; 'U' = read to FIN, then answer one byte.
asio::awaitable<void> Session(tcp::socket s, uint64_t size) {
  // Nagle is off on the target's side too. Any first byte other than 'D' is treated as an upload.
  // In download mode the last chunk is trimmed, so exactly `size` bytes go out before the FIN.
  s.set_option(tcp::no_delay(true));
  std::vector<uint8_t> buf(256 * 1024, 0x5a);
  char mode = 0;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&mode, 1), nothrow);
  if (ec) co_return;
  if (mode == 'D') {
    for (uint64_t sent = 0; sent < size;) {
      auto chunk = std::min<uint64_t>(buf.size(), size - sent);
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), chunk), nothrow);
      if (wec) co_return;
      sent += wn;
    }
    s.shutdown(tcp::socket::shutdown_send);
  } else {
    for (;;) {
      auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      if (rec) break;
    }
    // The answer comes only after EOF, so the client's upload timing covers delivery of everything
    // it sent.
    co_await asio::async_write(s, asio::buffer("k", 1), nothrow);
    s.shutdown(tcp::socket::shutdown_send);
  }
  // Waits for one more byte or EOF, keeping the socket open until the client is done with it.
  char rest;
  co_await s.async_read_some(asio::buffer(&rest, 1), nothrow);
}

// One detached Session per accepted connection; an accept error ends the loop.
asio::awaitable<void> Accept(tcp::acceptor& a, uint64_t size) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(nothrow);
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), Session(std::move(s), size), asio::detached);
  }
}

// One transfer over any AsyncStream with CloseWrite-like `finish`; returns seconds.
template <class Stream, class Finish>
asio::awaitable<double> Transfer(Stream& s, char mode, uint64_t size, Finish finish) {
  // The time includes the mode byte. In download mode n is added before the error is checked, and
  // a short count is printed but still timed. In upload mode finish half-closes, and the reads
  // then last until the target's answer and its FIN have both arrived.
  std::vector<uint8_t> buf(32 * 1024, 0xa5);
  auto t0 = Clock::now();
  co_await asio::async_write(s, asio::buffer(&mode, 1), nothrow);
  if (mode == 'D') {
    uint64_t got = 0;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      got += n;
      if (ec) break;
    }
    if (got != size)
      std::fprintf(stderr, "download: got %llu of %llu bytes\n", (unsigned long long)got,
                   (unsigned long long)size);
  } else {
    for (uint64_t sent = 0; sent < size;) {
      auto chunk = std::min<uint64_t>(buf.size(), size - sent);
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf.data(), chunk), nothrow);
      if (ec) break;
      sent += n;
    }
    finish();
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      if (ec) break;
    }
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

// size / secs / 1e6 is decimal MB/s, and size >> 20 is the MiB count: 536,870,912 bytes in 2 s
// prints 268.4 MB/s (512 MiB).
void Report(const char* what, uint64_t size, double secs) {
  std::printf("%-28s %8.1f MB/s  (%llu MiB in %.2f s)\n", what, size / secs / 1e6,
              (unsigned long long)(size >> 20), secs);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The first argument is in MiB and the shift makes it bytes: 512 gives 536,870,912.
  const uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 512) << 20;
  const int opens = argc > 2 ? std::stoi(argv[2]) : 2000;

  testbed::Testbed tb;
  // One directory per process id, so concurrent runs do not share PKI files; it is removed at the
  // end.
  tb.opts.dir =
      std::filesystem::temp_directory_path() / ("ravik-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(tb.opts.dir);
  if (auto r = testbed::InitPKI(tb); !r)
    return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
  // The client's key pair. The private DER is parsed into the key behind the client's TLS
  // certificate, and the public DER is enrolled with the testbed endpoint.
  auto kp = internal::GenerateEcKeyPair();
  const uint8_t* p = kp->privateDER.data();
  auto key = internal::AdoptPKey(d2i_AutoPrivateKey(nullptr, &p, (long)kp->privateDER.size()));
  tb.Enroll(kp->publicDER);

  // Endpoint and target each on a thread of their own, the client on this one.
  asio::io_context epIo, tgIo, io;
  auto ep = testbed::TunnelEndpoint::Start(epIo, tb);
  if (!ep) return std::fprintf(stderr, "%s\n", ep.error().message().c_str()), 1;
  // The target listens on an ephemeral loopback port; that address is what each CONNECT asks for.
  tcp::acceptor acceptor(tgIo, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(tgIo, Accept(acceptor, size), asio::detached);
  // Keeps epIo.run from returning while the endpoint has nothing queued; released at shutdown.
  auto epWork = asio::make_work_guard(epIo);
  std::thread epThread([&] { epIo.run(); });
  std::thread tgThread([&] { tgIo.run(); });
  const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  api::L4ProxyConfig cfg;
  cfg.TLSConfig = api::PrepareTlsConfig(key, tb.endpointKey, *internal::GenerateCert(key),
                                        "masque.testbed.invalid", false);
  cfg.Endpoint = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), tb.quicPort);
  api::QUICConfig q;
  q.keepAlivePeriod = std::chrono::seconds(30);
  // Initial and maximum windows are equal, so the receive windows stay fixed: 1,000,000 bytes per
  // stream and 10,000,000 per connection.
  q.initialStreamReceiveWindow = q.maxStreamReceiveWindow = 1000000;
  q.initialConnectionReceiveWindow = q.maxConnectionReceiveWindow = 10000000;
  q.maxIncomingStreams = q.maxIncomingUniStreams = 100;
  cfg.QUICConfig = q;
  // The proxy runs on io, the client's own thread, alongside the coroutine below.
  auto proxy = *api::NewL4Proxy(io.get_executor(), std::move(cfg));

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Plain TCP baseline to the same target first, then the same two transfers, each over its
        // own CONNECT stream.
        for (char mode : {'D', 'U'}) {
          tcp::socket s(ex);
          co_await s.async_connect(acceptor.local_endpoint(), nothrow);
          s.set_option(tcp::no_delay(true));
          double secs =
              co_await Transfer(s, mode, size, [&] { s.shutdown(tcp::socket::shutdown_send); });
          Report(mode == 'D' ? "plain TCP download" : "plain TCP upload", size, secs);
        }
        for (char mode : {'D', 'U'}) {
          // Each transfer dials its own stream and closes it afterwards. A failed dial ends the
          // coroutine.
          auto c = co_await proxy->DialContext(target);
          if (!c) {
            std::fprintf(stderr, "dial: %s\n", c.error().message().c_str());
            co_return;
          }
          double secs = co_await Transfer(**c, mode, size, [&] { (void)(*c)->CloseWrite(); });
          (void)(*c)->Close();
          Report(mode == 'D' ? "CONNECT stream download" : "CONNECT stream upload", size, secs);
        }
        std::vector<double> us;
        // Times DialContext alone, up to the 2xx; failed dials are timed as well. With 2000 opens,
        // p50 is element 1000 and p99 element 1980.
        for (int i = 0; i < opens; ++i) {
          auto t0 = Clock::now();
          auto c = co_await proxy->DialContext(target);
          us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (c) (void)(*c)->Close();
        }
        std::sort(us.begin(), us.end());
        std::printf("stream open (CONNECT -> 2xx)  p50 %.0f us  p99 %.0f us  (%d opens)\n",
                    us[us.size() / 2], us[us.size() * 99 / 100], opens);
        // Ends the connection's loops so that io.run() returns.
        proxy->closeClientConnIfCurrent(proxy->currentClient());
      },
      asio::detached);
  // Runs the client coroutine and the proxy on this thread until the connection's loops have
  // ended.
  io.run();

  (*ep)->Stop();
  // After the endpoint stops, the guard is dropped and both loops are stopped, so the two threads
  // can be joined.
  epWork.reset();
  epIo.stop();
  tgIo.stop();
  epThread.join();
  tgThread.join();
  std::filesystem::remove_all(tb.opts.dir);
  return 0;
}
