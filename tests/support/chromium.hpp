// Headless Chromium as a real browser client of the proxy: where it is, and the flags that keep
// it on loopback and quiet (no requests of its own to outside hosts, a fresh profile).
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base64.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"

namespace ravik::testing {

// RAVIK_CHROMIUM when set, else the first chromium or chromium-browser on PATH.
inline std::optional<std::string> FindChromium() {
  if (const char* set = std::getenv("RAVIK_CHROMIUM"); set != nullptr && *set != '\0') {
    return std::string(set);
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const auto p = std::filesystem::path(dir.empty() ? "." : dir) / name;
      if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return std::nullopt;
}

// Base64 of the SHA-256 of the certificate's public key, as Chromium's SPKI allow-list wants.
inline std::string SpkiHash(const std::string& certPEM) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  const Digest md = Sha256Of(der, n);
  OPENSSL_free(der);
  return internal::Base64Encode(md.data(), md.size());
}

// One page load through a proxy (`proxyServer` as --proxy-server takes it), with a fresh profile
// in `profileDir` and the server certificate `certPEM` accepted by its key; prints the DOM.
// The sandbox is turned off only for root, where Chromium refuses to start with it.
inline RunResult LoadPage(const std::string& chromium, const std::filesystem::path& profileDir,
                          const std::string& proxyServer, const std::string& certPEM,
                          const std::string& url) {
  std::filesystem::create_directories(profileDir / "Default");
  WriteFile(profileDir / "Default/Preferences", R"({"alternate_error_pages":{"enabled":false}})");
  std::vector<std::string> argv{chromium, "--headless"};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  for (const std::string& flag :
       {"--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync",
        "--disable-features=NetworkTimeServiceQuerying",
        "--component-updater=url-source=http://127.0.0.1:9/update",
        "--gaia-url=http://127.0.0.1:9/", "--proxy-bypass-list=<-loopback>", "--dump-dom"}) {
    argv.push_back(flag);
  }
  argv.push_back("--user-data-dir=" + profileDir.string());
  argv.push_back("--proxy-server=" + proxyServer);
  argv.push_back("--ignore-certificate-errors-spki-list=" + SpkiHash(certPEM));
  argv.push_back(url);
  return Run(argv, {}, std::chrono::seconds(120));
}

}  // namespace ravik::testing
