#include "config/config.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "config/config_file.hpp"
#include "internal/base64.hpp"
#include "internal/c_handles.hpp"
#include "internal/json.hpp"
#include "internal/openssl_error.hpp"

namespace ravik::config {

using detail::CloseFile;
using detail::IsRegularFile;
using detail::OpenForReading;
using detail::ReadSome;
using detail::Replace;
using detail::WriteNew;

Config AppConfig;
bool ConfigLoaded = false;

namespace {

// EC_KEY is deprecated in OpenSSL 3, but it is the reader of bare SEC 1 keys whose errors the
// messages carry; its handle stays in this file.
using EcKeyPtr = internal::Handle<EC_KEY, EC_KEY_free>;

std::string ErrnoText(const std::string& path) {
  return fmt::format("open {}: {}", path, std::strerror(errno));
}

// Far above the few kilobytes the file holds; a larger one is not ours.
constexpr std::size_t kMaxConfigFile = 1 << 20;

// The whole file, if it is a regular file of at most kMaxConfigFile bytes: a device, a FIFO or
// a directory (or a link to one) could block the start or never end.
Result<std::string> ReadConfigFile(const std::string& path) {
  const int fd = OpenForReading(path);
  if (fd < 0) return Errorf("failed to open config file: {}", ErrnoText(path));
  struct Closer {
    int fd;
    ~Closer() { CloseFile(fd); }
  } closer{fd};
  if (!IsRegularFile(fd)) {
    return Errorf("failed to open config file: open {}: not a regular file", path);
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const long long n = ReadSome(fd, buf, sizeof buf);
    if (n < 0) {
      return Errorf("failed to read config file: read {}: {}", path, std::strerror(errno));
    }
    if (n == 0) return text;
    // Counted as read, so a file that grows meanwhile is caught as well.
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFile) {
      return Errorf("failed to read config file: read {}: larger than 1 MiB", path);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<void> LoadConfig(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return text.error();
  auto json = internal::json::ParseFirst(*text);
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

namespace {

// A name nobody can guess ahead of the save, beside the target so the rename stays on one
// file system.
std::filesystem::path TempName(const std::filesystem::path& target) {
  unsigned char r[12];
  if (RAND_bytes(r, sizeof r) != 1) ERR_clear_error();  // the exclusive create still holds
  std::filesystem::path tmp = target;
  tmp += ".tmp-";
  for (unsigned char b : r) tmp += fmt::format("{:02x}", b);
  return tmp;
}

constexpr int kTempAttempts = 8;

}  // namespace

Result<void> Config::SaveConfig(const std::string& path) const {
  const std::filesystem::path target(path);
  const std::string text = EncodeConfig(*this);
  // The new file replaces the old one whole, so the old one's permissions go with it.
  for (int attempt = 1;; ++attempt) {
    const std::filesystem::path tmp = TempName(target);
    bool exists = false;
    auto written = WriteNew(tmp, text, exists);
    if (written) return Replace(tmp, target);
    if (!exists || attempt == kTempAttempts) return written;
  }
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
