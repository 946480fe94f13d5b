/*
 * Implements the register command. It can first ask before overwriting a loaded config, reading a
 * one-word answer byte by byte from standard input. It then reads the command's options, registers
 * an account, generates an EC key pair and enrolls the public key. BuildConfig turns the
 * registration and enrollment responses into a config that replaces AppConfig and is saved to the
 * --config path. Every failure ends the process through log::Fatalf, so runRegister has no error
 * return; AttachRegister declares the options and binds runRegister as the run function.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "api/registration/client.hpp"
#include "cmd/root.hpp"
#include "config/config.hpp"
#include "config/provider.hpp"
#include "internal/base64.hpp"
#include "internal/keys.hpp"
#include "internal/logger.hpp"
#include "internal/text.hpp"

namespace ravik::cmd {
namespace {

// Reads one byte from standard input without buffering, so nothing after the answer's line is
// taken from a caller that shares the stream. Returns -1 at end of input.
int ReadByte() {
  // Reads interrupted by a signal are retried; end of input (a zero-byte read) and any other read
  // error both give -1.
  for (;;) {
    unsigned char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// Newline is not counted as blank because ReadAnswerWord treats it as the end of the answer.
bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// One word on one line, the way the question's answer is read: leading and trailing blanks are
// skipped; an empty line, end of input or a second word is a failure.
Result<std::string> ReadAnswerWord() {
  int c = ReadByte();
  while (c != -1 && IsBlank(c)) c = ReadByte();
  // Leading blanks are skipped first, so a line of only blanks gives "unexpected newline", and
  // blanks followed by end of input give "EOF".
  if (c == -1) return Error::New("EOF");
  if (c == '\n') return Error::New("unexpected newline");
  std::string word;
  while (c != -1 && c != '\n' && !IsBlank(c)) {
    word += static_cast<char>(c);
    c = ReadByte();
  }
  while (c != -1 && IsBlank(c)) c = ReadByte();
  // Example: for "y n" the word is "y", the blank is skipped, and c is 'n', so the rest of the
  // line is read away and the answer fails.
  if (c != -1 && c != '\n') {
    while (c != -1 && c != '\n') c = ReadByte();  // the rest of the line belongs to this answer
    return Error::New("expected newline");
  }
  // The closing newline has already been read, so the next read starts on the next line; a word
  // that ends at end of input without a newline still succeeds.
  return word;
}

// The configuration the answers describe, or why they cannot make one.
Result<config::Config> BuildConfig(const internal::Bytes& privateDER,
                                   const models::AccountData& reg,
                                   const models::AccountData& enrolled) {
  const auto& peers = enrolled.Config.Peers;
  if (peers.empty()) return Error::New("Invalid enrollment response: no peers");
  // Only the first peer is used; any others are ignored.
  const auto& ep = peers.front().Endpoint;
  // These size checks keep the substr calls below in range: V4 loses its last two characters, and
  // V6 loses its first character and its last three.
  if (ep.V4.size() < 2) {
    return Errorf("Invalid enrollment response: endpoint v4 {} too short", internal::Quote(ep.V4));
  }
  if (ep.V6.size() < 4) {
    return Errorf("Invalid enrollment response: endpoint v6 {} too short", internal::Quote(ep.V6));
  }
  config::Config c;
  c.PrivateKey = internal::Base64Encode(privateDER);
  c.EndpointV4 = ep.V4.substr(0, ep.V4.size() - 2);
  c.EndpointV6 = ep.V6.substr(1, ep.V6.size() - 4);
  // The H2 IPv4 endpoint comes from the current provider, not from the enrollment response, and
  // the H2 IPv6 one is left empty.
  c.EndpointH2V4 = config::CurrentProvider().h2EndpointV4;
  c.EndpointH2V6 = "";
  c.EndpointPubKey = peers.front().PublicKey;
  // The ID and addresses come from the enrollment response, while the access token comes from the
  // registration response.
  c.ID = enrolled.ID;
  c.AccessToken = reg.Token;
  c.IPv4 = enrolled.Config.Interface.Addresses.V4;
  c.IPv6 = enrolled.Config.Interface.Addresses.V6;
  return c;
}

void runRegister(Command& cmd, const std::vector<std::string>&) {
  if (config::ConfigLoaded) {
    std::fputs("You already have a config. Do you want to overwrite it? (y/n) ", stdout);
    std::fflush(stdout);
    auto answer = ReadAnswerWord();
    if (!answer) log::Fatalf("Failed to read response: {}", answer.error().message());
    // Only the exact word y goes on; any other word returns without touching the config, and a
    // failed read is fatal.
    if (*answer != "y") return;
  }

  // config is declared on the root command, so Get finds it through the parent chain.
  auto configPath = cmd.GetString("config");
  if (!configPath) log::Fatalf("Failed to get config path: {}", configPath.error().message());
  // The root default is config.json, so this only fires when --config is given an empty value.
  if (configPath->empty()) log::Fatalf("Config path is required");

  auto deviceName = cmd.GetString("name");
  if (!deviceName) log::Fatalf("Failed to get device name: {}", deviceName.error().message());
  auto locale = cmd.GetString("locale");
  if (!locale) log::Fatalf("Failed to get locale: {}", locale.error().message());
  auto model = cmd.GetString("model");
  if (!model) log::Fatalf("Failed to get model: {}", model.error().message());
  auto jwt = cmd.GetString("jwt");
  if (!jwt) log::Fatalf("Failed to get jwt: {}", jwt.error().message());

  // --jwt only changes the log line here; Register receives it either way, even when it is empty.
  if (!jwt->empty()) {
    log::Printf("Registering with locale {} and model {} using jwt authentication", *locale,
                *model);
  } else {
    log::Printf("Registering with locale {} and model {}", *locale, *model);
  }

  auto acceptTos = cmd.GetBool("accept-tos");
  if (!acceptTos) log::Fatalf("Failed to get accept-tos flag: {}", acceptTos.error().message());

  auto accountData = api::Register(*model, *locale, *jwt, *acceptTos);
  if (!accountData) log::Fatalf("Failed to register: {}", accountData.error().message());

  auto keys = internal::GenerateEcKeyPair();
  if (!keys) log::Fatalf("Failed to generate key pair: {}", keys.error().message());

  log::Printf("Enrolling device key...");
  // Enrollment needs the account ID and token from the registration response, so it must follow
  // Register.
  auto updated = api::EnrollKey(accountData->ID, accountData->Token, keys->publicDER, *deviceName);
  if (!updated) log::Fatalf("Failed to enroll key: {}", updated.error().message());

  log::Printf("Successful registration. Saving config...");
  auto next = BuildConfig(keys->privateDER, *accountData, *updated);
  if (!next) log::Fatalf("{}", next.error().message());

  // AppConfig already holds the new values before saving, even when the save then fails fatally.
  config::AppConfig = std::move(*next);
  if (auto r = config::AppConfig.SaveConfig(*configPath); !r) {
    log::Fatalf("Failed to save config: {}", r.error().message());
  }
  log::Printf("Config saved to {}", *configPath);
}

}  // namespace

void AttachRegister(Command& root) {
  Command& c =
      root.AddCommand("register", "Register a new client and enroll a device key",
                      "Registers a new account and enrolls a device key. Also makes sure that it "
                      "switches to MASQUE mode. Saves the config to a file.");
  c.String("locale", "l", "en_US", "locale");
  c.String("model", "m", "PC", "model");
  c.String("name", "n", "", "device name");
  c.String("jwt", "", "", "team token");
  c.Bool("accept-tos", "a", false, "accept the provider's TOS (not interactive setup)");
  c.Run = runRegister;
}

}  // namespace ravik::cmd
