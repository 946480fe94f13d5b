/*
 * Turns the shared L4 proxy options into a running api::L4Proxy. addL4ProxyFlags declares the
 * options on a command, and parseMaxWindow checks --max-window while the command line is parsed.
 * buildL4Proxy later reads the options back into l4ProxyOptions and builds the proxy config from
 * several parts: PrepareL4Transport (keys, TLS config and UDP endpoint), l4QUICConfig, l4Resolver,
 * the parsed DNS servers and the hook callbacks. The loaded AppConfig and the current provider
 * supply keys, endpoints, the SNI and defaults, so buildL4Proxy refuses to run before a config is
 * loaded.
 */
#include "cmd/stream_proxy_options.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "api/hooks/hook_runner.hpp"
#include "api/quic/tls_config.hpp"
#include "config/config.hpp"
#include "config/endpoints.hpp"
#include "config/provider.hpp"
#include "internal/client_cert.hpp"
#include "internal/logger.hpp"

namespace ravik::cmd {

// Each failure comes back prefixed with the step that failed. The insecure warning is printed only
// after the TLS config is built and before the endpoint is chosen.
Result<std::pair<api::TLSConfig, boost::asio::ip::udp::endpoint>> PrepareL4Transport(
    bool insecure, bool useIPv6, int64_t connectPort, const std::string& sni) {
  auto privKey = config::AppConfig.GetEcPrivateKey();
  if (!privKey) return Errorf("failed to get private key: {}", privKey.error().message());
  auto peerPubKey = config::AppConfig.GetEcEndpointPublicKey();
  if (!peerPubKey) return Errorf("failed to get public key: {}", peerPubKey.error().message());
  auto cert = internal::GenerateCert(*privKey);
  if (!cert) return Errorf("failed to generate cert: {}", cert.error().message());

  api::TLSConfig tlsConfig =
      api::PrepareTlsConfig(*privKey, *peerPubKey, std::move(*cert), sni, insecure);
  if (insecure) config::WarnInsecure();

  auto endpoint = config::SelectEndpointFromConfig(useIPv6, connectPort);
  if (!endpoint) return Errorf("failed to select endpoint: {}", endpoint.error().message());
  return std::make_pair(std::move(tlsConfig), *endpoint);
}

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The windows the tunnel starts with, and keeps unless --max-window lets them grow.
constexpr uint64_t kStreamWindow = 1000000;
// Ten times the stream window; l4QUICConfig never sets a connection maximum below it.
constexpr uint64_t kConnectionWindow = 10000000;
// The largest --max-window accepted, 1 GiB.
constexpr uint64_t kMaxWindowLimit = uint64_t{1} << 30;

}  // namespace

Result<uint64_t> parseMaxWindow(const std::string& text) {
  auto bad = [&text](std::string_view why) {
    return Errorf("invalid window size {}: {}", internal::Quote(text), why);
  };
  size_t digits = 0;
  uint64_t n = 0;  // held just above the limit once past it, so it cannot overflow
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    // Example: "99999999999999999999" stops growing at 1073741825, which is then refused as larger
    // than 1GiB instead of wrapping around.
    n = std::min(n * 10 + static_cast<uint64_t>(text[digits] - '0'), kMaxWindowLimit + 1);
  }
  if (digits == 0) return bad("want a number of bytes with an optional unit, such as 16MiB");
  // The unit is compared in lower case, so 16MiB, 16mib and 16MIB all give 16777216 bytes.
  std::string unit = text.substr(digits);
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // No unit and b both mean bytes; the KB, MB and GB units are powers of 1000, and the iB units
  // are powers of 1024.
  static const std::pair<const char*, uint64_t> units[] = {
      {"", 1},         {"b", 1},         {"kb", 1000},       {"kib", 1024},
      {"mb", 1000000}, {"mib", 1 << 20}, {"gb", 1000000000}, {"gib", uint64_t{1} << 30}};
  const auto* u = std::find_if(std::begin(units), std::end(units),
                               [&unit](const auto& e) { return unit == e.first; });
  if (u == std::end(units)) {
    return bad("unknown unit " + internal::Quote(text.substr(digits)) +
               " (B, KB, KiB, MB, MiB, GB, GiB)");
  }
  // The check divides before multiplying, so n * unit cannot overflow. 1024MiB passes as exactly
  // 1073741824, and 1025MiB is refused.
  if (n > kMaxWindowLimit / u->second) return bad("larger than 1GiB");
  const uint64_t size = n * u->second;
  // Zero means off; any other size must reach the 1000000-byte stream window, so 999KB (999000) is
  // refused and 1MB passes.
  if (size != 0 && size < kStreamWindow) {
    return bad(
        fmt::format("smaller than the initial stream window of {} bytes (0: off)", kStreamWindow));
  }
  return size;
}

void addL4ProxyFlags(Command& cmd, const std::string& defaultPort, const std::string& proxyName) {
  cmd.String("bind", "b", "0.0.0.0", "Address to bind the " + proxyName + " proxy to");
  cmd.String("port", "p", defaultPort, "Port to listen on for " + proxyName + " proxy");
  cmd.String("username", "u", "",
             "Username for proxy authentication (specify both username and password to enable)");
  cmd.String("password", "w", "",
             "Password for proxy authentication (specify both username and password to enable)");
  // connect-port and dns take the provider's values at the moment the flag is declared.
  cmd.Int("connect-port", "P", config::CurrentProvider().connectPort,
          "Used port for MASQUE connection");
  cmd.StringSlice("dns", "d", config::CurrentProvider().dns,
                  "DNS servers for local proxy name lookups with -l (unless --system-dns)");
  cmd.DurationFlag("dns-timeout", "t", 2s, "Timeout for DNS queries");
  cmd.Bool("ipv6", "6", false, "Use IPv6 for MASQUE connection");
  cmd.DurationFlag("keepalive-period", "k", 30s, "Keepalive period for MASQUE connection");
  // 0 means automatic: l4QUICConfig sets the packet size only for a non-zero value.
  cmd.Uint16(
      "initial-packet-size", "i", 0,
      "Custom initial packet size for MASQUE connection (default: auto with PMTU discovery)");
  cmd.Bool("insecure", "", false, "Disable endpoint certificate pinning and trust any certificate");
  cmd.Bool("local-dns", "l", true,
           "Resolve proxy target names locally before opening L4 CONNECT streams (required for "
           "hostname targets)");
  cmd.Bool("system-dns", "", false,
           "Resolve names via the OS (e.g. /etc/resolv.conf) instead of -d");
  cmd.String("on-connect", "", "",
             "Path to an executable to run after each successful L4 CONNECT stream (no args; "
             "context via RAVIK_* env vars)");
  cmd.String("on-disconnect", "", "",
             "Path to an executable to run after each L4 CONNECT stream closes (no args; context "
             "via RAVIK_* env vars)");
  // Kept as text: the validator below refuses bad sizes during parsing, and buildL4Proxy parses
  // the text again to get the number.
  cmd.String("max-window", "", "0",
             "Let the receive windows grow with a reader that keeps up, to SIZE per stream (such "
             "as 16MiB) and twice that per connection (default 0: fixed windows)");
  // Bad sizes are refused with the other malformed values, before the command runs.
  cmd.app()
      ->get_option("--max-window")
      ->type_name("SIZE")
      ->check(CLI::Validator(
          [](std::string& text) {
            auto r = parseMaxWindow(text);
            // An empty string tells CLI11 that the value is valid; otherwise the parse error
            // becomes the message shown.
            return r ? std::string() : r.error().message();
          },
          ""));
}

Result<std::vector<asio::ip::address>> parseDNSAddrs(const std::vector<std::string>& servers) {
  std::vector<asio::ip::address> addrs;
  addrs.reserve(servers.size());
  for (const auto& s : servers) {
    boost::system::error_code ec;
    // An IPv6 zone ("fe80::1%eth0") is kept as the scope id; ports and brackets are refused.
    auto a = asio::ip::make_address(s, ec);
    // The first bad entry fails the whole list; an empty list gives no addresses.
    if (ec) return Errorf("ParseAddr({}): invalid IP address", internal::Quote(s));
    addrs.push_back(a);
  }
  return addrs;
}

api::QUICConfig l4QUICConfig(const l4ProxyOptions& opts) {
  api::QUICConfig quic;
  quic.keepAlivePeriod = opts.keepalivePeriod;
  // Both windows start at their fixed sizes and stay there unless maxWindow is larger than the
  // stream window.
  quic.initialStreamReceiveWindow = kStreamWindow;
  quic.maxStreamReceiveWindow = kStreamWindow;
  quic.initialConnectionReceiveWindow = kConnectionWindow;
  quic.maxConnectionReceiveWindow = kConnectionWindow;
  quic.maxIncomingStreams = 100;
  quic.maxIncomingUniStreams = 100;
  // Example: 16MiB raises the stream maximum to 16777216 and the connection maximum to 33554432.
  // 2MB gives 4000000, which is below 10000000, so the connection keeps 10000000. A value of 0 or
  // exactly 1000000 leaves both fixed.
  if (opts.maxWindow > quic.maxStreamReceiveWindow) {
    quic.maxStreamReceiveWindow = opts.maxWindow;
    quic.maxConnectionReceiveWindow = std::max(2 * opts.maxWindow, kConnectionWindow);
  }
  if (opts.initialPacketSize != 0) {
    // A custom size is clamped into the API's range, and path MTU discovery is turned off with it.
    quic.initialPacketSize =
        std::clamp(opts.initialPacketSize, api::kMinInitialPacketSize, api::kMaxInitialPacketSize);
    quic.disablePathMTUDiscovery = true;
  }
  return quic;
}

std::shared_ptr<api::TunnelDNSResolver> l4Resolver(const l4ProxyOptions& opts,
                                                   std::vector<asio::ip::address> dnsAddrs) {
  auto resolver = std::make_shared<api::TunnelDNSResolver>();
  resolver->DNSAddrs = std::move(dnsAddrs);
  resolver->Timeout = opts.dnsTimeout;
  // The OS resolver is used only when both -l and --system-dns are on; buildL4Proxy has already
  // cleared systemDNS when -l is off.
  resolver->UseOSResolver = opts.localDNS && opts.systemDNS;
  return resolver;
}

std::function<void(const std::string&)> l4HookCallback(asio::any_io_executor ex,
                                                       std::shared_ptr<const api::HookEnv> base,
                                                       std::string path, std::string event) {
  return [ex = std::move(ex), base = std::move(base), path = std::move(path),
          event = std::move(event)](const std::string& target) {
    // An empty path makes the callback do nothing, so it is always installed. Each call copies the
    // shared base environment and adds the event and target to the copy.
    if (path.empty()) return;
    api::HookEnv env(*base);
    env["RAVIK_EVENT"] = event;
    env["RAVIK_TARGET"] = target;
    api::RunHook(ex, path, env);
  };
}

Result<std::shared_ptr<api::L4Proxy>> buildL4Proxy(Command& cmd, const std::string& mode,
                                                   asio::any_io_executor ex, l4ProxyOptions& opts) {
  // Keys, endpoints and the hook addresses all come from AppConfig, so nothing can be built before
  // a config is loaded.
  if (!config::ConfigLoaded) return Error::New("config not loaded: please register first");

  // Read in this order; the first option that cannot be read names the failure.
  std::optional<Error> failed;
  // Generic over each Result type. Once a read fails, later fields keep their previous values and
  // are not read.
  auto read = [&failed](auto got, auto& field, const char* what) {
    if (failed) return;
    if (!got) {
      failed = Errorf("failed to get {}: {}", what, got.error().message());
    } else {
      field = std::move(*got);
    }
  };
  read(cmd.GetString("bind"), opts.bind, "bind address");
  read(cmd.GetString("port"), opts.port, "port");
  read(cmd.GetString("username"), opts.username, "username");
  read(cmd.GetString("password"), opts.password, "password");
  read(cmd.GetInt("connect-port"), opts.connectPort, "connect port");
  read(cmd.GetStringSlice("dns"), opts.dnsServers, "DNS servers");
  read(cmd.GetDuration("dns-timeout"), opts.dnsTimeout, "DNS timeout");
  read(cmd.GetBool("ipv6"), opts.useIPv6, "ipv6 flag");
  read(cmd.GetDuration("keepalive-period"), opts.keepalivePeriod, "keepalive period");
  read(cmd.GetUint16("initial-packet-size"), opts.initialPacketSize, "initial packet size");
  read(cmd.GetBool("insecure"), opts.insecure, "insecure flag");
  read(cmd.GetBool("local-dns"), opts.localDNS, "local-dns flag");
  read(cmd.GetBool("system-dns"), opts.systemDNS, "system-dns flag");
  read(cmd.GetString("on-connect"), opts.onConnect, "on-connect flag");
  read(cmd.GetString("on-disconnect"), opts.onDisconnect, "on-disconnect flag");
  std::string maxWindow;
  read(cmd.GetString("max-window"), maxWindow, "max window");
  if (failed) return *failed;
  // Parsed a second time here to get the number of bytes.
  auto window = parseMaxWindow(maxWindow);
  if (!window) return Errorf("failed to get max window: {}", window.error().message());
  opts.maxWindow = *window;

  // --system-dns without -l is dropped with a warning rather than refused.
  if (opts.systemDNS && !opts.localDNS) {
    log::Printf("Warning: --system-dns only applies with -l; ignoring");
    opts.systemDNS = false;
  }

  auto transport = PrepareL4Transport(opts.insecure, opts.useIPv6, opts.connectPort,
                                      config::CurrentProvider().sni);
  if (!transport) return transport.error();
  auto& [tlsConfig, endpoint] = *transport;
  // The selection above always yields a UDP address, so "l4 proxy requires an HTTP/3 UDP
  // endpoint" cannot happen here.

  auto dnsAddrs = parseDNSAddrs(opts.dnsServers);
  if (!dnsAddrs) return Errorf("failed to parse DNS server: {}", dnsAddrs.error().message());

  // Base environment shared by both hooks: the mode name and the tunnel addresses from the config.
  auto baseEnv = std::make_shared<const api::HookEnv>(api::HookEnv{
      {"RAVIK_MODE", mode},
      {"RAVIK_IPV4", config::AppConfig.IPv4},
      {"RAVIK_IPV6", config::AppConfig.IPv6},
  });

  api::L4ProxyConfig cfg;
  cfg.TLSConfig = std::move(tlsConfig);
  cfg.QUICConfig = l4QUICConfig(opts);
  cfg.Endpoint = endpoint;
  cfg.DNSResolver = l4Resolver(opts, std::move(*dnsAddrs));
  cfg.ResolveLocally = opts.localDNS;
  cfg.OnConnect = l4HookCallback(ex, baseEnv, opts.onConnect, "connect");
  cfg.OnDisconnect = l4HookCallback(ex, baseEnv, opts.onDisconnect, "disconnect");
  // A zero connect time-out and zero retries are passed to NewL4Proxy exactly as set here.
  cfg.ConnectTimeout = Duration::zero();
  cfg.ConnectRetryCount = 0;
  auto proxy = api::NewL4Proxy(ex, std::move(cfg));
  if (!proxy) return Errorf("failed to create l4 proxy: {}", proxy.error().message());
  return *proxy;
}

}  // namespace ravik::cmd
