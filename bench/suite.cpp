// One section of the benchmark table per call; bench/run calls the sections, repeats them and
// prints the table. Each result is one line "RESULT <name> <value>" on standard output.
//
//   ravik_bench_suite SECTION [--mib N] [--seconds S] [--tunnels N] [--rounds N]
//                             [--loss P] [--delay-ms D] [--rtt-ms R] [--rate-mbit M]
//                             [--queue-bytes B]
//
// Sections: tcp (direct TCP through a trivial relay), raw (one raw QUIC stream, no HTTP/3),
// path (the whole path against the testbed endpoint, and a plain forwarded download),
// go (the Go client on the Go endpoint, and the whole path against the Go endpoint), latency,
// scale, idle, lossy (through the impairing relay, next to the Go client), long (one tunnel
// through a long path with a bottleneck, fixed and growing windows, next to the Go client).
//
// The testbed endpoint and the TCP targets run in child processes of their own, so that the
// descriptors of 10,000 tunnels fit each process's limit and each process's CPU is its own.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "api/quic/connection.hpp"
#include "api/quic/tls_config.hpp"
#include "api/streamproxy/l4_http3_client.hpp"
#include "internal/client_cert.hpp"
#include "internal/keys.hpp"
#include "support/interop_peer.hpp"
#include "support/process.hpp"
#include "testbed/components.hpp"
#include "testbed/endpoint.hpp"
#include "testbed/udp_relay.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace ravik;
using ravik::testing::Child;

namespace {

// Buffer size for the source, the sink, the relay pipes and the client's reads: 64 KiB.
constexpr size_t kChunk = 64 * 1024;
constexpr auto nt = asio::as_tuple(asio::use_awaitable);
// Divisor for CPU seconds per GiB moved: 3 CPU seconds over 2 GiB gives 1.5.
constexpr double kGiB = 1024.0 * 1024 * 1024;

// Command-line settings with their defaults. main overwrites a field only when its flag is given
// with a value.
struct Args {
  std::string section;
  uint64_t mib = 1024;
  double seconds = 60;
  size_t tunnels = 1000;
  size_t rounds = 500;
  double loss = 0.01;
  int delayMs = 20;
  int rttMs = 100;
  double rateMbit = 200;
  uint64_t queueBytes = 0;  // 0: one round trip's worth at the bottleneck rate
};

// Flushed at once, so each result reaches the calling script even if this process is killed later.
void Result(const std::string& name, double v) {
  std::printf("RESULT %s %.6g\n", name.c_str(), v);
  std::fflush(stdout);
}

double Secs(clk::time_point a, clk::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// CPU seconds (user + system) a process has used so far, all its threads.
double ProcCpu(pid_t pid) {
  // The command name in /proc/<pid>/stat sits in parentheses and may contain spaces or ')', so
  // fields are counted after the last ')'. The text after ") " starts at field 3. Fields 14 and 15
  // are user and system time in clock ticks, converted to seconds with _SC_CLK_TCK. An unreadable
  // file yields 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream rest(s.substr(p + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// This process's own user plus system CPU time. The raw section runs its QUIC stack in this
// process, so its cost is read here rather than from a child's /proc entry.
double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// stol skips the blanks after the key and stops at " kB", so "VmRSS:   20480 kB" gives 20480.
// Returns -1 if the line is absent.
long StatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// Context switches of every thread of a process: how often it woke up.
long Wakeups(pid_t pid) {
  // Sums voluntary and involuntary switches of every thread under /proc/<pid>/task. With the
  // error_code form, an unreadable task directory yields 0 instead of throwing.
  long n = 0;
  std::error_code ec;
  for (auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

// ---- child processes ----

// Runs fn in a forked child that dies with us; fn writes one line of ports to the pipe and
// then serves until killed.
struct Forked {
  // The child's pid, or -1 before the fork.
  pid_t pid = -1;
  // The ports the child reported, in the order it wrote them.
  std::vector<int> ports;
  template <class Fn>
  explicit Forked(Fn fn) {
    // Only the child writes to the pipe; the parent blocks until one line arrives.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      // The child is killed when this process dies, so an aborted run leaves no servers behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      fn(fds[1]);
      // _exit skips the exit handlers, and the destructors of objects the fork copied from the
      // parent.
      _exit(0);
    }
    // The parent closes its write end, so its read sees EOF if the child exits before writing. No
    // port is then parsed, and construction throws.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    std::istringstream in(line);
    int p;
    while (in >> p) ports.push_back(p);
    if (ports.empty()) throw std::runtime_error("child process did not start");
  }
  // SIGKILL, then waitpid, so the child is reaped before the object goes away.
  ~Forked() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// One line of space-separated ports ending in a newline, then the descriptor is closed; Forked
// reads up to that newline.
void WritePorts(int fd, const std::vector<int>& ports) {
  std::string s;
  for (int p : ports) s += std::to_string(p) + " ";
  s += "\n";
  (void)!write(fd, s.data(), s.size());
  close(fd);
}

// Turns Nagle off on each accepted socket. Running out of descriptors (no_descriptors) does not
// end the loop: it waits 10 ms and retries, so a burst of tunnels only delays new accepts. Any
// other error ends the loop.
asio::awaitable<void> AcceptLoop(tcp::acceptor& a,
                                 std::function<asio::awaitable<void>(tcp::socket)> fn) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(nt);
    if (ec) {
      if (ec == asio::error::no_descriptors) {
        asio::steady_timer t(a.get_executor(), 10ms);
        co_await t.async_wait(nt);
        continue;
      }
      co_return;
    }
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(a.get_executor(), fn(std::move(s)), asio::detached);
  }
}

// Copies one direction. Data that arrives together with an error is still written before the loop
// ends. Afterwards the other socket is half-closed so the far side sees EOF; any error from that
// shutdown is ignored.
asio::awaitable<void> Pipe(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), nt);
    if (n) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), nt);
      if (wec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
}

// TCP targets: source (sends `bytes`, then FIN), sink (reads to FIN, answers "k"), echo,
// an HTTP server whose GET answer carries `bytes`, and trivial relays to source and sink.
Forked StartOrigins(uint64_t bytes) {
  // Everything in this lambda runs in the forked child with its own io_context, so the targets'
  // CPU is not charged to this process.
  return Forked([bytes](int fd) {
    asio::io_context io(1);
    auto any = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    tcp::acceptor source(io, any), sink(io, any), echo(io, any), http(io, any), toSource(io, any),
        toSink(io, any);
    // A backlog of 4096 lets many concurrent connects queue instead of being refused.
    for (auto* a : {&source, &sink, &echo, &http, &toSource, &toSink}) a->listen(4096);
    // The two relays forward to these endpoints, so they are read before the handlers are built.
    const auto sourceEp = source.local_endpoint(), sinkEp = sink.local_endpoint();
    auto serveSource = [bytes](tcp::socket s) -> asio::awaitable<void> {
      std::vector<char> buf(kChunk, 'x');
      // The last chunk is trimmed, so exactly `bytes` go out before the FIN; then it waits for the
      // client's close.
      for (uint64_t sent = 0; sent < bytes;) {
        const size_t n = std::min<uint64_t>(buf.size(), bytes - sent);
        auto [ec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), nt);
        if (ec) co_return;
        sent += n;
      }
      s.shutdown(tcp::socket::shutdown_send);
      char c;
      co_await s.async_read_some(asio::buffer(&c, 1), nt);
    };
    auto serveSink = [](tcp::socket s) -> asio::awaitable<void> {
      std::vector<char> buf(kChunk);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nt);
        if (ec) break;
      }
      // The receipt is written only after EOF, so Upload's timing covers delivery to this end.
      co_await asio::async_write(s, asio::buffer("k", 1), nt);
      s.shutdown(tcp::socket::shutdown_send);
    };
    auto serveEcho = [](tcp::socket s) -> asio::awaitable<void> {
      char buf[16384];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nt);
        if (ec) co_return;
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), nt);
        if (wec) co_return;
      }
    };
    // Reads only up to the end of the request head, then answers once with a Content-Length of
    // `bytes` followed by that many bytes. The connection then waits for the client's close.
    auto serveHttp = [bytes](tcp::socket s) -> asio::awaitable<void> {
      std::string req;
      char tmp[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), nt);
        if (ec) co_return;
        req.append(tmp, n);
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(head), nt);
      std::vector<char> buf(kChunk, 'h');
      for (uint64_t sent = 0; sent < bytes;) {
        const size_t n = std::min<uint64_t>(buf.size(), bytes - sent);
        auto [ec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), nt);
        if (ec) co_return;
        sent += n;
      }
      char c;
      co_await s.async_read_some(asio::buffer(&c, 1), nt);
    };
    // Builds a handler that dials target and pipes both directions. The spawned coroutine's
    // captures hold both sockets by shared_ptr, so the client-to-target direction keeps them alive
    // after this handler returns. The handler itself returns when the target-to-client direction
    // ends.
    auto relayTo = [](tcp::endpoint target) {
      return [target](tcp::socket s) -> asio::awaitable<void> {
        auto up = std::make_shared<tcp::socket>(s.get_executor());
        auto [ec] = co_await up->async_connect(target, nt);
        if (ec) co_return;
        up->set_option(tcp::no_delay(true));
        auto down = std::make_shared<tcp::socket>(std::move(s));
        auto ex = down->get_executor();
        asio::co_spawn(
            ex, [up, down]() { return Pipe(*down, *up); }, asio::detached);
        co_await Pipe(*up, *down);
      };
    };
    asio::co_spawn(io, AcceptLoop(source, serveSource), asio::detached);
    asio::co_spawn(io, AcceptLoop(sink, serveSink), asio::detached);
    asio::co_spawn(io, AcceptLoop(echo, serveEcho), asio::detached);
    asio::co_spawn(io, AcceptLoop(http, serveHttp), asio::detached);
    asio::co_spawn(io, AcceptLoop(toSource, relayTo(sourceEp)), asio::detached);
    asio::co_spawn(io, AcceptLoop(toSink, relayTo(sinkEp)), asio::detached);
    // This order is the order Origins reads by index: source, sink, echo, http, relay to source,
    // relay to sink.
    WritePorts(fd, {sourceEp.port(), sinkEp.port(), echo.local_endpoint().port(),
                    http.local_endpoint().port(), toSource.local_endpoint().port(),
                    toSink.local_endpoint().port()});
    io.run();
  });
}

struct Origins {
  Forked proc;
  uint16_t source, sink, echo, http, relaySource, relaySink;
  // Each port is taken by position; at() throws if the child reported fewer than six.
  explicit Origins(uint64_t bytes)
      : proc(StartOrigins(bytes)),
        source(proc.ports.at(0)),
        sink(proc.ports.at(1)),
        echo(proc.ports.at(2)),
        http(proc.ports.at(3)),
        relaySource(proc.ports.at(4)),
        relaySink(proc.ports.at(5)) {}
};

// The testbed endpoint (optionally serving raw QUIC streams, optionally behind the impairing
// relay) in a child process. Ports: endpoint, relay (or the endpoint again).
struct Bed {
  // Set up in the parent before the fork, so the parent keeps the endpoint key material for the
  // client side.
  testbed::Testbed tb;
  std::optional<Forked> proc;
  // Taken from the child's line: anything TunnelEndpoint::Start writes into tb after the fork
  // stays in the child's copy.
  uint16_t quicPort = 0, relayPort = 0;
  Bed(const std::filesystem::path& dir, const std::vector<internal::Bytes>& devices,
      uint64_t maxStreams, bool raw, std::optional<testbed::UdpRelay::Impairment> imp) {
    tb.opts.dir = dir / "bed";
    std::filesystem::create_directories(tb.opts.dir);
    tb.opts.maxStreams = maxStreams;
    // PKI and enrollment happen before the fork, so the child's copy of tb already has them.
    if (auto r = testbed::InitPKI(tb); !r) throw std::runtime_error(r.error().message());
    for (auto& d : devices) tb.Enroll(d);
    proc.emplace([this, raw, imp](int fd) {
      asio::io_context io(1);
      auto ep = testbed::TunnelEndpoint::Start(io, tb);
      // Exits without writing any ports, which makes the parent's Forked throw.
      if (!ep) _exit(1);
      if (raw) (*ep)->ServeRawStreams();
      std::unique_ptr<testbed::UdpRelay> relay;
      // Without an impairment, the second port reported is the endpoint's own, so callers can
      // always dial relayPort.
      uint16_t rp = tb.quicPort;
      if (imp) {
        relay = testbed::UdpRelay::Start(
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), tb.quicPort));
        // The same impairment is applied in both directions.
        relay->SetBoth(*imp);
        rp = relay->port();
      }
      WritePorts(fd, {tb.quicPort, rp});
      // Keeps run() going whatever is queued; the child ends only when killed.
      auto work = asio::make_work_guard(io);
      io.run();
    });
    quicPort = proc->ports.at(0);
    relayPort = proc->ports.at(1);
  }
};

// ---- client side helpers ----

tcp::socket Connect(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.set_option(tcp::no_delay(true));
  return s;
}

// Kernel send and receive timeouts on the blocking socket. A stalled transfer fails with an error
// after t instead of hanging, which ends the read or write loop of Download or Upload.
void SetTimeouts(tcp::socket& s, std::chrono::seconds t) {
  timeval tv{.tv_sec = static_cast<time_t>(t.count()), .tv_usec = 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads the reply head and not a byte beyond it (the tunnel's first bytes stay for the caller):
// a look at what has arrived, then exactly the head is taken. Reading it byte by byte instead
// cost the open figure some 40 system calls of the client's own.
bool Tunnel(tcp::socket& s, uint16_t target) {
  // A peek shows what has arrived without taking it; then only the bytes up to and including the
  // blank line are read. Example: head holds "...OK\r\n\r", so kept is 3; a peek of "\nXY" makes
  // seen "\r\n\r\nXY", end 0 and take 0 + 4 - 3 = 1. Only "\n" is read, and "XY" is left for the
  // caller. With no end in sight, all n peeked bytes are taken.
  const std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string head;
  char buf[512];
  for (;;) {
    boost::system::error_code ec;
    const size_t n = s.receive(asio::buffer(buf), tcp::socket::message_peek, ec);
    // EOF or an error before the blank line means no tunnel.
    if (ec || n == 0) return false;
    // The end of the head may begin in what was already taken.
    const size_t kept = std::min<size_t>(head.size(), 3);
    const std::string seen = head.substr(head.size() - kept) + std::string(buf, n);
    const size_t end = seen.find("\r\n\r\n");
    const size_t take = end == std::string::npos ? n : end + 4 - kept;
    if (asio::read(s, asio::buffer(buf, take), ec) != take || ec) return false;
    head.append(buf, take);
    if (end != std::string::npos) return head.rfind("HTTP/1.1 200", 0) == 0;
  }
}

// Reads to EOF (or the time limit); MB/s of what arrived.
double Download(tcp::socket& s, uint64_t expect, uint64_t* gotOut = nullptr) {
  // Times from the first read to EOF, an error or the socket timeout. gotOut lets callers divide
  // CPU by what actually arrived.
  std::vector<char> buf(kChunk);
  uint64_t got = 0;
  auto t0 = clk::now();
  boost::system::error_code ec;
  while (!ec) got += s.read_some(asio::buffer(buf), ec);
  const double sec = Secs(t0, clk::now());
  if (got != expect)
    std::fprintf(stderr, "download: got %llu of %llu bytes\n", (unsigned long long)got,
                 (unsigned long long)expect);
  if (gotOut) *gotOut = got;
  return got / sec / 1e6;
}

double Upload(tcp::socket& s, uint64_t bytes) {
  std::vector<char> buf(kChunk, 'u');
  auto t0 = clk::now();
  uint64_t sent = 0;
  boost::system::error_code ec;
  // Stops at the first write error. sent counts only what was written, and the rate is computed
  // from that.
  while (sent < bytes && !ec) {
    const size_t n = std::min<uint64_t>(buf.size(), bytes - sent);
    sent += asio::write(s, asio::buffer(buf.data(), n), ec);
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
  char c;
  asio::read(s, asio::buffer(&c, 1), ec);  // the sink's receipt once it has read everything
  if (ec || sent != bytes)
    std::fprintf(stderr, "upload: %s after %llu bytes\n", ec.message().c_str(),
                 (unsigned long long)sent);
  return sent / Secs(t0, clk::now()) / 1e6;
}

struct Percentiles {
  double p50, p99;
};
Percentiles Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Sorts its copy. With 100 samples, p50 is element 50 and p99 is element min(99, 99) = 99.
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The proxy under test (`ravik-cli l4-http-proxy`; RAVIK_BENCH_CLI names another build of it,
// to measure two builds in one run), pointed at a QUIC port.
struct Proxy {
  std::unique_ptr<Child> child;
  uint16_t port_ = 0;
  Proxy(const ravik::testing::TempDir& dir, const ravik::testing::ProxyFiles& files,
        uint16_t quicPort, const std::vector<std::string>& extra = {}) {
    // A non-empty RAVIK_BENCH_CLI replaces the built CLI.
    const char* other = std::getenv("RAVIK_BENCH_CLI");
    port_ = ravik::testing::FreePort();
    std::vector<std::string> argv{other && *other ? other : RAVIK_CLI_PATH,
                                  "--provider",
                                  files.providerPath,
                                  "l4-http-proxy",
                                  "--config",
                                  files.configPath,
                                  "--bind",
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(port_),
                                  "--connect-port",
                                  std::to_string(quicPort)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(argv, Child::Options{.cwd = dir.path().string()});
    // After the log line, connects are retried up to 300 times, 20 ms apart (about 6 s), until one
    // succeeds. If none does, construction throws with the proxy's stderr.
    if (!child->WaitFor("listening on 127.0.0.1:" + std::to_string(port_), 2, 60s))
      throw std::runtime_error("proxy did not start: " + child->Err());
    asio::io_context io;
    for (int i = 0; i < 300; ++i) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("proxy does not accept: " + child->Err());
  }
  ~Proxy() {
    // SIGTERM first; SIGKILL only if Wait reports failure within 30 s.
    child->Signal(SIGTERM);
    if (child->Wait(30s) < 0) child->Signal(SIGKILL);
  }
  uint16_t port() const { return port_; }
  pid_t pid() { return child->pid(); }
};

// Down and up through the proxy: MB/s and the proxy's CPU seconds per GiB.
void ProxyTransfers(const std::string& prefix, Proxy& proxy, const Origins& o, uint64_t bytes,
                    std::chrono::seconds limit = 600s) {
  // CPU is sampled after the tunnel is open, so the handshake and the CONNECT are outside the
  // figure. The download figure divides by the bytes that arrived, the upload figure by the bytes
  // requested: 2 CPU seconds over 1 GiB gives 2.
  asio::io_context io;
  {
    auto s = Connect(io, proxy.port());
    SetTimeouts(s, limit);
    if (!Tunnel(s, o.source)) throw std::runtime_error("tunnel to source refused");
    const double c0 = ProcCpu(proxy.pid());
    uint64_t got = 0;
    const double mbps = Download(s, bytes, &got);
    Result(prefix + ".down", mbps);
    Result(prefix + ".down.cpu", (ProcCpu(proxy.pid()) - c0) / (got / kGiB));
  }
  {
    auto s = Connect(io, proxy.port());
    SetTimeouts(s, limit);
    if (!Tunnel(s, o.sink)) throw std::runtime_error("tunnel to sink refused");
    const double c0 = ProcCpu(proxy.pid());
    const double mbps = Upload(s, bytes);
    Result(prefix + ".up", mbps);
    Result(prefix + ".up.cpu", (ProcCpu(proxy.pid()) - c0) / (bytes / kGiB));
  }
}

// ---- raw QUIC stream: the stack's ceiling as used here ----

class RawStreamApp : public api::QuicApp {
 public:
  // head_ is the mode byte followed by the size as 8 bytes, most significant first: for 2^30
  // bytes, bytes 1 to 8 are 00 00 00 00 40 00 00 00. In 'D' mode only the head is sent; otherwise
  // `bytes` of payload.
  RawStreamApp(api::QuicConn& q, char mode, uint64_t bytes)
      : q_(q), mode_(mode), bytes_(bytes), payload_(256 * 1024, 'r'), done_event_(q.executor()) {
    head_[0] = static_cast<uint8_t>(mode);
    for (int i = 0; i < 8; ++i) head_[1 + i] = static_cast<uint8_t>(bytes >> (56 - 8 * i));
    toSend_ = mode == 'D' ? sizeof head_ : bytes;
  }
  // Opens one bidirectional stream and asks the connection to write, which leads to writevStream.
  void Open() {
    ngtcp2_conn_open_bidi_stream(q_.native(), &sid_, nullptr);
    q_.scheduleWrite();
  }
  asio::awaitable<void> Done() {
    while (!done_) co_await done_event_.Wait();
  }
  uint64_t received() const { return received_; }

  int handshakeCompleted() override { return 0; }
  int recvStreamData(int64_t sid, const uint8_t*, size_t len, bool fin) override {
    // Data is counted and its flow-control credit returned at once, for the stream and the
    // connection alike, so the receive window never holds the sender back. The peer's FIN ends the
    // run.
    received_ += len;
    ngtcp2_conn_extend_max_stream_offset(q_.native(), sid, len);
    ngtcp2_conn_extend_max_offset(q_.native(), len);
    if (fin) {
      done_ = true;
      done_event_.Notify();
    }
    return 0;
  }
  int ackedStreamData(int64_t, uint64_t) override { return 0; }
  int streamClose(int64_t, uint64_t) override { return 0; }
  int streamReset(int64_t, uint64_t) override { return 0; }
  int streamStopSending(int64_t, uint64_t) override { return 0; }
  int extendMaxStreamData(int64_t) override {
    // Lets writevStream offer data again after blockStream.
    blocked_ = false;
    return 0;
  }
  void extendMaxLocalStreamsBidi() override {}
  ngtcp2_ssize writevStream(int64_t* sid, int* fin, ngtcp2_vec* vec, size_t) override {
    // Offers at most one vector: the unsent rest of the head in 'D' mode, otherwise up to 256 KiB
    // taken again and again from the same payload buffer. fin is set when that vector covers
    // everything left. Nothing is offered before Open, while blocked, or after the FIN.
    if (sid_ < 0 || blocked_ || finSent_) return 0;
    *sid = sid_;
    const uint64_t left = toSend_ - sent_;
    if (mode_ == 'D') {
      vec[0] = {head_ + sent_, static_cast<size_t>(left)};
    } else {
      vec[0] = {payload_.data(), static_cast<size_t>(std::min<uint64_t>(left, payload_.size()))};
    }
    *fin = vec[0].len == left;
    return 1;
  }
  int addWriteOffset(int64_t, size_t n) override {
    // Advances by what the stack actually took, which may be less than offered; reaching toSend_
    // marks the FIN as sent.
    sent_ += n;
    if (sent_ == toSend_) finSent_ = true;
    return 0;
  }
  void blockStream(int64_t) override { blocked_ = true; }
  void shutdownStreamWrite(int64_t) override { finSent_ = true; }
  void connectionClosed(const Error& err) override {
    // An error is printed only if the connection closes before the stream's FIN arrived; either
    // way Done returns.
    if (!done_) std::fprintf(stderr, "raw: %s\n", err.message().c_str());
    done_ = true;
    done_event_.Notify();
  }

 private:
  api::QuicConn& q_;
  char mode_;
  uint64_t bytes_;
  std::vector<uint8_t> payload_;
  uint8_t head_[9];
  // toSend_ is 9 in 'D' mode and `bytes` otherwise.
  uint64_t toSend_, sent_ = 0, received_ = 0;
  // -1 until Open assigns the stream id.
  int64_t sid_ = -1;
  bool blocked_ = false, finSent_ = false, done_ = false;
  internal::AsyncEvent done_event_;
};

// One QUIC stream against the testbed endpoint serving raw streams, with no HTTP/3 and no proxy:
// one download and one upload.
void RawSection(const Args& a, const ravik::testing::TempDir& dir) {
  const uint64_t bytes = a.mib << 20;
  auto kp = internal::GenerateEcKeyPair();
  // The endpoint runs in a child with raw streams on and this one key enrolled.
  Bed bed(dir.path(), {kp->publicDER}, 100, true, std::nullopt);
  const uint8_t* p = kp->privateDER.data();
  auto key = internal::AdoptPKey(d2i_AutoPrivateKey(nullptr, &p, (long)kp->privateDER.size()));
  auto tls = api::PrepareTlsConfig(key, bed.tb.endpointKey, *internal::GenerateCert(key),
                                   "masque.testbed.invalid", false);
  for (char mode : {'D', 'U'}) {
    // Each mode gets its own io_context, UDP socket and connection, so the second transfer starts
    // with a fresh handshake.
    asio::io_context io(1);
    const asio::ip::udp::endpoint remote(asio::ip::make_address("127.0.0.1"), bed.quicPort);
    auto sock = api::listenUDPForEndpoint(io.get_executor(), remote);
    auto udp = std::make_shared<api::UDPSocket>(std::move(*sock));
    auto q = *api::QuicConn::New(io.get_executor(), udp, remote, tls, std::nullopt);
    RawStreamApp app(*q, mode, bytes);
    q->setApp(&app);
    double mbps = 0, cpu = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          q->Start();
          if (auto hs = co_await q->Handshake(); !hs) {
            std::fprintf(stderr, "raw handshake: %s\n", hs.error().message().c_str());
            co_return;
          }
          // Timing and CPU start after the handshake and stop when Done returns.
          const double c0 = SelfCpu();
          auto t0 = clk::now();
          app.Open();
          co_await app.Done();
          mbps = bytes / Secs(t0, clk::now()) / 1e6;
          cpu = (SelfCpu() - c0) / (bytes / kGiB);
          if (mode == 'D' && app.received() != bytes)
            std::fprintf(stderr, "raw download: got %llu bytes\n",
                         (unsigned long long)app.received());
          // app is destroyed before q at the end of this iteration, so q is detached from it
          // first.
          q->setApp(nullptr);
          q->Close(0);
          udp->close();
        },
        asio::detached);
    io.run();
    // mbps and cpu stay 0 if the handshake failed.
    Result(std::string("raw.") + (mode == 'D' ? "down" : "up"), mbps);
    Result(std::string("raw.") + (mode == 'D' ? "down" : "up") + ".cpu", cpu);
  }
}

// ---- sections ----

void TcpSection(const Args& a) {
  // Both transfers go through the origins' own relays, one extra TCP hop, as the baseline for the
  // proxied figures.
  const uint64_t bytes = a.mib << 20;
  Origins o(bytes);
  asio::io_context io;
  auto d = Connect(io, o.relaySource);
  Result("tcp.down", Download(d, bytes));
  auto u = Connect(io, o.relaySink);
  Result("tcp.up", Upload(u, bytes));
}

void PathSection(const Args& a, const ravik::testing::TempDir& dir) {
  const uint64_t bytes = a.mib << 20;
  ravik::testing::KeyFiles dev(dir, "device");
  // Endpoint child allowing 100 streams, with this device enrolled; files points the proxy at the
  // endpoint's public key.
  Bed bed(dir.path(), {dev.spki}, 100, false, std::nullopt);
  Origins o(bytes);
  ravik::testing::ProxyFiles files(dir, dev, bed.tb.endpointPubKeyPEM);
  Proxy proxy(dir, files, bed.quicPort);
  ProxyTransfers("path", proxy, o, bytes);
  // A plain (not CONNECT) request forwarded by the proxy through a tunnel.
  asio::io_context io;
  auto s = Connect(io, proxy.port());
  // Absolute-form GET to the proxy for the http origin, which answers with a body of `bytes`.
  const std::string req =
      "GET http://127.0.0.1:" + std::to_string(o.http) + "/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const double c0 = ProcCpu(proxy.pid());
  auto t0 = clk::now();
  asio::write(s, asio::buffer(req));
  std::vector<char> buf(kChunk);
  uint64_t got = 0;
  std::string head;
  boost::system::error_code ec;
  size_t bodyStart = std::string::npos;
  // Reads until the end of the head is in hand; whatever came after it already counts as body.
  // Example: 65,596 bytes read with the blank line at 56 give got = 65,596 - 56 - 4 = 65,536.
  while (bodyStart == std::string::npos && !ec) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    head.append(buf.data(), n);
    bodyStart = head.find("\r\n\r\n");
  }
  if (bodyStart != std::string::npos) got = head.size() - bodyStart - 4;
  while (got < bytes && !ec) got += s.read_some(asio::buffer(buf), ec);
  // The time includes sending the request and the proxy's tunnel setup.
  Result("fwd.down", got / Secs(t0, clk::now()) / 1e6);
  Result("fwd.down.cpu", (ProcCpu(proxy.pid()) - c0) / (got / kGiB));
}

// Runs the Go client; returns its JSON result.
nlohmann::json GoClient(const std::string& key, uint16_t quicPort, uint16_t target,
                        const std::string& mode, uint64_t bytes, const std::string& pin = "",
                        const std::vector<std::string>& extra = {}) {
  // Runs the interop binary's client against the given endpoint and target; only the first line of
  // its stdout is parsed as JSON.
  std::vector<std::string> argv{ravik::testing::BuiltExecutable("ravik-interop"),
                                "client",
                                "--endpoint",
                                "127.0.0.1:" + std::to_string(quicPort),
                                "--key",
                                key,
                                "--target",
                                "127.0.0.1:" + std::to_string(target),
                                "--mode",
                                mode,
                                "--bytes",
                                std::to_string(bytes)};
  if (!pin.empty()) argv.insert(argv.end(), {"--pin", pin});
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = ravik::testing::Run(argv);
  auto line = r.out.substr(0, r.out.find('\n'));
  // No output line at all is fatal. A line with a non-zero status is still used, and the error is
  // printed.
  if (line.empty()) throw std::runtime_error("Go client failed: " + r.err);
  if (r.status != 0) std::fprintf(stderr, "Go client: %s\n", r.err.c_str());
  return nlohmann::json::parse(line);
}

void GoClientTransfers(const std::string& prefix, const std::string& key, uint16_t quicPort,
                       const Origins& o, uint64_t bytes,
                       const std::vector<std::string>& extra = {}) {
  // The figures are the Go client's own: the rate and CPU seconds it reports, per GiB downloaded
  // or requested.
  auto d = GoClient(key, quicPort, o.source, "down", bytes, "", extra);
  Result(prefix + ".down", d["mbps_down"].get<double>());
  Result(prefix + ".down.cpu",
         d["cpu_seconds"].get<double>() / (d["bytes_down"].get<double>() / kGiB));
  auto u = GoClient(key, quicPort, o.sink, "up", bytes, "", extra);
  Result(prefix + ".up", u["mbps_up"].get<double>());
  Result(prefix + ".up.cpu", u["cpu_seconds"].get<double>() / (bytes / kGiB));
}

void GoSection(const Args& a, const ravik::testing::TempDir& dir) {
  const uint64_t bytes = a.mib << 20;
  ravik::testing::KeyFiles dev(dir, "device"), epKey(dir, "endpoint");
  Origins o(bytes);
  // The Go endpoint with its own key and this device enrolled. The Go client runs first, then this
  // proxy against the same endpoint.
  ravik::testing::InteropEndpoint ep({.keyPath = epKey.keyPath, .enrolledPath = dev.pubPath});
  GoClientTransfers("gocli", dev.keyPath, ep.quicPort, o, bytes);
  ravik::testing::ProxyFiles files(dir, dev, epKey.pubPEM);
  Proxy proxy(dir, files, ep.quicPort);
  ProxyTransfers("goep", proxy, o, bytes);
}

// Connect plus CONNECT up to the reply head, in µs; the socket closes on return, ending the
// tunnel.
double OpenMicros(asio::io_context& io, uint16_t proxyPort, uint16_t target) {
  auto t0 = clk::now();
  auto s = Connect(io, proxyPort);
  if (!Tunnel(s, target)) throw std::runtime_error("tunnel refused");
  return std::chrono::duration<double, std::micro>(clk::now() - t0).count();
}

// Opens n tunnels at once, each proven by a 1-byte echo; the open time of each (µs). Tunnels
// that do not open within two minutes (e.g. beyond the proxy's connection cap) count as failed.
std::vector<double> OpenConcurrently(size_t n, uint16_t proxyPort, uint16_t echo,
                                     std::vector<std::unique_ptr<tcp::socket>>* keep,
                                     asio::io_context& cio, size_t* failed,
                                     std::vector<bool>* opened = nullptr) {
  // us[i] belongs to this call's i-th tunnel. Its sockets go after any already in keep, from base
  // on, so several calls can share one keep.
  std::vector<double> us(n, 0);
  const size_t base = keep->size();
  for (size_t i = 0; i < n; ++i) keep->push_back(std::make_unique<tcp::socket>(cio));
  size_t pending = n;
  // After 120 s this batch's sockets are closed; their pending operations then fail and count as
  // failed.
  asio::steady_timer limit(cio, 120s);
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    for (size_t i = base; i < keep->size(); ++i) (*keep)[i]->close(ignored);
  });
  for (size_t i = 0; i < n; ++i) {
    asio::co_spawn(
        cio,
        [&, i, s = (*keep)[base + i].get()]() -> asio::awaitable<void> {
          // Like the other steps, the CONNECT is written even if connect failed; errors are judged
          // together at the end. The time is taken once the reply head is in, whatever it says.
          auto t0 = clk::now();
          auto [cec] = co_await s->async_connect(
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxyPort), nt);
          if (!cec) s->set_option(tcp::no_delay(true));
          const std::string req = "CONNECT 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1\r\n\r\n";
          co_await asio::async_write(*s, asio::buffer(req), nt);
          asio::streambuf head;
          auto [rec, rn] = co_await asio::async_read_until(*s, head, "\r\n\r\n", nt);
          us[i] = std::chrono::duration<double, std::micro>(clk::now() - t0).count();
          std::string h(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
          char c = 'q';
          co_await asio::async_write(*s, asio::buffer(&c, 1), nt);
          auto [eec, en] = co_await asio::async_read(*s, asio::buffer(&c, 1), nt);
          if (cec || rec || eec || h.rfind("HTTP/1.1 200", 0) != 0) {
            ++*failed;
          } else if (opened) {
            (*opened)[base + i] = true;
          }
          // The last coroutine cancels the timer, so cio.run does not wait out the 120 s.
          if (--pending == 0) limit.cancel();
        },
        asio::detached);
  }
  cio.run();
  // Lets the caller run cio again; the sockets in keep stay open.
  cio.restart();
  return us;
}

void LatencySection(const Args& a, const ravik::testing::TempDir& dir) {
  ravik::testing::KeyFiles dev(dir, "device");
  Bed bed(dir.path(), {dev.spki}, 1000, false, std::nullopt);
  // Only the echo target is used, so the source size is 1.
  Origins o(1);
  ravik::testing::ProxyFiles files(dir, dev, bed.tb.endpointPubKeyPEM);
  asio::io_context io;
  {
    // The first tunnel of a fresh proxy includes the QUIC handshake.
    std::vector<double> first;
    // Three fresh proxies, each first tunnel paying for the QUIC handshake; each proxy stops when
    // its scope ends.
    for (int i = 0; i < 3; ++i) {
      Proxy fresh(dir, files, bed.quicPort);
      first.push_back(OpenMicros(io, fresh.port(), o.echo));
    }
    Result("open.first.p50", Summarize(first).p50);
  }
  Proxy proxy(dir, files, bed.quicPort);
  // Warm-up tunnel; the rounds below all run over an established connection.
  OpenMicros(io, proxy.port(), o.echo);  // the connection is up from here on
  std::vector<double> seq;
  for (size_t i = 0; i < a.rounds; ++i) seq.push_back(OpenMicros(io, proxy.port(), o.echo));
  auto st = Summarize(seq);
  Result("open.seq.p50", st.p50);
  Result("open.seq.p99", st.p99);
  std::vector<double> conc;
  size_t failed = 0;
  // rounds / 100 batches of 100, at least one: 500 rounds give 5 batches and 500 samples. Each
  // batch has its own cio and sockets, so its tunnels close before the next batch starts.
  for (size_t round = 0; round < std::max<size_t>(1, a.rounds / 100); ++round) {
    asio::io_context cio;
    std::vector<std::unique_ptr<tcp::socket>> socks;
    auto us = OpenConcurrently(100, proxy.port(), o.echo, &socks, cio, &failed);
    conc.insert(conc.end(), us.begin(), us.end());
  }
  st = Summarize(conc);
  Result("open.100.p50", st.p50);
  Result("open.100.p99", st.p99);
  if (failed) std::fprintf(stderr, "latency: %zu concurrent opens failed\n", failed);
  // `rounds` 1-byte round trips on one socket, reported as p50.
  auto rtts = [&](tcp::socket& s) {
    std::vector<double> us;
    char c = 'p';
    for (size_t i = 0; i < a.rounds; ++i) {
      auto t0 = clk::now();
      asio::write(s, asio::buffer(&c, 1));
      asio::read(s, asio::buffer(&c, 1));
      us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    }
    return Summarize(us);
  };
  // Direct to echo first, then through a tunnel to echo, with the same method.
  auto d = Connect(io, o.echo);
  Result("echo.tcp.p50", rtts(d).p50);
  auto t = Connect(io, proxy.port());
  Tunnel(t, o.echo);
  Result("echo.tunnel.p50", rtts(t).p50);
}

void ScaleSection(const Args& a, const ravik::testing::TempDir& dir) {
  ravik::testing::KeyFiles dev(dir, "device");
  // The endpoint's stream limit is the tunnel count plus 16.
  Bed bed(dir.path(), {dev.spki}, a.tunnels + 16, false, std::nullopt);
  Origins o(1);
  ravik::testing::ProxyFiles files(dir, dev, bed.tb.endpointPubKeyPEM);
  Proxy proxy(dir, files, bed.quicPort);
  asio::io_context io;
  // One tunnel first, so the QUIC connection and its buffers are already in rss0 and only the
  // tunnels' own memory is measured.
  OpenMicros(io, proxy.port(), o.echo);
  std::this_thread::sleep_for(200ms);
  const long rss0 = StatusKb(proxy.pid(), "VmRSS:");
  asio::io_context cio;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  size_t failed = 0;
  // Marks which tunnels opened, so only those are asked to echo below.
  std::vector<bool> opened(a.tunnels);
  auto t0 = clk::now();
  OpenConcurrently(a.tunnels, proxy.port(), o.echo, &socks, cio, &failed, &opened);
  const std::string n = std::to_string(a.tunnels);
  Result("scale." + n + ".open_s", Secs(t0, clk::now()));
  if (failed) {
    std::fprintf(stderr, "scale: %zu of %zu tunnels failed\n", failed, a.tunnels);
    Result("scale." + n + ".failed", failed);
  }
  std::this_thread::sleep_for(500ms);
  const long rss1 = StatusKb(proxy.pid(), "VmRSS:");
  // Example: 1000 tunnels with RSS up 20,000 kB give 20 kB per tunnel.
  Result("scale." + n + ".idle_kb", double(rss1 - rss0) / a.tunnels);
  // Each open tunnel echoes 16 KiB while the proxy's memory is sampled.
  std::atomic<bool> sampling{true};
  long peak = rss1;
  // Polls RSS every 5 ms while the echoes run, keeping the highest value.
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, StatusKb(proxy.pid(), "VmRSS:"));
      std::this_thread::sleep_for(5ms);
    }
  });
  asio::steady_timer limit(cio, 120s);
  size_t pending = 0;
  for (size_t i = 0; i < socks.size(); ++i) {
    if (!opened[i]) continue;
    // pending is counted up before cio.run starts any coroutine, so it cannot reach zero early.
    ++pending;
    asio::co_spawn(
        cio,
        [&, s = socks[i].get()]() -> asio::awaitable<void> {
          std::vector<char> out(16384, 'm'), in(16384);
          co_await asio::async_write(*s, asio::buffer(out), nt);
          co_await asio::async_read(*s, asio::buffer(in), nt);
          if (--pending == 0) limit.cancel();
        },
        asio::detached);
  }
  // After 120 s every socket is closed, so stuck echoes end.
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    for (auto& sp : socks) sp->close(ignored);
  });
  cio.run();
  sampling = false;
  sampler.join();
  // Peak over the baseline per tunnel, computed the same way as idle_kb.
  Result("scale." + n + ".busy_kb", double(peak - rss0) / a.tunnels);
}

void IdleSection(const Args& a, const ravik::testing::TempDir& dir) {
  ravik::testing::KeyFiles dev(dir, "device");
  // 100 tunnels are opened and left idle; after one second to settle, CPU and wakeups are measured
  // over `seconds`.
  Bed bed(dir.path(), {dev.spki}, 200, false, std::nullopt);
  Origins o(1);
  ravik::testing::ProxyFiles files(dir, dev, bed.tb.endpointPubKeyPEM);
  Proxy proxy(dir, files, bed.quicPort);
  asio::io_context cio;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  size_t failed = 0;
  OpenConcurrently(100, proxy.port(), o.echo, &socks, cio, &failed);
  std::this_thread::sleep_for(1s);
  const double c0 = ProcCpu(proxy.pid());
  const long w0 = Wakeups(proxy.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(a.seconds));
  // Scales to one minute: over 30 s the figures are doubled.
  const double perMin = 60.0 / a.seconds;
  Result("idle.cpu_per_min", (ProcCpu(proxy.pid()) - c0) * perMin);
  Result("idle.wakeups_per_min", (Wakeups(proxy.pid()) - w0) * perMin);
}

void LossySection(const Args& a, const ravik::testing::TempDir& dir) {
  const uint64_t bytes = a.mib << 20;
  ravik::testing::KeyFiles dev(dir, "device");
  // Loss fraction and one-way delay, which the relay applies in both directions.
  testbed::UdpRelay::Impairment imp{.loss = a.loss, .delay = std::chrono::milliseconds(a.delayMs)};
  Bed bed(dir.path(), {dev.spki}, 100, false, imp);
  Origins o(bytes);
  // The loss in percent, rounded, for the result names: 0.01 gives "1", so names start with
  // "lossy1".
  const std::string pct = std::to_string(static_cast<int>(a.loss * 100 + 0.5));
  ravik::testing::ProxyFiles files(dir, dev, bed.tb.endpointPubKeyPEM);
  {
    // The proxy, and after it the Go client, both dial the relay's port, not the endpoint's.
    Proxy proxy(dir, files, bed.relayPort);
    ProxyTransfers("lossy" + pct + ".ravik", proxy, o, bytes);
  }
  GoClientTransfers("lossy" + pct + ".gocli", dev.keyPath, bed.relayPort, o, bytes);
}

// One tunnel through a long path with a bottleneck (a tail-drop queue of one round trip at its
// rate unless given) to the Go endpoint: the proxy with its fixed windows and with windows growing
// to 16 MiB, the Go client with the same fixed windows and with growing ones. Results are
// prefixed long<RTT>. Not the testbed endpoint: it keeps at most 1 MiB of a stream's download
// unacknowledged, which caps any client at about 10 MB/s at 100 ms.
void LongSection(const Args& a, const ravik::testing::TempDir& dir) {
  const uint64_t bytes = a.mib << 20;
  ravik::testing::KeyFiles dev(dir, "device"), epKey(dir, "endpoint");
  // The default queue holds one round trip at the rate: 200 Mbit/s over 100 ms is 200e6 / 8 × 0.1
  // = 2,500,000 bytes.
  const uint64_t queue =
      a.queueBytes ? a.queueBytes : static_cast<uint64_t>(a.rateMbit * 1e6 / 8 * a.rttMs / 1000);
  // Half the round trip as delay in each direction: rttMs × 500 µs, so 100 ms gives 50 ms each
  // way.
  const testbed::UdpRelay::Impairment imp{.delay = std::chrono::microseconds(a.rttMs * 500),
                                          .rateMbit = a.rateMbit,
                                          .queueBytes = queue};
  Origins o(bytes);
  ravik::testing::InteropEndpoint ep({.keyPath = epKey.keyPath, .enrolledPath = dev.pubPath});
  // This relay runs in this process and forwards to the Go endpoint's port.
  auto relay = testbed::UdpRelay::Start(
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), ep.quicPort));
  relay->SetBoth(imp);
  const uint16_t via = relay->port();
  const std::string p = "long" + std::to_string(a.rttMs);
  // The bottleneck in MB/s, to compare with the rates: 200 Mbit/s gives 25.
  Result(p + ".bottleneck", a.rateMbit / 8);
  ravik::testing::ProxyFiles files(dir, dev, epKey.pubPEM);
  {
    Proxy proxy(dir, files, via);
    // 120 s socket timeouts, so a stalled transfer ends with what arrived.
    ProxyTransfers(p + ".fixed", proxy, o, bytes, 120s);
  }
  {
    Proxy proxy(dir, files, via, {"--max-window", "16MiB"});
    ProxyTransfers(p + ".grow", proxy, o, bytes, 120s);
  }
  // Fixed windows: start and maximum are equal, 1,000,000 per stream and 10,000,000 per
  // connection. Growing windows below use the same start, up to 16 MiB per stream and 32 MiB per
  // connection.
  GoClientTransfers(p + ".gofixed", dev.keyPath, via, o, bytes,
                    {"--stream-window", "1000000", "--max-stream-window", "1000000",
                     "--conn-window", "10000000", "--max-conn-window", "10000000"});
  GoClientTransfers(p + ".gogrow", dev.keyPath, via, o, bytes,
                    {"--stream-window", "1000000", "--max-stream-window", "16777216",
                     "--conn-window", "10000000", "--max-conn-window", "33554432"});
}

}  // namespace

int main(int argc, char** argv) {
  // A missing section exits with status 2, the same as an unknown one.
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: ravik_bench_suite tcp|raw|path|go|latency|scale|idle|lossy|long [--mib N] "
                 "[--seconds S] [--tunnels N] [--rounds N] [--loss P] [--delay-ms D] [--rtt-ms R] "
                 "[--rate-mbit M] [--queue-bytes B]\n");
    return 2;
  }
  Args a;
  a.section = argv[1];
  // Flags after the section come in pairs, and unknown keys are ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--mib") a.mib = std::stoull(v);
    if (k == "--seconds") a.seconds = std::stod(v);
    if (k == "--tunnels") a.tunnels = std::stoul(v);
    if (k == "--rounds") a.rounds = std::stoul(v);
    if (k == "--loss") a.loss = std::stod(v);
    if (k == "--delay-ms") a.delayMs = std::stoi(v);
    if (k == "--rtt-ms") a.rttMs = std::stoi(v);
    if (k == "--rate-mbit") a.rateMbit = std::stod(v);
    if (k == "--queue-bytes") a.queueBytes = std::stoull(v);
  }
  // The soft descriptor limit is raised to the hard one, since thousands of tunnel sockets stay
  // open in this process.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Writes to closed peers return errors instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    // One temporary directory for the section's keys, configurations and endpoint files.
    ravik::testing::TempDir dir;
    // Each section creates its child processes itself, and their destructors stop them when the
    // section returns or throws.
    const std::map<std::string, std::function<void()>> sections{
        {"tcp", [&] { TcpSection(a); }},
        {"raw", [&] { RawSection(a, dir); }},
        {"path", [&] { PathSection(a, dir); }},
        {"go", [&] { GoSection(a, dir); }},
        {"latency", [&] { LatencySection(a, dir); }},
        {"scale", [&] { ScaleSection(a, dir); }},
        {"idle", [&] { IdleSection(a, dir); }},
        {"lossy", [&] { LossySection(a, dir); }},
        {"long", [&] { LongSection(a, dir); }},
    };
    auto it = sections.find(a.section);
    if (it == sections.end()) {
      std::fprintf(stderr, "unknown section %s\n", a.section.c_str());
      return 2;
    }
    it->second();
  } catch (const std::exception& e) {
    // Any exception ends the run with status 1, reported with the section name.
    std::fprintf(stderr, "%s: %s\n", a.section.c_str(), e.what());
    return 1;
  }
  return 0;
}
