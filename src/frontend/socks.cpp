// SOCKS5 (RFC 1928, with RFC 1929's username/password) and SOCKS4/4a on the HTTP proxy's port:
// the opening byte, the handshakes and the replies.
#include "frontend/socks.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "frontend/auth.hpp"
#include "internal/host_port.hpp"

namespace ravik::frontend {

namespace {

constexpr std::uint8_t kSocks4 = 0x04;
constexpr std::uint8_t kSocks5 = 0x05;
constexpr std::uint8_t kCmdConnect = 0x01;

// SOCKS5 methods and address types.
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kUsernamePassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethods = 0xFF;
constexpr std::uint8_t kAddrIPv4 = 0x01;
constexpr std::uint8_t kAddrDomain = 0x03;
constexpr std::uint8_t kAddrIPv6 = 0x04;

// RFC 1929's sub-negotiation.
constexpr std::uint8_t kPasswordAuthVersion = 0x01;
constexpr std::uint8_t kPasswordAuthOK = 0x00;
constexpr std::uint8_t kPasswordAuthFailed = 0x01;

// SOCKS4's user id and 4a's host name: longer ones are refused, so a client that never sends
// the terminating zero cannot make the buffer grow.
constexpr std::size_t kMaxSocks4Field = 255;

// The client's bytes as c.buf holds them.
const std::uint8_t* bytes(LocalClient& c) {
  return static_cast<const std::uint8_t*>(c.buf.data().data());
}

// Reads until c.buf holds at least n bytes. False when the client ends or fails first.
asio::awaitable<bool> fill(LocalClient& c, std::size_t n) {
  while (c.buf.size() < n) {
    auto [ec, got] = co_await c.sock.async_read_some(
        c.buf.prepare(std::max<std::size_t>(n - c.buf.size(), 512)), httpNothrow);
    c.buf.commit(got);
    if (ec) co_return false;
  }
  co_return true;
}

// Takes n bytes that c.buf holds as text.
std::string take(LocalClient& c, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(bytes(c)), n);
  c.buf.consume(n);
  return s;
}

std::uint16_t bigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

asio::awaitable<bool> send(LocalClient& c, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(data), httpNothrow);
  co_return !ec;
}

asio::awaitable<void> refuse(LocalClient& c, std::uint8_t version, SocksReply code) {
  co_await send(c, socksReplyBytes(version, code));
}

// A host name as the client gave it, good for a CONNECT target: not empty, and nothing that
// could pass for the end of a field or a line further on.
bool plausibleHostName(std::string_view host) {
  return !host.empty() && std::none_of(host.begin(), host.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string targetOf(std::string_view host, std::uint16_t port) {
  return internal::JoinHostPort(host, std::to_string(port));
}

// A zero-terminated SOCKS4 field. Empty when it runs past kMaxSocks4Field bytes or, setting
// ended, when the client ends first.
asio::awaitable<std::optional<std::string>> readZeroTerminated(LocalClient& c, bool& ended) {
  for (;;) {
    const std::size_t have = std::min(c.buf.size(), kMaxSocks4Field + 1);
    const void* end = std::memchr(bytes(c), 0, have);
    if (end != nullptr) {
      const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - bytes(c));
      std::string s = take(c, len);
      c.buf.consume(1);
      co_return s;
    }
    if (have > kMaxSocks4Field) co_return std::nullopt;
    if (!co_await fill(c, c.buf.size() + 1)) {
      ended = true;
      co_return std::nullopt;
    }
  }
}

// SOCKS4: version, command, port, IPv4 address, user id and a zero; 4a puts 0.0.0.x (x not 0)
// in the address and the host name, with its own zero, behind the user id. A password cannot
// travel, so a proxy with credentials refuses every request.
asio::awaitable<std::optional<SocksRequest>> socks4Handshake(LocalClient& c,
                                                             std::string_view authHeader) {
  if (!co_await fill(c, 8)) co_return std::nullopt;
  const std::uint8_t* b = bytes(c);
  const std::uint8_t command = b[1];
  const std::uint16_t port = bigEndian16(b + 2);
  asio::ip::address_v4::bytes_type ip;
  std::copy(b + 4, b + 8, ip.begin());
  c.buf.consume(8);
  if (command != kCmdConnect || !authHeader.empty()) {
    co_await refuse(c, kSocks4, SocksReply::generalFailure);
    co_return std::nullopt;
  }
  bool ended = false;
  const auto userId = co_await readZeroTerminated(c, ended);
  const bool named = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;  // 4a
  std::optional<std::string> host;
  if (userId && named) {
    host = co_await readZeroTerminated(c, ended);
  } else if (userId) {
    host = asio::ip::address_v4(ip).to_string();
  }
  if (ended) co_return std::nullopt;  // cut short: nothing to answer
  if (!host || !plausibleHostName(*host)) {
    co_await refuse(c, kSocks4, SocksReply::generalFailure);
    co_return std::nullopt;
  }
  co_return SocksRequest{kSocks4, targetOf(*host, port)};
}

// RFC 1929: version 1, then the user name and the password, each behind its length. Without
// credentials on the proxy any pair passes.
asio::awaitable<bool> socks5Password(LocalClient& c, std::string_view authHeader) {
  if (!co_await fill(c, 2)) co_return false;
  const std::uint8_t version = bytes(c)[0];
  const std::size_t userLen = bytes(c)[1];
  if (!co_await fill(c, 2 + userLen + 1)) co_return false;
  const std::size_t passLen = bytes(c)[2 + userLen];
  if (!co_await fill(c, 2 + userLen + 1 + passLen)) co_return false;
  c.buf.consume(2);
  const std::string user = take(c, userLen);
  c.buf.consume(1);
  const std::string pass = take(c, passLen);
  const bool ok = version == kPasswordAuthVersion &&
                  (authHeader.empty() || constantTimeEqual(makeAuthHeader(user, pass), authHeader));
  const std::array<char, 2> status{static_cast<char>(kPasswordAuthVersion),
                                   static_cast<char>(ok ? kPasswordAuthOK : kPasswordAuthFailed)};
  co_return co_await send(c, std::string_view(status.data(), status.size())) && ok;
}

// SOCKS5: the greeting (version, the methods the client offers), the chosen method's
// sub-negotiation, then the request (version, command, a reserved byte, the address with its
// type, the port).
asio::awaitable<std::optional<SocksRequest>> socks5Handshake(LocalClient& c,
                                                             std::string_view authHeader) {
  if (!co_await fill(c, 2)) co_return std::nullopt;
  const std::size_t methodCount = bytes(c)[1];
  if (!co_await fill(c, 2 + methodCount)) co_return std::nullopt;
  c.buf.consume(2);
  const std::string methods = take(c, methodCount);
  const auto offered = [&](std::uint8_t m) {
    return methods.find(static_cast<char>(m)) != methods.npos;
  };
  // With credentials only username/password will do; without, a client offering nothing else
  // gets it too, and whatever it sends passes.
  std::uint8_t method = kNoAcceptableMethods;
  if (authHeader.empty() && offered(kNoAuthentication)) {
    method = kNoAuthentication;
  } else if (offered(kUsernamePassword)) {
    method = kUsernamePassword;
  }
  const std::array<char, 2> choice{static_cast<char>(kSocks5), static_cast<char>(method)};
  if (!co_await send(c, std::string_view(choice.data(), choice.size()))) co_return std::nullopt;
  if (method == kNoAcceptableMethods) co_return std::nullopt;
  if (method == kUsernamePassword && !co_await socks5Password(c, authHeader)) {
    co_return std::nullopt;
  }

  if (!co_await fill(c, 4)) co_return std::nullopt;
  const std::uint8_t version = bytes(c)[0];
  const std::uint8_t command = bytes(c)[1];
  const std::uint8_t addressType = bytes(c)[3];
  if (version != kSocks5) co_return std::nullopt;  // not SOCKS5 any more: nothing to answer
  if (command != kCmdConnect) {
    co_await refuse(c, kSocks5, SocksReply::commandNotSupported);
    co_return std::nullopt;
  }
  std::string host;
  std::size_t headLen = 4;
  switch (addressType) {
    case kAddrIPv4: {
      if (!co_await fill(c, 4 + 4 + 2)) co_return std::nullopt;
      asio::ip::address_v4::bytes_type ip;
      std::copy(bytes(c) + 4, bytes(c) + 8, ip.begin());
      host = asio::ip::address_v4(ip).to_string();
      headLen += 4;
      break;
    }
    case kAddrIPv6: {
      if (!co_await fill(c, 4 + 16 + 2)) co_return std::nullopt;
      asio::ip::address_v6::bytes_type ip;
      std::copy(bytes(c) + 4, bytes(c) + 20, ip.begin());
      host = asio::ip::address_v6(ip).to_string();
      headLen += 16;
      break;
    }
    case kAddrDomain: {
      if (!co_await fill(c, 5)) co_return std::nullopt;
      const std::size_t len = bytes(c)[4];
      if (!co_await fill(c, 5 + len + 2)) co_return std::nullopt;
      host.assign(reinterpret_cast<const char*>(bytes(c)) + 5, len);
      headLen += 1 + len;
      break;
    }
    default:
      co_await refuse(c, kSocks5, SocksReply::addressTypeNotSupported);
      co_return std::nullopt;
  }
  const std::uint16_t port = bigEndian16(bytes(c) + headLen);
  c.buf.consume(headLen + 2);
  if (!plausibleHostName(host)) {
    co_await refuse(c, kSocks5, SocksReply::generalFailure);
    co_return std::nullopt;
  }
  co_return SocksRequest{kSocks5, targetOf(host, port)};
}

}  // namespace

asio::awaitable<ClientOpening> readOpening(LocalClient& c,
                                           std::chrono::steady_clock::duration idle) {
  using namespace asio::experimental::awaitable_operators;
  // A client usually sends right behind its connect: a byte already there is looked at at once,
  // sparing the timed wait.
  std::optional<asio::steady_timer> limit;
  for (;;) {
    std::uint8_t first = 0;
    boost::system::error_code ec;
    c.sock.receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (!ec)
      co_return first == kSocks5 || first == kSocks4 ? ClientOpening::socks : ClientOpening::http;
    if (ec != asio::error::would_block && ec != asio::error::try_again &&
        ec != asio::error::interrupted) {
      co_return ClientOpening::none;  // left: an orderly close or a reset
    }
    if (!limit) limit.emplace(c.sock.get_executor(), idle);
    // An idle connection ends quietly, as keep-alive connections do.
    auto ready = co_await (c.sock.async_wait(tcp::socket::wait_read, httpNothrow) ||
                           limit->async_wait(httpNothrow));
    if (ready.index() == 1) co_return ClientOpening::none;
  }
}

asio::awaitable<std::optional<SocksRequest>> readSocksRequest(LocalClient& c,
                                                              std::string_view authHeader) {
  std::optional<SocksRequest> req;
  if (!co_await fill(c, 1)) co_return req;
  const std::uint8_t version = bytes(c)[0];
  if (version == kSocks5) {
    req = co_await socks5Handshake(c, authHeader);
  } else if (version == kSocks4) {
    req = co_await socks4Handshake(c, authHeader);
  }
  co_return req;
}

std::string socksReplyBytes(std::uint8_t version, SocksReply code) {
  if (version == kSocks4) {
    // Version 0 of the reply, then granted (0x5A) or rejected (0x5B), port and address.
    std::string r(8, '\0');
    r[1] = static_cast<char>(code == SocksReply::succeeded ? 0x5A : 0x5B);
    return r;
  }
  // Version, reply, a reserved byte, then the bound address as IPv4 0.0.0.0 port 0.
  std::string r(10, '\0');
  r[0] = static_cast<char>(kSocks5);
  r[1] = static_cast<char>(code);
  r[3] = static_cast<char>(kAddrIPv4);
  return r;
}

SocksReply socksDialFailure(const Error& e) {
  const auto is = [&](boost::system::error_code ec) { return e.Is(ec); };
  // The stream proxy's own attempt time-out; a resolver's time-out behind it is no dial's.
  if (e.code() == std::error_code(boost::system::error_code(asio::error::timed_out))) {
    return SocksReply::ttlExpired;
  }
  if (is(asio::error::connection_refused)) return SocksReply::connectionRefused;
  if (is(asio::error::host_unreachable) || is(asio::error::network_unreachable) ||
      is(asio::error::host_not_found) || is(asio::error::host_not_found_try_again)) {
    return SocksReply::hostUnreachable;
  }
  return SocksReply::generalFailure;
}

asio::awaitable<void> closeSocksLingering(tcp::socket& s,
                                          std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  auto drop = [&s]() -> asio::awaitable<void> {
    std::array<char, 4096> scratch;
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(scratch), httpNothrow);
      if (rec) co_return;
    }
  };
  asio::steady_timer t(s.get_executor(), limit);
  co_await (drop() || t.async_wait(httpNothrow));
  s.close(ec);
}

}  // namespace ravik::frontend
