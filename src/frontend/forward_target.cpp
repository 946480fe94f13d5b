// Where a plain proxy request goes: scheme, origin address, origin-form target and Host, from
// the request-target and the Host field.
#include "frontend/forward_target.hpp"

#include <cctype>
#include <tuple>

#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "internal/base64.hpp"
#include "internal/host_port.hpp"
#include "internal/text.hpp"

namespace ravik::frontend {

namespace {

// Whether the part after "scheme:" is empty while more follows ("http:?", "ftp:|"). Boost.URL
// 1.81 trips its own assertion on those; each is either malformed or has a query or fragment
// right after the colon, which no client sends, so they are refused before parsing.
bool emptyPathBeforeMore(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos || colon + 1 == target.size()) return false;
  // A hier-part starts with "/" or a path character (a percent sign starts an encoded one).
  const char c = target[colon + 1];
  return c != '/' && c != '%' && !boost::urls::pchars(c);
}

}  // namespace

Result<ForwardTarget> makeForwardTarget(std::string_view requestTarget,
                                        std::string_view hostField) {
  ForwardTarget ft;
  std::string urlHost;
  std::string userinfo;  // for the log, password masked
  bool opaque = false;   // scheme:rest without an authority
  if (requestTarget == "*" || (!requestTarget.empty() && requestTarget.front() == '/')) {
    ft.scheme = "http";
    urlHost = std::string(hostField);
    ft.requestURI = std::string(requestTarget);
    ft.hostHeader = urlHost;
  } else {
    if (emptyPathBeforeMore(requestTarget)) {
      return Errorf("malformed request URI {}", internal::Quote(requestTarget));
    }
    auto u = boost::urls::parse_absolute_uri(requestTarget);
    if (!u) return Errorf("malformed request URI {}", internal::Quote(requestTarget));
    ft.scheme = std::string(u->scheme());
    opaque = !u->has_authority();
    for (char& c : ft.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    urlHost = std::string(u->encoded_host_and_port());
    ft.hostHeader = urlHost.empty() ? std::string(hostField) : urlHost;
    if (urlHost.empty()) urlHost = ft.hostHeader;
    ft.requestURI = std::string(u->encoded_path());
    if (ft.requestURI.empty()) ft.requestURI = "/";
    if (u->has_query()) ft.requestURI += "?" + std::string(u->encoded_query());
    if (u->has_userinfo()) {
      userinfo = std::string(u->encoded_user());
      if (u->has_password()) userinfo += ":xxxxx";
      userinfo += "@";
      ft.authorization = "Basic " + internal::Base64Encode(std::string_view(
                                        std::string(u->user()) + ":" + std::string(u->password())));
    }
  }
  ft.logURL = ft.scheme + "://" + userinfo + urlHost + ft.requestURI;
  if (opaque) ft.logURL = std::string(requestTarget);
  if (ft.scheme != "http" && ft.scheme != "https") {
    ft.err = Errorf("unsupported protocol scheme {}", internal::Quote(ft.scheme));
    return ft;
  }
  if (urlHost.empty()) {
    ft.err = Error::New("http: no Host in request URL");
    return ft;
  }
  // A host without a port ("example.com", "[::1]", "example.com:") takes the scheme's.
  const std::string_view schemePort = ft.scheme == "https" ? "443" : "80";
  std::string port;
  std::tie(ft.hostname, port) = internal::SplitHostPortOr(urlHost, schemePort);
  if (port.empty()) port = schemePort;
  ft.dialAddr = internal::JoinHostPort(ft.hostname, port);
  return ft;
}

}  // namespace ravik::frontend
