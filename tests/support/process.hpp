// Runs the real executables in tests: a child with its own working folder, environment and
// standard input, whose output is collected while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravik::testing {

class Child {
 public:
  struct Options {
    std::string cwd;               // empty: the test's own
    std::vector<std::string> env;  // NAME=value entries added to the inherited ones
    std::string stdinText;         // written, then standard input is closed
    bool keepStdinOpen = false;    // leave standard input open after stdinText
  };
  Child(std::vector<std::string> argv, Options opts);
  explicit Child(std::vector<std::string> argv) : Child(std::move(argv), Options{}) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the stream (1 stdout, 2 stderr) holds the text; false on time-out or exit.
  bool WaitFor(const std::string& text, int stream = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Out();
  std::string Err();
  void Signal(int sig);
  // Exit status (128+signal when killed by a signal), or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }

 private:
  void Pump(int fd, std::string* sink);
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_streams_ = 2;
  std::thread outThread_, errThread_;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs to completion (killed after the time-out).
RunResult Run(std::vector<std::string> argv, Child::Options opts = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh empty folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A loopback TCP port that was free a moment ago.
uint16_t FreePort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace ravik::testing
