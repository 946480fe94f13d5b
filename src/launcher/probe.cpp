#include "launcher/probe.hpp"

#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "internal/c_handles.hpp"

namespace ravik::launcher {
namespace {

struct Capture {
  std::string statusLine;  // of the latest response header block, without "HTTP/x "
  bool headersDone = false;
  const std::atomic<bool>* abort = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Capture*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    const auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    c->statusLine = rest;
    c->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    c->headersDone = true;
  }
  return size * n;
}

size_t Discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* c = static_cast<Capture*>(user);
  return c->abort != nullptr && c->abort->load() ? 1 : 0;
}

// HTTP/2 status lines carry no reason phrase; give the standard one so every status reads alike.
std::string StatusText(long code, std::string line) {
  const auto sp = line.find(' ');
  std::string_view reason =
      sp == std::string::npos ? std::string_view{} : std::string_view(line).substr(sp + 1);
  if (!reason.empty() && reason.find_first_not_of(' ') != std::string_view::npos) return line;
  const auto known =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  return std::to_string(code) + " " + std::string(known);
}

}  // namespace

Result<ProbeResponse> ProbeOnce(const ProbeOptions& opts, const std::atomic<bool>* abort) {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  internal::CurlEasy curl(curl_easy_init());
  if (!curl) return Error::New("failed to create HTTP client");
  CURL* h = curl.get();
  Capture cap;
  cap.abort = abort;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, opts.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, opts.proxyURL.c_str());
  // Never bypass the proxy because of the environment's no_proxy list.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (opts.url.rfind("https:", 0) == 0) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!opts.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
  } else {
    // The system's trusted roots: on Windows its certificate store.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &cap);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cap);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // A failure while reading the body still leaves the response's status to judge by, but a
  // redirect that could not be followed is no response.
  const bool answered = cap.headersDone && code != 0 && (code < 300 || code >= 400);
  if (rc != CURLE_OK && !answered) {
    return Error::New(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  }
  return ProbeResponse{code, StatusText(code, cap.statusLine)};
}

}  // namespace ravik::launcher
