/*
 * Collects device public keys as DER SubjectPublicKeyInfo. LoadKeyFile reads the whole file, cuts
 * out each PEM block and keeps the public key of a certificate or a PEM public key, then reads the
 * remaining text as lines of Base64 DER SPKI. Any unreadable entry fails the whole load, and
 * duplicates fold together in the set.
 */
#include "testbed/enrolled_keys.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/base64.hpp"
#include "internal/c_handles.hpp"
#include "internal/der.hpp"

namespace ravik::testbed {

using internal::Bytes;

Bytes SpkiOf(EVP_PKEY* key) {
  // If encoding fails, the key becomes empty Bytes.
  auto der = internal::EncodeDER([&](uint8_t** p) { return i2d_PUBKEY(key, p); });
  return der ? std::move(*der) : Bytes{};
}

Result<std::set<Bytes>> LoadKeyFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("endpoint: cannot read {}", path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::set<Bytes> keys;
  std::string plain;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = text.find("-----BEGIN ", pos);
    // Text outside PEM blocks is gathered into plain for the Base64 pass.
    plain += text.substr(pos, begin == std::string::npos ? std::string::npos : begin - pos);
    if (begin == std::string::npos) break;
    size_t endMark = text.find("-----END ", begin);
    // A block runs from its BEGIN line through the newline after END. Without an END marker, or a
    // newline after it, the block takes the rest of the file.
    size_t end = endMark == std::string::npos ? std::string::npos : text.find('\n', endMark);
    std::string block =
        text.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
    pos = end == std::string::npos ? text.size() : end + 1;
    internal::BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    internal::EvpPKeyPtr k;
    // Any block whose text contains "CERTIFICATE" is parsed as an X.509 certificate. Every other
    // block is parsed as a public key.
    if (block.find("CERTIFICATE") != std::string::npos) {
      internal::X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (x) k.reset(X509_get_pubkey(x.get()));
    } else {
      k.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!k) return Errorf("endpoint: {}: unreadable PEM entry", path.string());
    keys.insert(SpkiOf(k.get()));
  }
  std::istringstream lines(plain);
  std::string line;
  while (std::getline(lines, line)) {
    auto first = line.find_first_not_of(" \t\r");
    // Blank lines and lines starting with '#' are skipped. Other lines are trimmed of spaces, tabs
    // and CR before decoding.
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    auto der = internal::Base64Decode(line);
    if (!der)
      return Errorf("endpoint: {}: bad Base64 key: {}", path.string(), der.error().message());
    const uint8_t* p = der->data();
    internal::EvpPKeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    if (!k) return Errorf("endpoint: {}: not a public key", path.string());
    keys.insert(SpkiOf(k.get()));
  }
  return keys;
}

}  // namespace ravik::testbed
