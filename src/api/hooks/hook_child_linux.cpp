#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "api/hooks/hook_child.hpp"
#include "internal/logger.hpp"
#include "internal/text.hpp"

extern char** environ;

namespace ravik::api::detail {
namespace asio = boost::asio;
namespace {

std::string errnoText(int err) {
  return std::error_code(err, std::system_category()).message();
}

// The last entry of each name wins, so a hook variable replaces an inherited one.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const auto eq = it->find('=');
    if (eq == std::string::npos) continue;
    if (seen.insert(std::string_view(*it).substr(0, eq)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The wait status in words, as users of other tools know it: "exit status 3".
std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name + (WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return "exit status unknown";
}

}  // namespace

std::vector<std::string> currentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

asio::awaitable<std::optional<std::string>> reapChild(Child pid) {
  auto ex = co_await asio::this_coro::executor;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<asio::posix::stream_descriptor> exited;
  if (pidfd >= 0) exited.emplace(ex, pidfd);
  asio::steady_timer poll(ex);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return std::nullopt;
      co_return exitText(status);
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) co_return "wait: " + errnoText(errno);
    if (exited) {
      co_await exited->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::as_tuple(asio::use_awaitable));
    } else {
      // Kernels without pidfd: look again shortly.
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

namespace {

struct SpawnFileActions {
  posix_spawn_file_actions_t fa;
  SpawnFileActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

std::optional<Child> startChild(const std::string& path, const std::vector<std::string>& merged,
                                HookOutputs& o, const std::string& prefix) {
  const std::vector<std::string> env = dedupEnv(merged);
  auto ex = o.out.get_executor();
  // Close-on-exec from the start: a process started meanwhile by another thread must not hold
  // a write end open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::Printf("{}: failed to create stdout pipe: {}", prefix, errnoText(errno));
    return std::nullopt;
  }
  o.out.assign(fds[0]);
  asio::writable_pipe outW(ex, fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::Printf("{}: failed to create stderr pipe: {}", prefix, errnoText(errno));
    return std::nullopt;
  }
  o.err.assign(fds[0]);
  asio::writable_pipe errW(ex, fds[1]);

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, outW.native_handle(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.fa, errW.native_handle(), STDERR_FILENO);
  // Sockets and pipes of the proxy (and of other hooks) must not leak into the hook.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, STDERR_FILENO + 1);
  // The hook starts with default signal handling, whatever this process ignores or blocks.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A bare name is looked up in PATH, a name with a slash is used as given.
  const int rc =
      ::posix_spawnp(&pid, path.c_str(), &actions.fa, &attr.attr, argv.data(), envp.data());
  // Only the child writes: the readers see the end of output when it is gone.
  outW.close();
  errW.close();
  if (rc != 0) {
    log::Printf("{}: failed to start {}: {}", prefix, internal::Quote(path), errnoText(rc));
    return std::nullopt;
  }
  return pid;
}

}  // namespace ravik::api::detail
