// Sends the process log to a file for the life of the object and gives its entries back
// without their time stamps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/logger.hpp"
#include "support/process.hpp"

namespace ravik::testing {

class LogCapture {
 public:
  LogCapture() : path_(dir_ / "log.txt") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log::SetOutputFd(fd_);
  }
  ~LogCapture() {
    log::SetOutputFd(STDERR_FILENO);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry's text after "date time zone ".
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(path_));
    for (std::string line; std::getline(in, line);) {
      size_t pos = 0;
      for (int field = 0; field < 3 && pos != std::string::npos; ++field) {
        pos = line.find(' ', pos);
        if (pos != std::string::npos) ++pos;
      }
      out.push_back(pos == std::string::npos ? line : line.substr(pos));
    }
    return out;
  }
  std::string Raw() const { return ReadFile(path_); }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace ravik::testing
