/*
 * Implements the proxy front end's connection-free helpers: header-name canonicalisation and
 * copying, host and port texts, Basic credentials and their comparison, HTTP dates and reply
 * heads, content sniffing, comma-token lookup and gzip decoding. Each function stands alone except
 * gzipDecoder. gzipDecoder keeps one zlib stream across Write calls, and Finish must come after
 * the last Write to tell a complete body from a cut one.
 */
#include "frontend/proxy_helpers.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include <openssl/crypto.h>

#include "internal/host_port.hpp"
#include "internal/text.hpp"
#include "internal/keys.hpp"

namespace ravik::cmd {

namespace {

// The characters allowed in an HTTP token: letters, digits and this punctuation.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Only s is lowered, so prefix must already be lowercase; "<HTML" matches "<html", but "<html"
// never matches "<HTML".
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Strips only spaces and tabs, the whitespace allowed around list items in a header value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A single non-token character keeps the name as it is. Otherwise the first letter and each letter
// after '-' go upper, the rest lower: "x-FORWARDED-for" becomes "X-Forwarded-For".
std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void copyHeader(http::fields& dst, const http::fields& src) {
  // insert (not set) keeps repeated fields, so a name with several values keeps them all, in
  // order.
  for (const auto& f : src) dst.insert(canonicalHeaderKey(f.name_string()), f.value());
}

// Several colons without brackets is read as a bare IPv6 host and only gets the default port:
// "::1" with "443" joins "::1" and "443". A SplitHostPort failure also falls through to the
// default port.
Result<std::string> authorityWithPort(std::string_view authority, std::string_view defaultPort) {
  if (authority.empty()) return Error::New("empty authority");
  const bool bracketed = authority.front() == '[';
  const size_t colons = static_cast<size_t>(std::count(authority.begin(), authority.end(), ':'));
  if (bracketed || colons == 1) {
    if (auto hp = internal::SplitHostPort(authority))
      return internal::JoinHostPort(hp->first, hp->second);
  }
  std::string_view host = authority;
  // A fully bracketed authority such as "[::1]" (no port) loses its brackets before joining.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return internal::JoinHostPort(host, defaultPort);
}

std::string makeAuthHeader(std::string_view username, std::string_view password) {
  // An empty string here means authentication is off, so both parts must be set.
  if (username.empty() || password.empty()) return {};
  std::string cred(username);
  cred += ':';
  cred += password;
  return "Basic " + internal::Base64Encode(std::string_view(cred));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Only a length difference returns early; CRYPTO_memcmp takes the same time wherever the bytes
  // differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string listenAddress(std::string_view bind, std::string_view port) {
  // Any colon marks an IPv6 literal: "::" with "8080" gives "[::]:8080".
  if (bind.find(':') != std::string_view::npos) {
    return "[" + std::string(bind) + "]:" + std::string(port);
  }
  return std::string(bind) + ":" + std::string(port);
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC. tm_wday (0 to 6) and tm_mon (0 to 11) index the tables directly, and
  // tm_year counts from 1900.
  gmtime_r(&tt, &tm);
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string detectContentType(std::string_view data) {
  // Only the first 512 bytes count. Leading whitespace is skipped for the HTML and XML checks
  // only; the binary signatures are matched on the unstripped data.
  data = data.substr(0, 512);
  std::string_view s = data;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> htmlTags{"<!doctype html",
                                                             "<html",
                                                             "<head",
                                                             "<script",
                                                             "<iframe",
                                                             "<h1",
                                                             "<div",
                                                             "<font",
                                                             "<table",
                                                             "<a",
                                                             "<style",
                                                             "<title",
                                                             "<b",
                                                             "<body",
                                                             "<br",
                                                             "<p",
                                                             "<!--"};
  for (auto tag : htmlTags) {
    // The tag must be followed by a space or '>', so "<b>" matches but "<bold" does not. A tag
    // that ends exactly at the end of the sniffed data is not counted.
    if (hasPrefixFold(s, tag) && s.size() > tag.size() &&
        (s[tag.size()] == ' ' || s[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  // Tab, LF, FF, CR and ESC are allowed; any other control byte below 0x20 makes the data binary.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string statusText(unsigned status) {
  // obsolete_reason returns "<unknown-status>" for codes Beast has no phrase for, so 299 gives
  // "status code 299".
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return fmt::format("status code {}", status);
  return std::string(reason);
}

std::string serializeResponseHead(unsigned status, const http::fields& fields) {
  // {:03d} keeps the code three digits wide. Field names are written as stored, with no
  // canonicalisation here.
  std::string out = fmt::format("HTTP/1.1 {:03d} {}\r\n", status, statusText(status));
  for (const auto& f : fields) {
    out.append(f.name_string());
    out += ": ";
    out.append(f.value());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool headerHasToken(std::string_view value, std::string_view token) {
  // Each item is trimmed and must match the token over its full length: "Keep-Alive, Upgrade"
  // holds "keep-alive", but "keep-alive-x" does not.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view part = trim(value.substr(0, comma));
    if (part.size() == token.size() && hasPrefixFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::pair<std::string, std::string> urlHostPort(std::string_view authority) {
  std::string_view host = authority, port;
  // Only an all-digit suffix after the last colon is taken as the port. "[::1]:80" gives "::1" and
  // "80". For "[::1]" the suffix "1]" is not a port, so the port stays empty and the brackets are
  // stripped.
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view p = host.substr(colon + 1);
    const bool digits =
        std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      port = p;
      host = host.substr(0, colon);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

struct gzipDecoder::state {
  z_stream z{};
  bool open = false;
  // started records that some input arrived, so Finish can tell an empty body from a truncated
  // one.
  bool atBoundary = false;  // a member ended and nothing of the next one arrived yet
  bool started = false;
};

gzipDecoder::gzipDecoder() : s_(std::make_unique<state>()) {
  // 16 + MAX_WBITS makes zlib expect a gzip wrapper. If init fails, open stays false and every
  // Write errors.
  s_->open = inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK;
}

gzipDecoder::~gzipDecoder() {
  if (s_->open) inflateEnd(&s_->z);
}

Result<void> gzipDecoder::Write(std::string_view in, std::string& out) {
  if (!s_->open) return Error::New("gzip: decoder not initialised");
  auto& z = s_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  if (!in.empty()) s_->started = true;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    // When a member has ended, a reset happens only if more input follows. A later Write with
    // input then starts the next member.
    if (s_->atBoundary) {
      if (z.avail_in == 0) break;
      inflateReset(&z);
      s_->atBoundary = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Output is appended even when inflate then fails, so out may hold partial data from an
    // erroring call.
    out.append(chunk.data(), chunk.size() - z.avail_out);
    if (rc == Z_STREAM_END) {
      s_->atBoundary = true;
      continue;
    }
    // Z_BUF_ERROR means no progress with the buffers given, that is, the input is used up
    // mid-member.
    if (rc == Z_BUF_ERROR) break;  // needs more input
    if (rc != Z_OK) return Errorf("gzip: invalid data: {}", z.msg ? z.msg : "inflate failed");
    // A full chunk may leave output pending inside zlib, so the loop runs again. It stops only
    // when the input is used up and space was left over.
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  return {};
}

Result<void> gzipDecoder::Finish() {
  // Input that stops inside a member is an error; no input at all passes as an empty body.
  if (s_->started && !s_->atBoundary) return Error::New("unexpected EOF");
  return {};
}

}  // namespace ravik::cmd
