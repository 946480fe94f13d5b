// The stream proxy's options and its assembly from them.
#include <sys/stat.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "cmd/stream_proxy_options.hpp"
#include "config/config.hpp"
#include "config/provider.hpp"
#include "internal/base64.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace ravik::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A fresh command on the tree for each use: option values live in the command.
Command& NewCommand() {
  // The counter makes each name unique (l4-test-1, l4-test-2, …), so no test reads option values
  // that another test parsed into an earlier command.
  static int n = 0;
  return Root().AddCommand("l4-test-" + std::to_string(++n), "test command");
}

// Each of the sixteen options must exist under its long name with the listed shorthand, and an
// unparsed command must hold the defaults checked below.
TEST(AddL4ProxyFlags, RegistersTheSixteenOptions) {
  Command& cmd = NewCommand();
  // The "8000" given here shows up as the port default at the end of this test; the other argument
  // is not checked here.
  addL4ProxyFlags(cmd, "8000", "HTTP");
  // The descriptions are checked once, against the real --help (cmd_cli_test).
  struct Row {
    std::string name, shorthand;
  };
  // Options with no short form carry an empty shorthand, which matches the empty string chosen
  // below when get_snames() is empty.
  const Row rows[] = {
      {"bind", "b"},
      {"port", "p"},
      {"username", "u"},
      {"password", "w"},
      {"connect-port", "P"},
      {"dns", "d"},
      {"dns-timeout", "t"},
      {"ipv6", "6"},
      {"keepalive-period", "k"},
      {"initial-packet-size", "i"},
      {"insecure", ""},
      {"local-dns", "l"},
      {"system-dns", ""},
      {"on-connect", ""},
      {"on-disconnect", ""},
      {"max-window", ""},
  };
  for (const auto& r : rows) {
    // get_option_no_throw yields null for an unregistered name, and ASSERT stops the loop there
    // instead of dereferencing it.
    const CLI::Option* opt = cmd.app()->get_option_no_throw("--" + r.name);
    ASSERT_NE(opt, nullptr) << r.name;
    const auto& shorts = opt->get_snames();
    EXPECT_EQ(shorts.empty() ? "" : shorts.front(), r.shorthand) << r.name;
  }

  EXPECT_EQ(*cmd.GetString("bind"), "0.0.0.0");
  EXPECT_EQ(*cmd.GetString("port"), "8000");
  EXPECT_EQ(*cmd.GetString("username"), "");
  EXPECT_EQ(*cmd.GetString("password"), "");
  EXPECT_EQ(*cmd.GetInt("connect-port"), 443);
  // The DNS default is the current provider's list itself, and the next line pins that list at
  // four entries.
  EXPECT_EQ(*cmd.GetStringSlice("dns"), config::CurrentProvider().dns);
  EXPECT_EQ(config::CurrentProvider().dns.size(), 4u);
  EXPECT_EQ(*cmd.GetDuration("dns-timeout"), 2s);
  EXPECT_FALSE(*cmd.GetBool("ipv6"));
  EXPECT_EQ(*cmd.GetDuration("keepalive-period"), 30s);
  EXPECT_EQ(*cmd.GetUint16("initial-packet-size"), 0);
  EXPECT_FALSE(*cmd.GetBool("insecure"));
  // local-dns is the one switch that defaults to true; system-dns only matters together with it
  // (see L4Resolver below).
  EXPECT_TRUE(*cmd.GetBool("local-dns"));
  EXPECT_FALSE(*cmd.GetBool("system-dns"));
  EXPECT_EQ(*cmd.GetString("on-connect"), "");
  EXPECT_EQ(*cmd.GetString("on-disconnect"), "");
  // max-window is kept as text after parsing; turning it into bytes is parseMaxWindow's job,
  // tested separately.
  EXPECT_EQ(*cmd.GetString("max-window"), "0");
}

// Parses words as the command line of a fresh command and hands it over.
template <class Check>
void ParseAndCheck(std::vector<std::string> words, Check check, bool wantParsed = true) {
  // The port default here is "1080", which is what the first check below expects to find
  // untouched.
  Command& cmd = NewCommand();
  addL4ProxyFlags(cmd, "1080", "SOCKS5");
  bool ran = false;
  // Run is only reached when parsing succeeded, so ran tells a refused command line apart from a
  // parsed one.
  cmd.Run = [&](Command& c, const std::vector<std::string>&) {
    ran = true;
    check(c);
  };
  // The words follow the command name and an empty --config path, as they would on a real command
  // line.
  words.insert(words.begin(), {cmd.name, "--config", ""});
  auto r = Execute(words);
  // For a refused line, both Execute's result and ran must be false; for a good line, both must be
  // true.
  EXPECT_EQ(static_cast<bool>(r), wantParsed);
  EXPECT_EQ(ran, wantParsed);
}

TEST(AddL4ProxyFlags, CommandLineForms) {
  // The line mixes short flags, --name=value forms and a repeated --dns, to cover every way a
  // value can be given.
  ParseAndCheck({"-d", "192.0.2.53", "--dns=2001:db8::1,192.0.2.1", "--local-dns=false", "-t",
                 "1m30s", "-k", "0", "-i", "65535", "-6", "--insecure", "-P", "8443"},
                [](Command& c) {
                  // The first use replaces the default list; commas do not split.
                  EXPECT_THAT(*c.GetStringSlice("dns"),
                              ElementsAre("192.0.2.53", "2001:db8::1,192.0.2.1"));
                  EXPECT_FALSE(*c.GetBool("local-dns"));
                  // "1m30s" is a compound duration: 60s + 30s = 90s.
                  EXPECT_EQ(*c.GetDuration("dns-timeout"), 90s);
                  EXPECT_EQ(*c.GetDuration("keepalive-period"), 0s);
                  // 65535 is the largest uint16 and is accepted; 65536 in the next case is refused
                  // while parsing.
                  EXPECT_EQ(*c.GetUint16("initial-packet-size"), 65535);
                  EXPECT_TRUE(*c.GetBool("ipv6"));
                  EXPECT_TRUE(*c.GetBool("insecure"));
                  EXPECT_EQ(*c.GetInt("connect-port"), 8443);
                  EXPECT_EQ(*c.GetString("port"), "1080");
                });
  // A bare -l with no value sets the boolean to true.
  ParseAndCheck({"-l"}, [](Command& c) { EXPECT_TRUE(*c.GetBool("local-dns")); });
  ParseAndCheck(
      {"-i", "65536"}, [](Command&) {}, false);
  // A plain "2" is refused, so Run never runs and ran stays false.
  ParseAndCheck(
      {"-t", "2"}, [](Command&) {}, false);  // a duration needs its unit
  ParseAndCheck({"--max-window", "16MiB"},
                [](Command& c) { EXPECT_EQ(*c.GetString("max-window"), "16MiB"); });
  // An unknown unit is refused at parse time, not later in buildL4Proxy; the real command's
  // message for this is checked at the end of the file.
  ParseAndCheck(
      {"--max-window", "16XB"}, [](Command&) {}, false);
}

// Good rows give the byte count; bad rows give the reason that follows the common "invalid window
// size <quoted text>: " prefix.
TEST(ParseMaxWindow, SizesAndTheirErrors) {
  struct Row {
    std::string text;
    uint64_t want;
    std::string error;  // empty when the size is good
  };
  // Units are powers of 1000 or 1024 and are matched without regard to case: 16MiB = 16·1048576 =
  // 16777216, 24MB = 24·1000000, 2048KiB = 2048·1024 = 2097152. Leading zeros are fine.
  const Row rows[] = {
      {"0", 0, ""},
      {"16MiB", 16777216, ""},
      {"16777216", 16777216, ""},
      {"16mib", 16777216, ""},
      {"24MB", 24000000, ""},
      {"1000000", 1000000, ""},
      {"1000KB", 1000000, ""},
      {"2048KiB", 2097152, ""},
      {"1GiB", 1073741824, ""},
      {"1000000B", 1000000, ""},
      {"00000000000016MiB", 16777216, ""},
      {"", 0, "want a number of bytes with an optional unit, such as 16MiB"},
      {"MiB", 0, "want a number of bytes with an optional unit, such as 16MiB"},
      {"-1", 0, "want a number of bytes with an optional unit, such as 16MiB"},
      {"16 MiB", 0, "unknown unit \" MiB\" (B, KB, KiB, MB, MiB, GB, GiB)"},
      {"16XB", 0, "unknown unit \"XB\" (B, KB, KiB, MB, MiB, GB, GiB)"},
      {"1.5MiB", 0, "unknown unit \".5MiB\" (B, KB, KiB, MB, MiB, GB, GiB)"},
      {"999999", 0, "smaller than the initial stream window of 1000000 bytes (0: off)"},
      {"512KiB", 0, "smaller than the initial stream window of 1000000 bytes (0: off)"},
      {"2GiB", 0, "larger than 1GiB"},
      {"1073741825", 0, "larger than 1GiB"},
      {"99999999999999999999", 0, "larger than 1GiB"},
  };
  // For a refused size, the unit shown is all the text after the leading digits, so "1.5MiB"
  // reports ".5MiB". A nonzero size below 1000000 is refused (512KiB = 524288). 1GiB = 1073741824
  // is the inclusive cap, and a value that overflows 64 bits is reported as too large.
  for (const Row& r : rows) {
    auto got = parseMaxWindow(r.text);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.text << ": " << got.error().message();
      EXPECT_EQ(*got, r.want) << r.text;
    } else {
      ASSERT_FALSE(got) << r.text;
      // internal::Quote wraps the text in double quotes, as in "invalid window size \"16XB\"" in
      // the real command's output below.
      EXPECT_EQ(got.error().message(),
                "invalid window size " + internal::Quote(r.text) + ": " + r.error);
    }
  }
}

// parseDNSAddrs turns each string into an address and keeps the input order.
TEST(ParseDNSAddrs, AddressesOnlyInOrder) {
  // IPv4-mapped IPv6 and a link-local address with a numeric zone are both accepted.
  auto ok = parseDNSAddrs({"192.0.2.53", "2001:db8::53", "::ffff:192.0.2.1", "fe80::1%1"});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[0].to_string(), "192.0.2.53");
  EXPECT_EQ((*ok)[1].to_string(), "2001:db8::53");
  // The "%1" zone survives as scope id 1 on the IPv6 address.
  EXPECT_EQ((*ok)[3].to_v6().scope_id(), 1u);
  // An empty list is not an error; it gives an empty result.
  EXPECT_TRUE(parseDNSAddrs({})->empty());
  // A port, brackets, a host name, an empty string and a zone on an IPv4 address are all refused.
  for (const std::string bad :
       {"192.0.2.53:53", "[2001:db8::53]", "dns.example", "", "1.2.3.4%1"}) {
    // A good first entry does not save the list: one bad entry fails the whole call, and the error
    // names that entry.
    auto r = parseDNSAddrs({"192.0.2.1", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "ParseAddr(" + internal::Quote(bad) + "): invalid IP address");
  }
}

TEST(L4QUICConfig, WindowsStreamsKeepAliveAndPacketSize) {
  struct Row {
    uint16_t given, initial;
    bool pmtuOff;
  };
  // 0 leaves the packet size at 0 with path MTU discovery on. Any nonzero value is clamped into
  // 1200..1452 and turns discovery off, so 1000 becomes 1200 and 9000 becomes 1452.
  for (const Row& r : {Row{0, 0, false}, Row{1, 1200, true}, Row{1000, 1200, true},
                       Row{1350, 1350, true}, Row{1452, 1452, true}, Row{9000, 1452, true}}) {
    l4ProxyOptions opts;
    opts.initialPacketSize = r.given;
    opts.keepalivePeriod = 15s;
    const api::QUICConfig q = l4QUICConfig(opts);
    EXPECT_EQ(q.initialPacketSize, r.initial) << r.given;
    EXPECT_EQ(q.disablePathMTUDiscovery, r.pmtuOff) << r.given;
    // The keepalive period passes through unchanged.
    EXPECT_EQ(q.keepAlivePeriod, 15s);
  }
  // The fixed windows and stream limits, whatever the other options.
  const api::QUICConfig fixed = l4QUICConfig(l4ProxyOptions{});
  // With default options, the stream window starts and ends at 1000000 and the connection window
  // at 10000000, so the receive windows never grow.
  EXPECT_EQ(fixed.initialStreamReceiveWindow, 1000000u);
  EXPECT_EQ(fixed.maxStreamReceiveWindow, 1000000u);
  EXPECT_EQ(fixed.initialConnectionReceiveWindow, 10000000u);
  EXPECT_EQ(fixed.maxConnectionReceiveWindow, 10000000u);
  EXPECT_EQ(fixed.maxIncomingStreams, 100);
  EXPECT_EQ(fixed.maxIncomingUniStreams, 100);
  // --max-window: the same start, growth to SIZE per stream and twice that per connection (never
  // below the connection's start).
  struct Grow {
    uint64_t size, stream, connection;
  };
  // The connection maximum is the larger of twice the size and the connection's start: 2000000
  // gives max(4000000, 10000000) = 10000000, while 16777216 gives 33554432. A size of 0 keeps the
  // fixed windows.
  for (const Grow& g : {Grow{0, 1000000, 10000000}, Grow{1000000, 1000000, 10000000},
                        Grow{2000000, 2000000, 10000000}, Grow{16777216, 16777216, 33554432}}) {
    l4ProxyOptions opts;
    opts.maxWindow = g.size;
    const api::QUICConfig q = l4QUICConfig(opts);
    EXPECT_EQ(q.initialStreamReceiveWindow, 1000000u) << g.size;
    EXPECT_EQ(q.initialConnectionReceiveWindow, 10000000u) << g.size;
    EXPECT_EQ(q.maxStreamReceiveWindow, g.stream) << g.size;
    EXPECT_EQ(q.maxConnectionReceiveWindow, g.connection) << g.size;
  }
}

// All four combinations of the two switches are tried; the timeout, the single DNS address and
// port 53 pass through in every case.
TEST(L4Resolver, OperatingSystemOnlyWithBothSwitches) {
  for (bool local : {false, true}) {
    for (bool system : {false, true}) {
      l4ProxyOptions opts;
      opts.localDNS = local;
      opts.systemDNS = system;
      opts.dnsTimeout = 3s;
      auto r = l4Resolver(opts, {boost::asio::ip::make_address("192.0.2.53")});
      // The operating system's resolver is used only when both local-dns and system-dns are set.
      EXPECT_EQ(r->UseOSResolver, local && system);
      EXPECT_EQ(r->Timeout, 3s);
      EXPECT_EQ(r->DNSAddrs.size(), 1u);
      EXPECT_EQ(r->port, 53);
    }
  }
}

TEST(L4HookCallback, HookSeesExactlyTheFiveVariables) {
  testing::TempDir dir;
  const std::string hook = dir / "hook.sh";
  // The script prints only the RAVIK_ variables, sorted, so the log lines come out in a fixed
  // order whatever else is in the environment.
  testing::WriteFile(hook, "#!/bin/sh\nenv | grep '^RAVIK_' | sort\n");
  ::chmod(hook.c_str(), 0755);
  boost::asio::io_context io;
  testing::LogCapture logs;
  // The base environment holds three variables; the callback adds RAVIK_EVENT and RAVIK_TARGET for
  // its own run only.
  auto base = std::make_shared<const api::HookEnv>(api::HookEnv{
      {"RAVIK_MODE", "l4-http-proxy"}, {"RAVIK_IPV4", "172.16.0.2"}, {"RAVIK_IPV6", ""}});
  // The log is read only after io.run() has drained the executor that both callbacks were given.
  l4HookCallback(io.get_executor(), base, hook, "connect")("[2001:db8::1]:443");
  // An empty hook path means no command runs for "disconnect", so the expected log holds connect
  // lines only.
  l4HookCallback(io.get_executor(), base, "", "disconnect")("[2001:db8::1]:443");
  io.run();
  EXPECT_THAT(logs.Entries(), ElementsAre("hook[connect] stdout: RAVIK_EVENT=connect",
                                          "hook[connect] stdout: RAVIK_IPV4=172.16.0.2",
                                          "hook[connect] stdout: RAVIK_IPV6=",
                                          "hook[connect] stdout: RAVIK_MODE=l4-http-proxy",
                                          "hook[connect] stdout: RAVIK_TARGET=[2001:db8::1]:443"));
  EXPECT_EQ(base->size(), 3u);  // the base map is never changed
}

class BuildL4ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each SetUp makes a fresh key pair, so a config changed by an earlier case is rebuilt with
    // good keys.
    auto pair = internal::GenerateEcKeyPair();
    ASSERT_TRUE(pair);
    cfg.PrivateKey = internal::Base64Encode(pair->privateDER);
    // The endpoint's key is only parsed here; the device's own public key serves.
    cfg.EndpointPubKey = "-----BEGIN PUBLIC KEY-----\n" + internal::Base64Encode(pair->publicDER) +
                         "\n-----END PUBLIC KEY-----\n";
    cfg.EndpointV4 = "127.0.0.1";
    // With EndpointV6 left empty, -6 later fails on endpoint selection.
    cfg.EndpointV6 = "";
    cfg.IPv4 = "172.16.0.2";
  }
  // buildL4Proxy reads the global configuration, so it is cleared for the next test.
  void TearDown() override {
    config::AppConfig = {};
    config::ConfigLoaded = false;
  }

  struct Built {
    // The proxy starts as an error, so a Run that never happened reads as "not run".
    Result<std::shared_ptr<api::L4Proxy>> proxy = Error::New("not run");
    l4ProxyOptions opts;
  };
  // Runs a fresh command the way the program does: the pre-run loads the file, then the build.
  Built Build(std::vector<std::string> words, bool writeConfig = true) {
    if (writeConfig) {
      EXPECT_TRUE(cfg.SaveConfig(dir / "config.json"));
    }
    Command& cmd = NewCommand();
    addL4ProxyFlags(cmd, "8000", "HTTP");
    Built b;
    cmd.Run = [&](Command& c, const std::vector<std::string>&) {
      // buildL4Proxy fills opts as it reads options, and it does so even when the build then
      // fails; later tests read b.opts after a failure.
      b.proxy = buildL4Proxy(c, "l4-http-proxy", io.get_executor(), b.opts);
    };
    words.insert(words.begin(), {cmd.name, "--config", dir / "config.json"});
    // Execute succeeds even when the build fails, because Run records the failure in b.proxy
    // rather than returning it.
    EXPECT_TRUE(Execute(words));
    return b;
  }
  static std::string Message(const Built& b) {
    return b.proxy ? "built" : b.proxy.error().message();
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  config::Config cfg;
};

// With no file written and ConfigLoaded false, the build refuses before reading any option, so the
// --bind given here never reaches opts.
TEST_F(BuildL4ProxyTest, WithoutConfigurationNothingIsRead) {
  config::ConfigLoaded = false;
  testing::LogCapture logs;  // the pre-run's complaint about the missing file
  auto b = Build({"--bind", "127.0.0.1"}, false);
  EXPECT_EQ(Message(b), "config not loaded: please register first");
  EXPECT_EQ(b.opts.bind, "");
}

TEST_F(BuildL4ProxyTest, EachOptionReadFailureNamesTheOption) {
  // Commands that lack one option (and all after it) fail on exactly that one.
  using Reg = std::function<void(Command&)>;
  // The steps follow the order in which buildL4Proxy reads the options. Registering only the first
  // missing ones makes the read of entry missing fail; for example, missing = 0 registers nothing
  // and fails on "bind address".
  const std::pair<Reg, std::string> steps[] = {
      {[](Command& c) { c.String("bind", "b", "", ""); }, "bind address"},
      {[](Command& c) { c.String("port", "p", "", ""); }, "port"},
      {[](Command& c) { c.String("username", "u", "", ""); }, "username"},
      {[](Command& c) { c.String("password", "w", "", ""); }, "password"},
      {[](Command& c) { c.Int("connect-port", "P", 443, ""); }, "connect port"},
      {[](Command& c) { c.StringSlice("dns", "d", {}, ""); }, "DNS servers"},
      {[](Command& c) { c.DurationFlag("dns-timeout", "t", 2s, ""); }, "DNS timeout"},
      {[](Command& c) { c.Bool("ipv6", "6", false, ""); }, "ipv6 flag"},
      {[](Command& c) { c.DurationFlag("keepalive-period", "k", 30s, ""); }, "keepalive period"},
      {[](Command& c) { c.Uint16("initial-packet-size", "i", 0, ""); }, "initial packet size"},
      {[](Command& c) { c.Bool("insecure", "", false, ""); }, "insecure flag"},
      {[](Command& c) { c.Bool("local-dns", "l", true, ""); }, "local-dns flag"},
      {[](Command& c) { c.Bool("system-dns", "", false, ""); }, "system-dns flag"},
      {[](Command& c) { c.String("on-connect", "", "", ""); }, "on-connect flag"},
      {[](Command& c) { c.String("on-disconnect", "", "", ""); }, "on-disconnect flag"},
      {[](Command& c) { c.String("max-window", "", "0", ""); }, "max window"},
  };
  // This skips the loaded-configuration check, so each build reaches the option reads.
  config::ConfigLoaded = true;
  for (size_t missing = 0; missing < std::size(steps); ++missing) {
    Command& cmd = NewCommand();
    for (size_t i = 0; i < missing; ++i) steps[i].first(cmd);
    l4ProxyOptions opts;
    auto r = buildL4Proxy(cmd, "l4-http-proxy", io.get_executor(), opts);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("failed to get " + steps[missing].second + ": "));
  }
}

TEST_F(BuildL4ProxyTest, TransportFailuresInOrder) {
  struct Case {
    std::function<void(config::Config&)> change;
    std::vector<std::string> words;
    std::string want;  // prefix of the message
  };
  // The cases follow the order of the build's checks: private key, public key, endpoint, DNS list.
  const Case cases[] = {
      {[](config::Config& c) { c.PrivateKey = "AAAA"; }, {}, "failed to get private key: "},
      {[](config::Config& c) { c.EndpointPubKey = "junk"; },
       {"--insecure"},
       "failed to get public key: "},
      {[](config::Config& c) { c.EndpointV4 = "127.0.0.1:443"; },
       {"--dns", "192.0.2.53:53"},  // the endpoint is judged before the DNS list
       "failed to select endpoint: invalid endpoint_v4 value \"127.0.0.1:443\""},
      {[](config::Config&) {}, {"-6"}, "failed to select endpoint: invalid endpoint_v6 value \"\""},
      {[](config::Config&) {},
       {"-d", "192.0.2.53:53"},
       "failed to parse DNS server: ParseAddr(\"192.0.2.53:53\"): invalid IP address"},
  };
  for (const auto& c : cases) {
    // SetUp restores cfg, undoing the previous case's change.
    SetUp();
    c.change(cfg);
    testing::LogCapture logs;
    auto b = Build(c.words);
    EXPECT_THAT(Message(b), StartsWith(c.want));
  }
}

TEST_F(BuildL4ProxyTest, SystemDNSWithoutLocalDNSWarnsAndIsCleared) {
  // A bad endpoint stops the build right after the options are read, so the test can check opts
  // without making a proxy.
  cfg.EndpointV4 = "bad";  // stop right after the options
  testing::LogCapture logs;
  auto b = Build({"--system-dns", "--local-dns=false"});
  EXPECT_EQ(Message(b), "failed to select endpoint: invalid endpoint_v4 value \"bad\"");
  // The warning is logged once, and both switches end up false.
  EXPECT_THAT(logs.Entries(), ElementsAre("Warning: --system-dns only applies with -l; ignoring"));
  EXPECT_FALSE(b.opts.systemDNS);
  EXPECT_FALSE(b.opts.localDNS);
}

TEST_F(BuildL4ProxyTest, BuildsTheProxyAndReturnsTheOptions) {
  testing::LogCapture logs;
  // Port 0 is given explicitly; --system-dns with local-dns at its default true passes without
  // warning, as the empty log below confirms.
  auto b = Build({"-b", "127.0.0.1", "-p", "0", "-u", "user", "-w", "pass", "--system-dns"});
  ASSERT_TRUE(b.proxy) << b.proxy.error().message();
  EXPECT_NE(*b.proxy, nullptr);
  EXPECT_EQ(b.opts.bind, "127.0.0.1");
  EXPECT_EQ(b.opts.port, "0");
  EXPECT_EQ(b.opts.username, "user");
  EXPECT_EQ(b.opts.password, "pass");
  EXPECT_TRUE(b.opts.systemDNS);
  EXPECT_TRUE(b.opts.localDNS);
  // With no -d, the DNS list is the provider's default.
  EXPECT_EQ(b.opts.dnsServers, config::CurrentProvider().dns);
  EXPECT_TRUE(logs.Entries().empty());
}

// The real command: its help, and the failures it prints before serving anything.
TEST_F(BuildL4ProxyTest, RealCommandPrintsFailuresAndHelp) {
  // The help text itself is checked once, whole, in cmd_cli_test.
  EXPECT_EQ(testing::Run({RAVIK_CLI_PATH, "l4-http-proxy", "--help"}).status, 0);

  struct Case {
    std::function<void(config::Config&)> change;
    std::vector<std::string> words;
    std::vector<std::string> wantErr;  // in this order on standard error
  };
  // The first case has no change, so no file is saved and the real command reports an unloaded
  // configuration.
  const Case cases[] = {
      {nullptr, {}, {"config not loaded: please register first"}},
      {[](config::Config& c) { c.PrivateKey = "AAAA"; }, {}, {"failed to get private key: "}},
      {[](config::Config& c) { c.EndpointPubKey = "junk"; },
       {"--insecure"},
       {"failed to get public key: "}},
      {[](config::Config& c) { c.EndpointV4 = "127.0.0.1:443"; },
       {"--insecure", "--dns", "192.0.2.53:53"},
       {"WARNING: --insecure is set, endpoint certificate pinning is disabled. Do not use in "
        "production!",
        "failed to select endpoint: invalid endpoint_v4 value \"127.0.0.1:443\""}},
      {[](config::Config&) {},
       {"--system-dns", "--local-dns=false", "-d", "192.0.2.53:53"},
       {"Warning: --system-dns only applies with -l; ignoring",
        "failed to parse DNS server: ParseAddr(\"192.0.2.53:53\"): invalid IP address"}},
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string path = dir / "config.json";
    // An earlier case's file is removed, so the first case really finds none.
    std::remove(path.c_str());
    if (c.change) {
      c.change(cfg);
      ASSERT_TRUE(cfg.SaveConfig(path));
    }
    std::vector<std::string> argv{RAVIK_CLI_PATH, "l4-http-proxy", "--config", path, "-p", "0"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = testing::Run(argv);
    // Each of these failures still ends with status 0; only the messages tell them apart.
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    // Each expected piece is searched for after the end of the previous match, which checks both
    // presence and order.
    for (const auto& want : c.wantErr) {
      const size_t found = r.err.find(want, at);
      EXPECT_NE(found, std::string::npos) << want << "\n--- in ---\n" << r.err;
      // The start only moves on a match, so one missing piece does not hide the ones after it.
      if (found != std::string::npos) at = found + want.size();
    }
  }

  // A bad size is refused before the command runs, with what is wrong with it.
  auto bad =
      testing::Run({RAVIK_CLI_PATH, "l4-http-proxy", "--config", "", "--max-window", "16XB"});
  // A refused --max-window ends with a nonzero status, before any configuration is loaded.
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("Error: --max-window: invalid window size \"16XB\": unknown unit \"XB\" "
                         "(B, KB, KiB, MB, MiB, GB, GiB)"),
            std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace ravik::cmd
