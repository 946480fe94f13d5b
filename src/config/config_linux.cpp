#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config_file.hpp"

namespace ravik::config::detail {

namespace {
std::string ErrnoText(const std::string& path) {
  return fmt::format("open {}: {}", path, std::strerror(errno));
}
}  // namespace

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

}  // namespace ravik::config::detail
