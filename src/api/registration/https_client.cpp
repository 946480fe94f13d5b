#include "api/registration/https_client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <optional>

#include <boost/beast/core/string.hpp>

#include "api/registration/api_headers.hpp"
#include "config/provider.hpp"
#include "internal/c_handles.hpp"
#include "internal/text.hpp"

namespace ravik::api {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer;

// One easy handle for the whole process: it keeps the connection, TLS session and DNS caches
// between Register and EnrollKey. The mutex serialises its users.
struct SharedClient {
  std::mutex mu;
  internal::CurlEasy easy;
  Transfer* current = nullptr;  // the transfer in progress, if any
};

SharedClient& Client() {
  static SharedClient* c = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new SharedClient;  // never destroyed: the handle may be in use at exit
    s->easy.reset(curl_easy_init());
    return s;
  }();
  return *c;
}

// State the transfer callbacks share with the caller.
struct Transfer {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  // libcurl bounds TCP and TLS set-up together and reports neither step while it runs, so the
  // handshake's own limit is kept here: sockets this transfer opened, and the moment one of
  // them was first seen connected with no request sent yet.
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> handshakeSince;
  bool handshakeTimedOut = false;
  bool bodyTooLarge = false;
};

// Not inherited by hook programs started meanwhile.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
#ifdef _WIN32
  const curl_socket_t fd = ::WSASocketW(addr->family, addr->socktype, addr->protocol, nullptr, 0,
                                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
#endif
  auto* t = static_cast<Transfer*>(user);
  if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN) t->sockets.push_back(fd);
  return fd;
}

// Cached connections are closed during later calls, so this gets the long-lived client.
int OnCloseSocket(void* user, curl_socket_t fd) {
  auto* client = static_cast<SharedClient*>(user);
  if (client->current != nullptr) std::erase(client->current->sockets, fd);
#ifdef _WIN32
  return ::closesocket(fd);
#else
  return ::close(fd);
#endif
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Counted after gzip decoding: a small compressed answer cannot grow without bound.
  if (t->body->size() + size * n > kMaxAnswerBody) {
    t->bodyTooLarge = true;
    return 0;
  }
  t->body->append(data, size * n);
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  bool connected = false;
  for (curl_socket_t fd : t->sockets) {
    sockaddr_storage peer{};
#ifdef _WIN32
    int len = sizeof peer;
#else
    socklen_t len = sizeof peer;
#endif
    connected = connected || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  }
  if (!connected || pretransfer != 0) {
    t->handshakeSince.reset();
    return 0;
  }
  const auto now = Clock::now();
  if (!t->handshakeSince) t->handshakeSince = now;
  if (now - *t->handshakeSince >= kTLSHandshakeTimeout) {
    t->handshakeTimedOut = true;
    return 1;
  }
  return 0;
}

// Go's spelling of the method in a transport error: "Post", "Patch".
std::string MethodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i)
    w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

// The URL's scheme, host and port as the redirect rules compare them ("" when unparsable).
struct URLParts {
  std::string scheme, host, port;
};

URLParts PartsOf(const std::string& url) {
  URLParts p;
  internal::CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return p;
  auto get = [&](CURLUPart part, CURLUcode* rc = nullptr) {
    char* v = nullptr;
    const CURLUcode r = curl_url_get(u.get(), part, &v, CURLU_DEFAULT_PORT);
    const internal::CurlStr owned(v);
    if (rc != nullptr) *rc = r;
    return std::string(v != nullptr ? v : "");
  };
  p.scheme = get(CURLUPART_SCHEME);
  p.host = get(CURLUPART_HOST);
  for (auto& c : p.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  p.port = get(CURLUPART_PORT);
  return p;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsCredential(const std::string& name) {
  return boost::beast::iequals(name, "X-Team-Token") ||
         boost::beast::iequals(name, "Authorization");
}

}  // namespace

Result<APIResponse> SendAPIRequest(std::string_view method, const std::string& url,
                                   const HeaderList& extraHeaders, const std::string& body) {
  // A line break in a value would let the caller's text add headers or a second request.
  for (const auto& [name, value] : extraHeaders) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Errorf("failed to send request: {} {}: invalid header field value for {}",
                    MethodWord(method), internal::Quote(url), internal::Quote(name));
    }
  }
  {
    internal::CurlUrl u(curl_url());
    if (!u) return Error::New("failed to create request: out of memory");
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
      return Errorf("failed to create request: parse {}: {}", internal::Quote(url),
                    curl_url_strerror(rc));
    }
  }
  const URLParts origin = PartsOf(url);

  SharedClient& client = Client();
  std::lock_guard lock(client.mu);
  CURL* h = client.easy.get();
  if (h == nullptr) return Error::New("failed to create request: no HTTP client");

  // Redirects are followed here rather than by libcurl, which would hand every custom header
  // (the team token among them) to whatever host the answer names.
  std::string current = url;
  std::string currentMethod(method);
  bool withBody = true;
  for (int redirects = 0;; ++redirects) {
    const URLParts here = PartsOf(current);
    const bool sameHost = here.host == origin.host && here.port == origin.port;
    internal::CurlSlist headers;
    auto add = [&](const std::string& line) -> bool {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) return false;
      (void)headers.release();
      headers.reset(next);
      return true;
    };
    for (const auto& [name, value] : Headers()) {
      if (!add(name + ": " + value)) return Error::New("failed to create request: out of memory");
    }
    for (const auto& [name, value] : extraHeaders) {
      // Credentials stay with the host they were meant for.
      if (!sameHost && IsCredential(name)) continue;
      if (!add(name + ": " + value)) return Error::New("failed to create request: out of memory");
    }
    // libcurl's own defaults that the API never sees from us.
    if (!add("Accept:") || !add("Expect:"))
      return Error::New("failed to create request: out of memory");

    curl_easy_reset(h);  // keeps the connection cache

    APIResponse resp;
    Transfer t{h, &resp.body};
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string& caFile = config::CurrentProvider().apiCAFile;

    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // The first request goes where the provider says; a redirect only to HTTPS.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, redirects == 0 ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
    if (withBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    } else {
      // The system's trusted roots: on Windows its certificate store.
      curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kExchangeTimeout).count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &client);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    client.current = &t;
    const CURLcode rc = curl_easy_perform(h);
    client.current = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    const std::string next = location != nullptr ? location : "";
    // The handle outlives this call; drop every pointer into our frame.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    if (rc == CURLE_OK && IsRedirect(resp.status) && !next.empty()) {
      const std::string cause = fmt::format("{} {}", MethodWord(method), internal::Quote(next));
      if (redirects + 1 > kMaxRedirects)
        return Errorf("failed to send request: {}: stopped after {} redirects", cause,
                      kMaxRedirects);
      if (PartsOf(next).scheme != "https")
        return Errorf("failed to send request: {}: redirect to a URL that is not HTTPS refused",
                      cause);
      // As browsers do: 301, 302 and 303 continue with GET and no body; 307 and 308 repeat the
      // request as it was.
      if (resp.status != 307 && resp.status != 308) {
        if (currentMethod != "GET" && currentMethod != "HEAD") currentMethod = "GET";
        withBody = false;
      }
      current = next;
      continue;
    }
    if (rc == CURLE_OK) return resp;

    std::string why = t.handshakeTimedOut ? "TLS handshake timeout"
                      : t.bodyTooLarge
                          ? fmt::format("answer body larger than {} bytes", kMaxAnswerBody)
                          : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    // curl's text may hold bytes of the server's answer.
    const std::string cause = fmt::format("{} {}: {}", MethodWord(currentMethod),
                                          internal::Quote(current), internal::EscapeControls(why));
    // A failure after the final answer's status line came in happened while reading the body.
    const bool answered = resp.status >= 200 && !(resp.status >= 300 && resp.status < 400);
    if (answered) return Errorf("failed to read response body: {}", cause);
    return Errorf("failed to send request: {}", cause);
  }
}

}  // namespace ravik::api
