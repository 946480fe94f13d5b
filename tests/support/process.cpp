/*
 * Starts a program with posix_spawn, with its three standard streams on pipes, and gathers stdout
 * and stderr on two pump threads into strings that WaitFor, Out and Err read under one mutex. The
 * constructor writes any stdin text, then closes stdin unless told to keep it open. Wait polls
 * waitpid, records the status and joins the pumps. The destructor kills the child's process group
 * if the child was never reaped. Run, TempDir, ReadFile, WriteFile and FreePort are the small
 * helpers the tests use alongside it.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio.hpp>

extern char** environ;

namespace ravik::testing {

Child::Child(std::vector<std::string> argv, Options opts) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end from passing through exec; the dup2 copies the child makes onto
  // 0, 1 and 2 do not carry the flag, so only those survive in the child.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (auto& e : opts.env) envStore.push_back(e);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envStore) e.push_back(s.data());
  e.push_back(nullptr);
  // posix_spawn, not fork: the tests run servers on other threads, and a forked child that
  // allocates before exec can hang on a lock one of them held.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  // The test's own sockets must not live on in the child: a client socket a child holds
  // never sends its FIN when the test closes it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets a new process group whose id is its own pid, which lets the destructor's
  // kill(-pid_) reach the child and anything it started in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const int rc = posix_spawn(&pid_, a[0], &fa, &attr, a.data(), e.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // The parent drops the child's ends so that each pump sees end of file once the child, and
  // whatever inherited its stdout or stderr, has closed them.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!opts.stdinText.empty()) {
    size_t done = 0;
    while (done < opts.stdinText.size()) {
      ssize_t n = write(in[1], opts.stdinText.data() + done, opts.stdinText.size() - done);
      if (n <= 0) break;
      done += n;
    }
  }
  if (!opts.keepStdinOpen) close(in[1]);
  outThread_ = std::thread([this, fd = out[0]] { Pump(fd, &out_); });
  errThread_ = std::thread([this, fd = err[0]] { Pump(fd, &err_); });
}

void Child::Pump(int fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, n);
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  // Once both pumps have ended, open_streams_ is zero and WaitFor stops waiting for text that can
  // no longer arrive.
  --open_streams_;
  cv_.notify_all();
}

Child::~Child() {
  if (!reaped_) {
    // The group first, then the child itself, then up to ten seconds for the reap, which also
    // joins the pumps.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

bool Child::WaitFor(const std::string& text, int stream, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::string& s = stream == 1 ? out_ : err_;
  // The wait ends when the text shows up or both streams have closed; the second find makes an
  // exit without the text return false. Any stream value other than 1 selects stderr.
  return cv_.wait_for(lock, timeout, [&] {
    return s.find(text) != std::string::npos || open_streams_ == 0;
  }) && s.find(text) != std::string::npos;
}

std::string Child::Out() {
  std::lock_guard lock(mu_);
  return out_;
}
std::string Child::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

void Child::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // Polls with WNOHANG every 10 ms instead of blocking, so a deadline can apply; past it, -1
    // comes back and the child keeps running.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (outThread_.joinable()) outThread_.join();
      if (errThread_.joinable()) errThread_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunResult Run(std::vector<std::string> argv, Child::Options opts,
              std::chrono::milliseconds timeout) {
  Child c(std::move(argv), std::move(opts));
  int status = c.Wait(timeout);
  // On time-out the child is killed and reaped with Wait's default limit, so once the kill lands
  // the result carries 137 (128 + 9) rather than -1.
  if (status == -1) {
    c.Signal(SIGKILL);
    status = c.Wait();
  }
  return {status, c.Out(), c.Err()};
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ravik-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Binding to port 0 lets the kernel choose. The acceptor closes on return, so the port is free
// again but can be taken by anyone before the test uses it.
uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace ravik::testing
