// ravik-testbed: the local stand-in for the tunnel provider.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "internal/logger.hpp"
#include "testbed/components.hpp"
#include "testbed/udp_relay.hpp"

using namespace ravik;
namespace asio = boost::asio;

// Parses options into tb.opts and relay settings, sets up the PKI, starts the three services on
// one io_context, writes the provider file, optionally puts the relay in front of the endpoint,
// prints a ready line, then runs until SIGINT or SIGTERM.
int main(int argc, char** argv) {
  internal::InstallDefaultLogTZStamp();
  testbed::Testbed tb;
  std::string keyType = "ecdsa";
  CLI::App app("ravik-testbed: local registration API, MASQUE endpoint and trace target",
               "ravik-testbed");
  std::string dir = "testbed-state";
  app.add_option("--dir", dir, "state folder (CA, provider file, endpoint key)")
      ->capture_default_str();
  app.add_option("--api-port", tb.opts.apiPort, "registration API port (0: any free port)")
      ->capture_default_str();
  app.add_option("--quic-port", tb.opts.quicPort, "tunnel endpoint UDP port (0: any free port)")
      ->capture_default_str();
  app.add_option("--trace-port", tb.opts.tracePort, "trace target port (0: any free port)")
      ->capture_default_str();
  app.add_option("--key-type", keyType, "tunnel endpoint key: ecdsa, rsa or ed25519")
      ->check(CLI::IsMember({"ecdsa", "rsa", "ed25519"}))
      ->capture_default_str();
  app.add_option(
      "--fault", tb.opts.fault,
      "registration API fault: status-201, html, two-errors, no-peers, peers-not-list, silent");
  app.add_flag("--allow-any-target", tb.opts.allowAnyTarget,
               "let the endpoint dial non-loopback targets");
  app.add_option("--enrolled-keys", tb.opts.enrolledKeysFile, "file of extra accepted device keys");
  uint16_t relayPort = 0;
  bool relay = false;
  double loss = 0, dup = 0, reorder = 0;
  int delayMs = 0, jitterMs = 0;
  double rateMbit = 0;
  uint64_t queueBytes = 0, queuePackets = 0;
  app.add_flag("--relay", relay, "put an impairing UDP relay in front of the tunnel endpoint");
  app.add_option("--relay-port", relayPort, "relay UDP port (0: any free port)")
      ->capture_default_str();
  app.add_option("--relay-loss", loss, "relay: probability of dropping a datagram, each way");
  app.add_option("--relay-delay-ms", delayMs, "relay: one-way delay in milliseconds");
  app.add_option("--relay-jitter-ms", jitterMs, "relay: jitter in milliseconds, each way");
  app.add_option("--relay-reorder", reorder, "relay: probability of holding a datagram back");
  app.add_option("--relay-dup", dup, "relay: probability of sending a datagram twice");
  app.add_option("--relay-rate-mbit", rateMbit,
                 "relay: bottleneck rate in Mbit/s of UDP payload, each way (0: none)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--relay-queue-bytes", queueBytes,
                 "relay: the bottleneck's tail-drop queue in bytes (0: no byte limit)");
  app.add_option("--relay-queue-packets", queuePackets,
                 "relay: the bottleneck's tail-drop queue in datagrams (0: no count limit)");
  CLI11_PARSE(app, argc, argv);
  // Queue limits belong to the rate bottleneck, so setting them without a rate exits with 1.
  if (rateMbit == 0 && (queueBytes != 0 || queuePackets != 0)) {
    std::fprintf(stderr,
                 "testbed: --relay-queue-bytes and --relay-queue-packets need --relay-rate-mbit\n");
    return 1;
  }
  tb.opts.dir = dir;
  // IsMember already limited keyType to three values, so the last branch is "ecdsa".
  tb.opts.keyType = keyType == "rsa"       ? testbed::KeyType::RSA
                    : keyType == "ed25519" ? testbed::KeyType::Ed25519
                                           : testbed::KeyType::ECDSA;

  std::error_code ec;
  // A failure to create the folder is ignored here. Later steps that read or write the folder
  // report their own errors.
  std::filesystem::create_directories(tb.opts.dir, ec);
  // The hint of 1 matches io.run being called on this thread only.
  asio::io_context io(1);
  // PKI setup runs first because the start functions need its keys. TunnelEndpoint's Init fails
  // without an endpoint key.
  for (auto step : {testbed::InitPKI}) {
    if (auto r = step(tb); !r) {
      std::fprintf(stderr, "testbed: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  for (auto start :
       {testbed::StartTunnelEndpoint, testbed::StartRegistrationAPI, testbed::StartTraceServer}) {
    // The first start that fails ends the program with exit status 1.
    if (auto r = start(io, tb); !r) {
      std::fprintf(stderr, "testbed: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  // Written only after every service has started.
  if (auto r = testbed::WriteProviderFile(tb); !r) {
    std::fprintf(stderr, "testbed: %s\n", r.error().message().c_str());
    return 1;
  }
  std::unique_ptr<testbed::UdpRelay> relayer;
  if (relay) {
    relayer = testbed::UdpRelay::Start(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), tb.quicPort), relayPort);
    // SetBoth applies the same impairments in each direction.
    relayer->SetBoth({.loss = loss,
                      .delay = std::chrono::milliseconds(delayMs),
                      .jitter = std::chrono::milliseconds(jitterMs),
                      .reorder = reorder,
                      .duplicate = dup,
                      .rateMbit = rateMbit,
                      .queueBytes = queueBytes,
                      .queuePackets = queuePackets});
    std::printf("relay 127.0.0.1:%u -> 127.0.0.1:%u\n", relayer->port(), tb.quicPort);
  }
  std::printf(
      "testbed ready: api https://127.0.0.1:%u quic 127.0.0.1:%u trace https://127.0.0.1:%u dir "
      "%s\n",
      tb.apiPort, tb.quicPort, tb.tracePort, tb.opts.dir.c_str());
  // Flushed so that a process reading stdout through a pipe sees the ready line at once.
  std::fflush(stdout);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  // A signal stops io, io.run returns, and the program exits with status 0.
  stop.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
