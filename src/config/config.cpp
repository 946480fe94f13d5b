#include "config/config.hpp"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base64.hpp"
#include "internal/c_handles.hpp"
#include "internal/json.hpp"
#include "internal/openssl_error.hpp"

namespace ravik::config {

Config AppConfig;
bool ConfigLoaded = false;

namespace {

// EC_KEY is deprecated in OpenSSL 3, but it is the reader of bare SEC 1 keys whose errors the
// messages carry; its handle stays in this file.
using EcKeyPtr = internal::Handle<EC_KEY, EC_KEY_free>;

std::string ErrnoText(const std::string& path) {
  return fmt::format("open {}: {}", path, std::strerror(errno));
}
}  // namespace

Result<void> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("failed to open config file: {}", ErrnoText(path));
  std::ostringstream text;
  text << in.rdbuf();
  auto json = internal::json::ParseFirst(text.str());
  if (!json) return Errorf("failed to decode config file: {}", json.error().message());
  if (auto r = internal::json::Decode(*json, AppConfig); !r) {
    return Errorf("failed to decode config file: {}", r.error().message());
  }
  ConfigLoaded = true;
  return {};
}

std::string EncodeConfig(const Config& c) {
  return internal::json::MarshalIndent(c, "  ") + "\n";
}

Result<void> Config::SaveConfig(const std::string& path) const {
  const std::filesystem::path target(path);
  std::filesystem::path tmp = target;
  tmp += fmt::format(".tmp{}", ::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("failed to create config file: {}", ErrnoText(tmp.string()));
  const std::string text = EncodeConfig(*this);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const int writeErr = done == text.size() ? (::fsync(fd) == 0 ? 0 : errno) : errno;
  ::close(fd);
  if (writeErr != 0) {
    ::unlink(tmp.c_str());
    return Errorf("failed to encode config file: write {}: {}", tmp.string(),
                  std::strerror(writeErr));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("failed to create config file: rename {}: {}", path, std::strerror(err));
  }
  return {};
}

Result<internal::PKey> Config::GetEcPrivateKey() const {
  auto der = internal::Base64Decode(PrivateKey);
  if (!der) return Errorf("failed to decode private key: {}", der.error().message());
  const unsigned char* p = der->data();
  EcKeyPtr ec(d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der->size())));
  if (!ec) {
    return Errorf("failed to parse private key: x509: failed to parse EC private key: {}",
                  internal::OpenSSLError());
  }
  if (EC_GROUP_get_curve_name(EC_KEY_get0_group(ec.get())) == NID_undef) {
    return Error::New("failed to parse private key: x509: unknown elliptic curve");
  }
  internal::PKey key = internal::AdoptPKey(EVP_PKEY_new());
  if (!key || EVP_PKEY_set1_EC_KEY(key.get(), ec.get()) != 1) {
    return Errorf("failed to parse private key: {}", internal::OpenSSLError());
  }
  return key;
}

Result<internal::PKey> Config::GetEcEndpointPublicKey() const {
  internal::BioPtr bio(
      BIO_new_mem_buf(EndpointPubKey.data(), static_cast<int>(EndpointPubKey.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error::New("failed to decode endpoint public key");
  }
  const internal::OpenSslMem<char> nameOwner(name), headerOwner(header);
  const internal::OpenSslMem<unsigned char> dataOwner(data);
  const unsigned char* p = data;
  internal::PKey key = internal::AdoptPKey(d2i_PUBKEY(nullptr, &p, len));
  if (!key) return Errorf("failed to parse public key: {}", internal::OpenSSLError());
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC)
    return Error::New("failed to assert public key as ECDSA");
  return key;
}

}  // namespace ravik::config
