/*
 * Sets up and drives the processes of the interop tests. Key and config files are written first,
 * then the ravik-interop endpoint and the ravik-cli proxy run as child processes whose ports come
 * from their own output. The admin interface is reached with one-shot HTTP requests. Tunnel opens
 * a CONNECT through the proxy, and EchoTransfer pushes seeded pseudo-random bytes through an
 * established tunnel on two threads, comparing SHA-256 digests of what went out and what came
 * back.
 */
#include "support/interop_peer.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "config/config.hpp"
#include "internal/base64.hpp"
#include "internal/keys.hpp"
#include "support/sha256.hpp"

namespace ravik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// RAVIK_CLI_PATH is a build-time path, so the result is its sibling file whether or not that file
// exists.
std::string BuiltExecutable(const std::string& name) {
  return (std::filesystem::path(RAVIK_CLI_PATH).parent_path() / name).string();
}

namespace {

// Wraps the Base64 text at 64 characters per line, so a 124-character encoding becomes lines of 64
// and 60 between the BEGIN and END markers.
std::string Pem(const char* label, const internal::Bytes& der) {
  const std::string b64 = internal::Base64Encode(der);
  std::string out = std::string("-----BEGIN ") + label + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

// Names starting with '.' are skipped, which drops "." and ".."; a directory that cannot be opened
// counts as 0.
int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

// Splits the limit into seconds and microseconds (1500 ms gives 1 s and 500000 µs) and sets it for
// both directions. Blocking send and recv then fail with EAGAIN after that long instead of waiting
// forever.
void SetTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{.tv_sec = static_cast<time_t>(t.count() / 1000),
             .tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Throws with the generator's message when no key pair comes back, so a KeyFiles object always has
// both files on disk.
KeyFiles::KeyFiles(const TempDir& dir, const std::string& name) {
  auto kp = internal::GenerateEcKeyPair();
  if (!kp) throw std::runtime_error(kp.error().message());
  privateDER = kp->privateDER;
  spki = kp->publicDER;
  keyPath = dir / (name + ".key");
  pubPath = dir / (name + ".pub");
  pubPEM = Pem("PUBLIC KEY", spki);
  WriteFile(keyPath, Pem("EC PRIVATE KEY", privateDER));
  WriteFile(pubPath, pubPEM);
}

// The device key goes into the config as Base64 of its DER, and the pinned endpoint key as the
// given PEM text; a failed save throws.
ProxyFiles::ProxyFiles(const TempDir& dir, const KeyFiles& device,
                       const std::string& pinnedPubPEM) {
  config::Config c;
  c.PrivateKey = internal::Base64Encode(device.privateDER);
  c.EndpointV4 = "127.0.0.1";
  c.EndpointV6 = "::1";
  c.EndpointPubKey = pinnedPubPEM;
  c.ID = "interop-device";
  c.AccessToken = "interop-token";
  c.IPv4 = "172.16.0.2";
  c.IPv6 = "fd00::2";
  configPath = dir / "config.json";
  providerPath = dir / "provider.json";
  if (auto r = c.SaveConfig(configPath); !r) throw std::runtime_error(r.error().message());
  WriteFile(providerPath,
            std::string(R"({"sni": ")") + kSNI + R"(", "dns": ["127.0.0.1"]})" + "\n");
}

// Each optional flag is passed only when its option is non-empty, so the endpoint's own defaults
// apply otherwise.
InteropEndpoint::InteropEndpoint(Options opts) {
  std::vector<std::string> argv{BuiltExecutable("ravik-interop"), "endpoint", "--listen",
                                "127.0.0.1:" + std::to_string(opts.port)};
  if (!opts.keyPath.empty()) argv.insert(argv.end(), {"--key", opts.keyPath});
  if (!opts.enrolledPath.empty()) argv.insert(argv.end(), {"--enrolled", opts.enrolledPath});
  if (!opts.resetKey.empty()) argv.insert(argv.end(), {"--reset-key", opts.resetKey});
  child_ = std::make_unique<Child>(argv);
  if (!child_->WaitFor("ready ", 1, 30s)) {
    throw std::runtime_error("ravik-interop endpoint did not start: " + child_->Err());
  }
  // Both ports are taken from the ready line, because with port 0 the endpoint chooses its own and
  // nothing else reports them.
  std::smatch m;
  const std::string out = child_->Out();
  if (!std::regex_search(out, m,
                         std::regex(R"(quic=127\.0\.0\.1:(\d+) admin=127\.0\.0\.1:(\d+))"))) {
    throw std::runtime_error("unexpected ready line: " + out);
  }
  quicPort = static_cast<uint16_t>(std::stoi(m[1]));
  adminPort = static_cast<uint16_t>(std::stoi(m[2]));
}

std::string InteropEndpoint::Admin(const std::string& target, bool post) {
  return HttpOn(adminPort, target, post);
}

// HttpOn gives "" on any failure, and parsing "" throws, so a failed request surfaces here as a
// JSON parse error.
nlohmann::json InteropEndpoint::Records() {
  return nlohmann::json::parse(Admin("/records"));
}

// Waits after SIGKILL so the child is reaped before the object is reused or destroyed.
void InteropEndpoint::Kill() {
  child_->Signal(SIGKILL);
  child_->Wait(10s);
}

// An empty body and a failed request both give "", so callers cannot tell them apart.
std::string HttpOn(uint16_t port, const std::string& target, bool post) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return "";
  http::request<http::empty_body> req(post ? http::verb::post : http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req, ec);
  if (ec) return "";
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  return ec ? "" : res.body();
}

// The child runs with dir as its working directory, so any relative files it writes land in the
// test's temporary directory.
ProxyProcess::ProxyProcess(const TempDir& dir, const ProxyFiles& files, uint16_t connectPort,
                           std::vector<std::string> extra) {
  port = FreePort();
  std::vector<std::string> argv{
      RAVIK_CLI_PATH, "--provider",         files.providerPath, "l4-http-proxy",
      "--config",     files.configPath,     "--bind",           "127.0.0.1",
      "--port",       std::to_string(port), "--connect-port",   std::to_string(connectPort)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<Child>(argv, Child::Options{.cwd = dir.path().string()});
  if (!child_->WaitFor("listening on 127.0.0.1:" + std::to_string(port), 2, 60s)) {
    throw std::runtime_error("proxy did not start: " + child_->Err());
  }
  // The line can come out a moment before the socket accepts.
  asio::io_context io;
  // Up to 300 attempts 20 ms apart, about 6 s, before giving up.
  for (int i = 0; i < 300; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("proxy does not accept: " + child_->Err());
}

// Falls back to SIGKILL when Wait returns a negative value after 30 s.
ProxyProcess::~ProxyProcess() {
  child_->Signal(SIGTERM);
  if (child_->Wait(30s) < 0) child_->Signal(SIGKILL);
}

// Reads /proc, so this and Threads only work on Linux.
int ProxyProcess::Descriptors() const {
  return CountEntries("/proc/" + std::to_string(child_->pid()) + "/fd");
}

int ProxyProcess::Threads() const {
  return CountEntries("/proc/" + std::to_string(child_->pid()) + "/task");
}

// On a failed connect or write, reply_ stays empty and established() is false, with no exception.
Tunnel::Tunnel(uint16_t proxyPort, const std::string& target) : sock_(io_) {
  boost::system::error_code ec;
  sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxyPort), ec);
  if (ec) return;
  SetTimeouts(sock_.native_handle(), 60s);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  asio::write(sock_, asio::buffer(req), ec);
  if (ec) return;
  // Byte by byte: nothing after the head may be swallowed.
  char c;
  // Stops at the blank line, at 8192 bytes or at a read error or timeout; a partial head is kept
  // as it is.
  while (!reply_.ends_with("\r\n\r\n") && reply_.size() < 8192) {
    if (asio::read(sock_, asio::buffer(&c, 1), ec) != 1) break;
    reply_ += c;
  }
}

bool Tunnel::established() const {
  // Exact match only: another status, reason text or any extra header line makes this false.
  return reply_ == "HTTP/1.1 200 Connection Established\r\n\r\n";
}

std::string Tunnel::Echo(const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(sock_, asio::buffer(bytes), ec);
  if (ec) return "";
  std::string back(bytes.size(), '\0');
  // On error or timeout, only the bytes that did arrive are returned, so a short result marks a
  // failed echo.
  const size_t n = asio::read(sock_, asio::buffer(back), ec);
  back.resize(n);
  return back;
}

// Received data is thrown away. A FIN, or an error other than a timeout or EINTR such as a reset,
// gives true, and a timeout gives false.
bool Tunnel::AwaitEnd(std::chrono::milliseconds within) {
  SetTimeouts(sock_.native_handle(), within);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

Transfer EchoTransfer(Tunnel& t, size_t size, uint64_t seed, std::chrono::seconds limit) {
  Transfer r;
  const int fd = t.socket().native_handle();
  SetTimeouts(fd, limit);
  Digest sent{}, got{};
  const auto start = std::chrono::steady_clock::now();
  std::string sendError;
  bool sendStalled = false;  // read after join
  // The writer shares r.up, sent, sendError and sendStalled with this thread; these are read only
  // after join.
  std::thread writer([&] {
    std::mt19937_64 rng(seed);
    Sha256 md;
    std::vector<uint8_t> buf(64 * 1024);
    while (r.up < size) {
      const size_t n = std::min(buf.size(), size - r.up);
      // Each 64-bit draw fills 8 bytes; a 10-byte tail takes two draws, the second copying only 2
      // bytes, so a given seed always yields the same stream.
      for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&buf[i], &v, std::min<size_t>(8, n - i));
      }
      md.Update(buf.data(), n);
      size_t off = 0;
      while (off < n) {
        const ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) {
          sendStalled = errno == EAGAIN || errno == EWOULDBLOCK;
          sendError = std::string("send: ") + std::strerror(errno);
          return;
        }
        off += w;
      }
      r.up += n;
    }
    sent = md.Final();
    ::shutdown(fd, SHUT_WR);
  });
  Sha256 md;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      md.Update(buf.data(), n);
      r.down += n;
      continue;
    }
    if (n < 0) {
      r.stalled = errno == EAGAIN || errno == EWOULDBLOCK;
      r.error = std::string("recv: ") + std::strerror(errno);
    }
    break;
  }
  got = md.Final();
  if (!r.error.empty()) ::shutdown(fd, SHUT_RDWR);  // unblocks the writer
  writer.join();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.error.empty()) r.error = sendError;
  r.stalled = r.stalled || sendStalled;
  // Counts in both directions must equal size and the digests must match; matching counts with
  // different bytes is not exact.
  r.exact = r.error.empty() && r.up == size && r.down == size && sent == got;
  return r;
}

}  // namespace ravik::testing
