#include "config/config.hpp"

#ifdef _WIN32
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base64.hpp"
#include "internal/c_handles.hpp"
#include "internal/json.hpp"
#include "internal/openssl_error.hpp"
#ifdef _WIN32
#include "platform/platform_windows.hpp"
#endif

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

// Far above the few kilobytes the file holds; a larger one is not ours.
constexpr std::size_t kMaxConfigFile = 1 << 20;

#ifdef _WIN32
int OpenForReading(const std::string& path) {
  return ::_wopen(std::filesystem::path(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
bool IsRegularFile(int fd) {
  struct _stat64 st {};
  return ::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}
long long ReadSome(int fd, char* buf, std::size_t n) {
  return ::_read(fd, buf, static_cast<unsigned>(n));
}
void CloseFile(int fd) {
  ::_close(fd);
}
#else
// Without blocking: opening a FIFO for reading would wait for a writer.
int OpenForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}
bool IsRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
long long ReadSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}
void CloseFile(int fd) {
  ::close(fd);
}
#endif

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

#ifdef _WIN32

// A security descriptor whose DACL gives the current user full access and nobody else any,
// with nothing inherited from the folder: the counterpart of mode 0600.
struct OwnerOnly {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~OwnerOnly() {
    if (sd != nullptr) LocalFree(sd);
  }
};

Result<void> MakeOwnerOnly(OwnerOnly& out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Error::New(platform::WindowsErrorText(GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool ok = size != 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return Error::New(platform::WindowsErrorText(err));
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    return Error::New(platform::WindowsErrorText(GetLastError()));
  }
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd,
                                                            nullptr)) {
    return Error::New(platform::WindowsErrorText(GetLastError()));
  }
  return {};
}

Result<void> WriteNew(const std::filesystem::path& tmp, const std::string& text, bool& exists) {
  OwnerOnly owner;
  if (auto r = MakeOwnerOnly(owner); !r) {
    return Errorf("failed to create config file: open {}: {}", tmp.string(), r.error().message());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, owner.sd, FALSE};
  // CREATE_NEW never opens what is already there, a link included.
  HANDLE h =
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    exists = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    return Errorf("failed to create config file: open {}: {}", tmp.string(),
                  platform::WindowsErrorText(err));
  }
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(h);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return Errorf("failed to encode config file: write {}: {}", tmp.string(),
                  platform::WindowsErrorText(err));
  }
  return {};
}

Result<void> Replace(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  if (!MoveFileExW(tmp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    return Errorf("failed to create config file: rename {}: {}", target.string(),
                  platform::WindowsErrorText(err));
  }
  return {};
}

#else

Result<void> WriteNew(const std::filesystem::path& tmp, const std::string& text, bool& exists) {
  // Owner-only from the first moment; never through a planted link or into an existing file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    exists = errno == EEXIST;
    return Errorf("failed to create config file: {}", ErrnoText(tmp.string()));
  }
  // The umask can only take bits away; make it exactly 0600 whatever it is.
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  size_t done = 0;
  while (err == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Errorf("failed to encode config file: write {}: {}", tmp.string(), std::strerror(err));
  }
  return {};
}

Result<void> Replace(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("failed to create config file: rename {}: {}", target.string(),
                  std::strerror(err));
  }
  return {};
}

#endif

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
