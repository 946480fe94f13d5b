/*
 * Windows side of the configuration file's system calls. Reading uses CRT descriptors. WriteNew
 * builds an owner-only security descriptor from the process token's user, creates the temporary
 * under it with CREATE_NEW, then writes and flushes it, deleting it on any failure. Replace then
 * moves it over the target, deleting the temporary if the move fails. winsock2.h comes before
 * windows.h so that the older winsock header is not pulled in.
 */
#include <winsock2.h>

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#include "config/config_file.hpp"
#include "platform/platform_windows.hpp"
#include "platform/win_handle.hpp"

namespace ravik::config::detail {

// _O_NOINHERIT keeps the descriptor out of child processes. No non-blocking flag is passed, so the
// regular-file check after opening is what turns away everything else.
int OpenForReading(const std::string& path) {
  return ::_wopen(std::filesystem::path(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
bool IsRegularFile(int fd) {
  struct _stat64 st {};
  return ::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}
// The count is cast to unsigned, which holds for the 16384-byte reads ReadConfigFile makes.
long long ReadSome(int fd, char* buf, std::size_t n) {
  return ::_read(fd, buf, static_cast<unsigned>(n));
}
void CloseFile(int fd) {
  ::_close(fd);
}

namespace {

// A security descriptor whose DACL gives the current user full access and nobody else any,
// with nothing inherited from the folder: the counterpart of mode 0600.
using SecurityDescriptor = platform::LocalMem<PSECURITY_DESCRIPTOR>;

Result<SecurityDescriptor> MakeOwnerOnly() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
    return Error::New(platform::WindowsErrorText(GetLastError()));
  }
  const platform::WinHandle token(rawToken);
  // The first call only learns the size. A size of 0 means even that failed, and the error then
  // reported is the one it left.
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool ok = size != 0 && GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size);
  if (!ok) return Error::New(platform::WindowsErrorText(GetLastError()));
  wchar_t* rawSid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &rawSid)) {
    return Error::New(platform::WindowsErrorText(GetLastError()));
  }
  const platform::LocalMem<wchar_t> sid(rawSid);
  // The protected DACL (P) admits no inherited entries, and its single allow entry grants file-all
  // access (FA) to this SID alone.
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid.get()) + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return Error::New(platform::WindowsErrorText(GetLastError()));
  }
  // The returned LocalMem owns the descriptor, and WriteNew keeps it alive across its CreateFileW
  // call.
  return SecurityDescriptor(sd);
}

}  // namespace

Result<void> WriteNew(const std::filesystem::path& tmp, const std::string& text, bool& exists) {
  auto owner = MakeOwnerOnly();
  if (!owner) {
    return Errorf("failed to create config file: open {}: {}", tmp.string(),
                  owner.error().message());
  }
  // The descriptor pointer is borrowed from owner, which lives until WriteNew returns. FALSE keeps
  // the handle out of child processes.
  SECURITY_ATTRIBUTES sa{sizeof sa, owner->get(), FALSE};
  // CREATE_NEW never opens what is already there, a link included.
  platform::WinHandle h = platform::OwnFileHandle(
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    const DWORD err = GetLastError();
    // Either code counts as a name already taken, so SaveConfig tries a fresh temporary name
    // instead of failing.
    exists = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    return Errorf("failed to create config file: open {}: {}", tmp.string(),
                  platform::WindowsErrorText(err));
  }
  DWORD written = 0;
  // A short write fails like an error. FlushFileBuffers puts the bytes on disk before Replace can
  // make them the configuration.
  const bool ok =
      WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size() && FlushFileBuffers(h.get());
  // Read before h.reset(), whose close could change the last error.
  const DWORD err = GetLastError();
  h.reset();  // closed before the delete: the file is open without sharing
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return Errorf("failed to encode config file: write {}: {}", tmp.string(),
                  platform::WindowsErrorText(err));
  }
  return {};
}

Result<void> Replace(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  // MOVEFILE_REPLACE_EXISTING lets the new file take the old one's place. MOVEFILE_WRITE_THROUGH
  // returns only once the move is on disk.
  if (!MoveFileExW(tmp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    return Errorf("failed to create config file: rename {}: {}", target.string(),
                  platform::WindowsErrorText(err));
  }
  return {};
}

}  // namespace ravik::config::detail
