// The whole path of a proxied connection: client -> ravik-cli l4-http-proxy -> QUIC -> testbed
// endpoint -> target, next to the same transfer over direct TCP. Prints throughput, latency and
// the proxy process's memory with many tunnels open at once.
//
//   bench_http_proxy [--mb 256] [--tunnels 1000] [--rounds 500]
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "support/process.hpp"
#include "testbed/components.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ravik::testing::Child;
using ravik::testing::FreePort;

namespace {

// Unit of every buffer here, 64 KiB. The source sends whole chunks, so with bytes = mb << 20 the
// total comes out exact: 256 MiB is 4096 chunks.
constexpr size_t kChunk = 64 * 1024;
// Completion token that returns errors as the first tuple element instead of throwing. Each
// coroutine checks ec itself, so a broken connection ends only that coroutine.
constexpr auto nt = asio::as_tuple(asio::use_awaitable);

// Four loopback targets on ephemeral ports, served by one io_context on its own thread, so the
// blocking client calls in main can talk to them. The source sends `bytes`, the sink swallows and
// sends a receipt, echo reflects, and http answers every request head with a fixed reply.
struct Origins {
  asio::io_context io{1};
  tcp::acceptor source{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor sink{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor echo{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor http{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Size of each source download. It is read when a source connection arrives, so it must be set
  // before the first connection to the source.
  size_t bytes = 0;
  std::thread thread;

  // Accepts forever on one acceptor and runs fn as a detached coroutine per connection, so a slow
  // client does not hold up new ones. Any accept error ends the loop for that acceptor.
  static asio::awaitable<void> loop(tcp::acceptor& a,
                                    std::function<asio::awaitable<void>(tcp::socket)> fn) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(a.get_executor(), fn(std::move(s)), asio::detached);
    }
  }
  void Start() {
    asio::co_spawn(io,
                   loop(source,
                        [this](tcp::socket s) -> asio::awaitable<void> {
                          // Sends whole 64 KiB chunks until at least `bytes` went out, then
                          // half-closes so the client's read loop sees EOF. The final one-byte
                          // read keeps the socket open until the client closes its side.
                          std::vector<char> buf(kChunk, 'x');
                          for (size_t sent = 0; sent < bytes; sent += buf.size()) {
                            auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf), nt);
                            if (ec) co_return;
                          }
                          s.shutdown(tcp::socket::shutdown_send);
                          char c;
                          co_await s.async_read_some(asio::buffer(&c, 1), nt);
                        }),
                   asio::detached);
    asio::co_spawn(io,
                   loop(sink,
                        [](tcp::socket s) -> asio::awaitable<void> {
                          // Reads until EOF or an error, then writes the one-byte receipt "k" that
                          // Upload waits for. The upload timing therefore covers delivery to this
                          // end, not just filling the local send buffer.
                          std::vector<char> buf(kChunk);
                          for (;;) {
                            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nt);
                            if (ec) break;
                          }
                          co_await asio::async_write(s, asio::buffer("k", 1), nt);
                        }),
                   asio::detached);
    asio::co_spawn(io,
                   loop(echo,
                        [](tcp::socket s) -> asio::awaitable<void> {
                          // Writes back exactly what each read returned, so a 1-byte write from
                          // the client comes back as one byte.
                          char buf[4096];
                          for (;;) {
                            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nt);
                            if (ec) co_return;
                            auto [wec, wn] =
                                co_await asio::async_write(s, asio::buffer(buf, n), nt);
                            if (wec) co_return;
                          }
                        }),
                   asio::detached);
    asio::co_spawn(io,
                   loop(http,
                        [](tcp::socket s) -> asio::awaitable<void> {
                          // Keep-alive server: bytes accumulate in buf, and every complete head
                          // ending in a blank line is cut off and answered. Requests that arrive
                          // together, or split over several reads, each get exactly one reply.
                          // Request bodies are not looked for.
                          std::string buf;
                          char tmp[4096];
                          for (;;) {
                            auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), nt);
                            if (ec) co_return;
                            buf.append(tmp, n);
                            while (buf.find("\r\n\r\n") != std::string::npos) {
                              buf.erase(0, buf.find("\r\n\r\n") + 4);
                              static const std::string ans =
                                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                              co_await asio::async_write(s, asio::buffer(ans), nt);
                            }
                          }
                        }),
                   asio::detached);
    // The thread starts only after every accept loop is queued on io.
    thread = std::thread([this] { io.run(); });
  }
  // Stops the loop so the thread's run() returns, then joins it before the acceptors and the
  // io_context are destroyed.
  ~Origins() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

// Blocking connect to loopback with Nagle off, so the 1-byte round trips below are not held back
// waiting for more data.
tcp::socket Connect(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.set_option(tcp::no_delay(true));
  return s;
}

// Opens a tunnel through the proxy; the socket then reaches the target.
bool Tunnel(tcp::socket& s, uint16_t target) {
  // Authority-form CONNECT naming the loopback target port.
  const std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
  asio::write(s, asio::buffer(req));
  // The read blocks until exactly 39 bytes have arrived. Only the first 12 are compared with the
  // 200 status line; a read error or any other status gives false.
  char reply[39];
  boost::system::error_code ec;
  asio::read(s, asio::buffer(reply), ec);
  return !ec && std::string_view(reply, 12) == "HTTP/1.1 200";
}

// Times from the first read to EOF, the source's FIN arriving over whatever path, so tunnel setup
// is excluded. The result is decimal MB/s: 268,435,456 bytes in 0.5 s gives about 537. A short
// count is reported on stderr but still timed.
double Download(tcp::socket& s, size_t expect) {
  std::vector<char> buf(kChunk);
  size_t got = 0;
  auto t0 = clk::now();
  boost::system::error_code ec;
  while (!ec) got += s.read_some(asio::buffer(buf), ec);
  const double sec = std::chrono::duration<double>(clk::now() - t0).count();
  if (got != expect) std::fprintf(stderr, "download: got %zu of %zu bytes\n", got, expect);
  return got / sec / 1e6;
}

// Timing stops only when the sink's receipt arrives. The sink sends it after reading to EOF, which
// the half-close here produces.
double Upload(tcp::socket& s, size_t bytes) {
  std::vector<char> buf(kChunk, 'u');
  auto t0 = clk::now();
  for (size_t sent = 0; sent < bytes; sent += buf.size()) asio::write(s, asio::buffer(buf));
  s.shutdown(tcp::socket::shutdown_send);
  char c;
  asio::read(s, asio::buffer(&c, 1));  // the sink's receipt after it has read everything
  const double sec = std::chrono::duration<double>(clk::now() - t0).count();
  return bytes / sec / 1e6;
}

struct Stats {
  double median, p99;
};
// Sorts its own copy. With 500 samples the median is element 250 and p99 is element min(499, 495)
// = 495; the min keeps the p99 index in range for small counts.
Stats Summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double Micros(clk::time_point a, clk::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Returns the value of the /proc/<pid>/status line that starts with key, leading blanks stripped:
// "VmRSS:\t  1234 kB" becomes "1234 kB". Returns "?" when the file or the line is absent.
std::string ProcStatus(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      // Skips the key and the one character after it; the erase below drops any further blanks.
      auto v = line.substr(std::strlen(key) + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  // Flags are read in pairs. An unknown flag is ignored, and a flag in last place with no value is
  // never read.
  size_t mb = 256, tunnels = 1000, rounds = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::stoul(argv[i + 1]);
    if (a == "--tunnels") tunnels = std::stoul(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoul(argv[i + 1]);
  }
  // Raises the open-file soft limit to the hard limit, since each concurrent tunnel costs this
  // process a descriptor and the soft limit can be below --tunnels.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // A write to a peer that has closed then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // Line-buffered stdout, so each result line appears at once even when piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The testbed in this process, a registered configuration, the proxy as its own process.
  ravik::testing::TempDir dir;
  ravik::testbed::Testbed tb;
  tb.opts.dir = dir.path();
  tb.opts.maxStreams = tunnels + 16;  // one QUIC connection carries every tunnel
  asio::io_context bedIo{1};
  // The first step whose result tests false stops the chain, and the run ends with status 1.
  if (!ravik::testbed::InitPKI(tb) || !ravik::testbed::StartTunnelEndpoint(bedIo, tb) ||
      !ravik::testbed::StartRegistrationAPI(bedIo, tb) || !ravik::testbed::WriteProviderFile(tb)) {
    std::fprintf(stderr, "testbed failed to start\n");
    return 1;
  }
  // The endpoint and the registration API run on this thread for the whole run, while the CLI
  // child processes talk to them.
  std::thread bedThread([&] { bedIo.run(); });
  const std::string provider = dir / "provider.json", config = dir / "config.json";
  Child::Options inDir;
  inDir.cwd = dir.path().string();
  // Runs the CLI's register command to completion in the temporary directory. It uses the
  // testbed's provider.json, and its config path is the one the proxy is then given.
  auto reg = ravik::testing::Run(
      {RAVIK_CLI_PATH, "--provider", provider, "register", "--config", config}, inDir);
  if (reg.status != 0) {
    std::fprintf(stderr, "register failed: %s\n", reg.err.c_str());
    return 1;
  }
  const uint16_t port = FreePort();
  // The proxy runs as a separate process, so its memory can be read from /proc by pid. It listens
  // on a free loopback port and dials the testbed's QUIC port.
  Child proxy(
      {RAVIK_CLI_PATH, "--provider", provider, "l4-http-proxy", "--config", config, "--bind",
       "127.0.0.1", "--port", std::to_string(port), "--connect-port", std::to_string(tb.quicPort)},
      inDir);
  // Waits for the proxy's listening line; on failure the proxy's stderr is printed.
  if (!proxy.WaitFor("L4 HTTP proxy listening", 2)) {
    std::fprintf(stderr, "proxy did not start: %s\n", proxy.Err().c_str());
    return 1;
  }
  // A fixed 200 ms pause after the listening line, before anything connects to the proxy.
  std::this_thread::sleep_for(200ms);

  Origins o;
  // 256 MiB gives 268,435,456 bytes. It is set before Start, so every source connection sends this
  // size.
  o.bytes = mb << 20;
  o.Start();
  asio::io_context io;
  const uint16_t src = o.source.local_endpoint().port(), snk = o.sink.local_endpoint().port(),
                 echo = o.echo.local_endpoint().port(), web = o.http.local_endpoint().port();

  std::printf("path                          download MB/s  upload MB/s   (%zu MiB each)\n", mb);
  {
    // Direct baseline first: the same source and sink and the same size, without the proxy.
    auto d = Connect(io, src);
    const double down = Download(d, o.bytes);
    auto u = Connect(io, snk);
    const double up = Upload(u, o.bytes);
    std::printf("direct TCP                    %13.0f  %11.0f\n", down, up);
  }
  {
    // The same transfers through the proxy, each socket first sending CONNECT. A refused tunnel
    // ends the run with status 1.
    auto d = Connect(io, port);
    if (!Tunnel(d, src)) return 1;
    const double down = Download(d, o.bytes);
    auto u = Connect(io, port);
    if (!Tunnel(u, snk)) return 1;
    const double up = Upload(u, o.bytes);
    std::printf("CONNECT tunnel through QUIC   %13.0f  %11.0f\n", down, up);
  }

  // Latency: 1-byte round trips in an open connection, new tunnels, plain GETs.
  auto rtts = [&](tcp::socket& s) {
    // Each round trip writes one byte and blocks until the echo returns it. All `rounds` samples
    // go into one median and p99.
    std::vector<double> us;
    char c = 'p';
    for (size_t i = 0; i < rounds; ++i) {
      auto t0 = clk::now();
      asio::write(s, asio::buffer(&c, 1));
      asio::read(s, asio::buffer(&c, 1));
      us.push_back(Micros(t0, clk::now()));
    }
    return Summarize(us);
  };
  std::printf("\nlatency (µs)                  median      p99\n");
  {
    auto d = Connect(io, echo);
    auto st = rtts(d);
    std::printf("1-byte echo, direct TCP       %6.0f   %6.0f\n", st.median, st.p99);
    auto t = Connect(io, port);
    Tunnel(t, echo);
    st = rtts(t);
    std::printf("1-byte echo, in a tunnel      %6.0f   %6.0f\n", st.median, st.p99);
  }
  {
    std::vector<double> us;
    // One fifth of rounds, e.g. 100 of 500. Each sample covers the TCP connect to the proxy and
    // the CONNECT up to its reply, and the socket closes at the end of each iteration.
    for (size_t i = 0; i < rounds / 5; ++i) {
      auto t0 = clk::now();
      auto t = Connect(io, port);
      if (!Tunnel(t, echo)) return 1;
      us.push_back(Micros(t0, clk::now()));
    }
    auto st = Summarize(us);
    std::printf("connect + CONNECT to 200      %6.0f   %6.0f\n", st.median, st.p99);
  }
  {
    std::vector<double> us;
    auto s = Connect(io, port);
    // Absolute-form GET sent to the proxy itself, not a CONNECT, on one kept-alive connection; the
    // http origin answers each request with "ok".
    const std::string req =
        "GET http://127.0.0.1:" + std::to_string(web) + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string buf;
    for (size_t i = 0; i < rounds / 5; ++i) {
      auto t0 = clk::now();
      asio::write(s, asio::buffer(req));
      buf.clear();
      char tmp[4096];
      // A reply counts as complete once the blank line and the two-byte body "ok" have both
      // arrived.
      while (buf.find("\r\n\r\nok") == std::string::npos)
        buf.append(tmp, s.read_some(asio::buffer(tmp)));
      us.push_back(Micros(t0, clk::now()));
    }
    auto st = Summarize(us);
    std::printf("plain GET (keep-alive client) %6.0f   %6.0f\n", st.median, st.p99);
  }

  // Many tunnels open at once, each proven with a round trip, then the proxy's memory.
  std::printf("\nproxy memory idle: VmRSS %s, VmHWM %s\n",
              ProcStatus(proxy.pid(), "VmRSS:").c_str(), ProcStatus(proxy.pid(), "VmHWM:").c_str());
  {
    // Every tunnel is driven by a coroutine on this one io_context, run on the main thread, so
    // they open concurrently without a thread each.
    asio::io_context cio;
    // The sockets outlive their coroutines, so the tunnels stay open while the proxy's memory is
    // read below. unique_ptr keeps each socket at a fixed address while the vector grows, which
    // the raw pointer captured per coroutine relies on.
    std::vector<std::unique_ptr<tcp::socket>> socks;
    std::atomic<size_t> open{0}, failed{0};
    auto t0 = clk::now();
    for (size_t i = 0; i < tunnels; ++i) {
      socks.push_back(std::make_unique<tcp::socket>(cio));
      asio::co_spawn(
          cio,
          [&, s = socks.back().get()]() -> asio::awaitable<void> {
            // Each later step runs even if an earlier one failed. The errors are checked together
            // at the end, so a failing tunnel is counted once.
            auto [cec] = co_await s->async_connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), nt);
            const std::string req =
                "CONNECT 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1\r\n\r\n";
            co_await asio::async_write(*s, asio::buffer(req), nt);
            char reply[39];
            auto [rec, rn] = co_await asio::async_read(*s, asio::buffer(reply), nt);
            char c = 'q';
            co_await asio::async_write(*s, asio::buffer(&c, 1), nt);
            auto [eec, en] = co_await asio::async_read(*s, asio::buffer(&c, 1), nt);
            // A tunnel counts as open only if the connect, the 39-byte reply read and the echo all
            // succeeded and the reply starts with the 200 status line.
            if (cec || rec || eec || std::string_view(reply, 12) != "HTTP/1.1 200") {
              failed++;
            } else {
              open++;
            }
          },
          asio::detached);
    }
    // Returns once every coroutine has finished, that is once each tunnel has either echoed or
    // failed.
    cio.run();
    const double sec = std::chrono::duration<double>(clk::now() - t0).count();
    std::printf("%zu tunnels requested at once: %zu open and echoing, %zu failed, in %.2f s\n",
                tunnels, open.load(), failed.load(), sec);
    // Read while socks is still in scope, so the tunnels are still open.
    std::printf("proxy memory with them open: VmRSS %s, VmHWM %s\n",
                ProcStatus(proxy.pid(), "VmRSS:").c_str(),
                ProcStatus(proxy.pid(), "VmHWM:").c_str());
  }
  // SIGTERM to the proxy and a wait of up to 10 s, then the testbed loop is stopped and its thread
  // joined.
  proxy.Signal(SIGTERM);
  proxy.Wait(10s);
  bedIo.stop();
  bedThread.join();
  return 0;
}
