// Options of the stream proxy commands and the assembly of the stream proxy from them and from
// the loaded configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "api/dns/tunnel_resolver.hpp"
#include "api/hooks/hook_runner.hpp"
#include "api/quic/quic_config.hpp"
#include "api/quic/tls_config.hpp"
#include "api/streamproxy/l4_proxy.hpp"
#include "cmd/root.hpp"

namespace ravik::cmd {

// The stream proxy's transport from the loaded configuration: the pinned TLS configuration (with
// a fresh client certificate) and the UDP endpoint. Logs the insecure-mode warning when asked.
// Part of the assembly below.
Result<std::pair<api::TLSConfig, boost::asio::ip::udp::endpoint>> PrepareL4Transport(
    bool insecure, bool useIPv6, int64_t connectPort, const std::string& sni);

struct l4ProxyOptions {
  std::string bind;
  std::string port;
  std::string username;
  std::string password;
  int64_t connectPort = 0;
  std::vector<std::string> dnsServers;
  Duration dnsTimeout{};
  bool useIPv6 = false;
  Duration keepalivePeriod{};
  uint16_t initialPacketSize = 0;
  bool insecure = false;
  bool localDNS = false;
  bool systemDNS = false;
  std::string onConnect;
  std::string onDisconnect;
  // Largest stream receive window the auto-tuning may grow to (the connection's: twice that);
  // 0 keeps the windows fixed.
  uint64_t maxWindow = 0;
};

// "16MiB", "16777216", "24MB" (powers of 1000 for KB/MB/GB, of 1024 for KiB/MiB/GiB), "0" for
// off. Sizes between 0 and the fixed stream window, or above 1 GiB, are refused.
Result<uint64_t> parseMaxWindow(const std::string& text);

// Run by l4-http-proxy after it has reported that it cannot listen or that serving failed: the
// launcher switches the system proxy off then. One process-wide hook; empty for none.
void OnHTTPProxyListenFailure(std::function<void(const Error&)> hook);

// Registers the sixteen stream proxy options on cmd.
void addL4ProxyFlags(Command& cmd, const std::string& defaultPort, const std::string& proxyName);

// Reads the options into opts (also on failure, as far as they were read) and builds the proxy
// on the executor.
Result<std::shared_ptr<api::L4Proxy>> buildL4Proxy(Command& cmd, const std::string& mode,
                                                   boost::asio::any_io_executor ex,
                                                   l4ProxyOptions& opts);

Result<std::vector<boost::asio::ip::address>> parseDNSAddrs(
    const std::vector<std::string>& servers);

// Steps of buildL4Proxy, separate so that tests can look at what they make.
api::QUICConfig l4QUICConfig(const l4ProxyOptions& opts);
std::shared_ptr<api::TunnelDNSResolver> l4Resolver(const l4ProxyOptions& opts,
                                                   std::vector<boost::asio::ip::address> dnsAddrs);
// The connect or disconnect callback: runs the hook at path with base plus RAVIK_EVENT = event
// and RAVIK_TARGET = the stream's target.
std::function<void(const std::string&)> l4HookCallback(boost::asio::any_io_executor ex,
                                                       std::shared_ptr<const api::HookEnv> base,
                                                       std::string path, std::string event);

}  // namespace ravik::cmd
