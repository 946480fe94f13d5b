#include "api/hooks/hook_runner.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/writable_pipe.hpp>
#endif

#include "internal/async_event.hpp"
#include "internal/logger.hpp"
#include "internal/result.hpp"
#include "internal/text.hpp"
#ifdef _WIN32
#include "platform/platform_windows.hpp"
#else
extern char** environ;
#endif

namespace ravik::api {
namespace asio = boost::asio;
namespace {

constexpr size_t kMaxLine = 1 << 20;  // including the line end
constexpr size_t kReadChunk = 64 << 10;

// A child that has ended leaves its output pipes to whoever still holds them (a program it
// started in the background); its relays get this long after the exit to finish.
constexpr std::chrono::seconds kOutputGrace{2};

// The output pipes and the relays reading them, shared by the run and the two relays.
struct HookOutputs {
  explicit HookOutputs(const asio::any_io_executor& ex) : out(ex), err(ex), changed(ex) {}
  asio::readable_pipe out, err;
  int open = 2;
  internal::AsyncEvent changed;
};

asio::awaitable<void> relayLines(asio::readable_pipe& r, const std::string& label);

asio::awaitable<void> relayInto(std::shared_ptr<HookOutputs> o, asio::readable_pipe* r,
                                std::string label) {
  co_await relayLines(*r, label);
  --o->open;
  o->changed.Notify();
}

#ifdef _WIN32

using Child = HANDLE;

std::string windowsErrorText(DWORD code) {
  return platform::WindowsErrorText(code);
}

std::wstring upperName(std::wstring_view entry) {
  std::wstring name(entry.substr(0, entry.find(L'=', 1)));
  CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  return name;
}

// The process environment as UTF-8 entries, read anew for every run. Entries whose name begins
// with '=' (the per-drive current folders) stay as they are.
std::vector<std::string> currentEnviron() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    env.push_back(platform::Narrow(p));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

// The UTF-16 environment block: the last entry of each name wins, names compared without
// letter case; SYSTEMROOT is there even when the proxy's own environment lacks it; sorted
// without letter case as Windows expects.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  std::set<std::wstring> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::wstring w = platform::Widen(*it);
    if (w.find(L'=', 1) == std::wstring::npos) continue;
    if (seen.insert(upperName(w)).second) entries.push_back(std::move(w));
  }
  if (!seen.contains(L"SYSTEMROOT")) {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH);
    if (n > 0 && n < MAX_PATH) entries.push_back(L"SYSTEMROOT=" + std::wstring(dir, n));
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return upperName(a) < upperName(b);
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != nullptr) CloseHandle(h);
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// A pipe whose read end the event loop reads with overlapped I/O and whose write end is an
// inheritable, plain handle for the child's output.
std::optional<std::string> makeOutputPipe(asio::readable_pipe& reader, OwnedHandle& writer) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\ravik-hook-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial++);
  OwnedHandle r(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (r.h == nullptr) return windowsErrorText(GetLastError());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle w(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (w.h == nullptr) return windowsErrorText(GetLastError());
  boost::system::error_code ec;
  reader.assign(r.h, ec);
  if (ec) return ec.message();
  r.release();
  writer.h = w.release();
  return std::nullopt;
}

// Quoted for the child's command line parser: the program name and nothing else.
std::wstring commandLine(const std::wstring& path) {
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : path) {
    if (c == L'\\') {
      ++slashes;
    } else {
      if (c == L'"') q.append(slashes + 1, L'\\');
      slashes = 0;
    }
    q.push_back(c);
  }
  q.append(slashes, L'\\');
  q.push_back(L'"');
  return q;
}

// Starts the child with only its three standard handles inherited: the proxy's sockets are
// inheritable by default and must not outlive the proxy in a hook.
std::optional<Child> startChild(const std::string& path, const std::vector<std::string>& env,
                                HookOutputs& o, const std::string& prefix) {
  OwnedHandle outW, errW;
  if (auto e = makeOutputPipe(o.out, outW)) {
    log::Printf("{}: failed to create stdout pipe: {}", prefix, *e);
    return std::nullopt;
  }
  if (auto e = makeOutputPipe(o.err, errW)) {
    log::Printf("{}: failed to create stderr pipe: {}", prefix, *e);
    return std::nullopt;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  auto fail = [&](DWORD code) -> std::optional<Child> {
    log::Printf("{}: failed to start {}: {}", prefix, internal::Quote(path),
                windowsErrorText(code));
    return std::nullopt;
  };
  if (in.h == nullptr) return fail(GetLastError());

  HANDLE inherited[] = {in.h, outW.h, errW.h};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail(GetLastError());
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrListGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return fail(GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = outW.h;
  si.StartupInfo.hStdError = errW.h;
  si.lpAttributeList = attrs;
  std::wstring cmd = commandLine(platform::Widen(path));
  std::wstring block = environmentBlock(env);
  PROCESS_INFORMATION pi{};
  // A bare name is searched for as the system's process start does (the program's folder, the
  // current folder, the system folders, then PATH).
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                      block.data(), nullptr, &si.StartupInfo, &pi)) {
    return fail(GetLastError());
  }
  CloseHandle(pi.hThread);
  // Only the child holds the write ends now: the relays see the end of output when it is gone.
  return pi.hProcess;
}

// Waits for the child to exit and releases it; the error text to log, if any.
asio::awaitable<std::optional<std::string>> reapChild(Child child) {
  asio::windows::object_handle h(co_await asio::this_coro::executor, child);
  auto [ec] = co_await h.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "wait: " + ec.message();
  DWORD code = 0;
  if (!GetExitCodeProcess(child, &code)) co_return "wait: " + windowsErrorText(GetLastError());
  if (code != 0) co_return "exit status " + std::to_string(code);
  co_return std::nullopt;
}

#else

using Child = pid_t;

std::string errnoText(int err) {
  return std::error_code(err, std::system_category()).message();
}

// Reads environ anew, so a hook sees the environment as it is when the event happens.
std::vector<std::string> currentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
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

// Waits for the child without blocking the event loop and reaps it; the error text to log, if
// any.
asio::awaitable<std::optional<std::string>> reapChild(pid_t pid) {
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

#endif

// Hook runs on one execution context (the proxy has one): at most kMaxHookRunsInFlight at once,
// as each holds descriptors until it ends; the others wait in the order of their events.
class hookRuns : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit hookRuns(asio::execution_context& ctx) : service(ctx) {}

  struct pending {
    asio::any_io_executor ex;
    std::string path;
    HookEnv env;
    std::string prefix;
  };

  // Given back when the run's coroutine ends, however it ends.
  class slot {
   public:
    explicit slot(hookRuns* owner) : owner_(owner) {}
    slot(slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    slot& operator=(slot&&) = delete;
    ~slot() {
      if (owner_ != nullptr) owner_->finished();
    }

   private:
    hookRuns* owner_;
  };

  void Submit(pending run) {
    bool startNow = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (running_ < kMaxHookRunsInFlight) {
        ++running_;
        startNow = true;
      } else if (waiting_.size() < kMaxHookRunsWaiting) {
        waiting_.push_back(std::move(run));
        return;
      }
    }
    // Outside the lock: a run that fails at once gives its place back before this returns.
    if (startNow) return start(std::move(run));
    log::Printf("{}: failed to start {}: {} hook runs already waiting", run.prefix,
                internal::Quote(run.path), kMaxHookRunsWaiting);
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    waiting_.clear();
  }

  // The ended run's place goes to the longest-waiting run.
  void finished() {
    std::optional<pending> next;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || waiting_.empty()) {
        --running_;
        return;
      }
      next.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    // Posted: this runs while the ended run's coroutine is being torn down.
    auto ex = next->ex;
    asio::post(ex, [this, run = std::move(*next)]() mutable { start(std::move(run)); });
  }

  void start(pending run);

  std::mutex mu_;
  bool stopped_ = false;
  std::size_t running_ = 0;
  std::deque<pending> waiting_;
};

asio::awaitable<void> runHook(std::string path, HookEnv extraEnv, std::string prefix,
                              hookRuns::slot) {
  auto ex = co_await asio::this_coro::executor;
  auto o = std::make_shared<HookOutputs>(ex);
  const auto child = startChild(path, mergeEnv(currentEnviron(), extraEnv), *o, prefix);
  if (!child) co_return;
  asio::co_spawn(ex, relayInto(o, &o->out, prefix + " stdout"), asio::detached);
  asio::co_spawn(ex, relayInto(o, &o->err, prefix + " stderr"), asio::detached);

  // Reaped as soon as it exits, whoever else still holds its output pipes.
  const auto failure = co_await reapChild(*child);
  o->changed.SetDeadline(internal::AsyncEvent::clock::now() + kOutputGrace);
  while (o->open > 0 && internal::AsyncEvent::clock::now() < o->changed.Deadline()) {
    co_await o->changed.Wait();
  }
  if (o->open > 0) {
    // A program the hook left running holds the pipes: stop relaying them.
    o->changed.SetDeadline(internal::AsyncEvent::clock::time_point::max());
    boost::system::error_code ec;
    o->out.close(ec);
    o->err.close(ec);
    while (o->open > 0) co_await o->changed.Wait();
  }
  if (failure) log::Printf("{}: {} exited with error: {}", prefix, internal::Quote(path), *failure);
}

void hookRuns::start(pending run) {
  auto ex = run.ex;
  asio::co_spawn(
      ex, runHook(std::move(run.path), std::move(run.env), std::move(run.prefix), slot(this)),
      asio::detached);
}

void logLine(const std::string& label, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  log::Printf("{}: {}", label, internal::EscapeControls(line));
}

}  // namespace

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const HookEnv& extra) {
  std::vector<std::string> out = base;
  // std::map iterates in ascending byte order of the names.
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

asio::awaitable<void> relayHookOutput(asio::readable_pipe r, std::string label) {
  co_await relayLines(r, label);
}

namespace {

asio::awaitable<void> relayLines(asio::readable_pipe& r, const std::string& label) {
  std::vector<char> chunk(kReadChunk);
  std::string pending;
  size_t scanned = 0;  // bytes of pending known to hold no line feed
  bool tooLong = false;
  for (;;) {
    auto [ec, n] =
        co_await r.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && !tooLong) {
      pending.append(chunk.data(), n);
      size_t start = 0;
      for (;;) {
        const size_t nl = pending.find('\n', std::max(start, scanned));
        if (nl == std::string::npos) break;
        if (nl - start + 1 > kMaxLine) {
          tooLong = true;
          break;
        }
        logLine(label, std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
      }
      if (!tooLong) {
        pending.erase(0, start);
        scanned = pending.size();
        tooLong = pending.size() >= kMaxLine;
      }
      if (tooLong) std::string().swap(pending);
    }
    // After an over-long line the rest is still read, unlogged, so the hook can finish.
    if (ec) break;
  }
  if (!tooLong && !pending.empty()) logLine(label, pending);
}

}  // namespace

void RunHook(asio::any_io_executor ex, const std::string& path, const HookEnv& extraEnv) {
  if (path.empty()) return;
  auto event = extraEnv.find("RAVIK_EVENT");
  const std::string prefix = fmt::format(
      "hook[{}]", event == extraEnv.end() || event->second.empty() ? "hook" : event->second);
  auto& runs = asio::use_service<hookRuns>(asio::query(ex, asio::execution::context));
  runs.Submit({ex, path, extraEnv, prefix});
}

}  // namespace ravik::api
