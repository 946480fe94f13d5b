// Sends the process log to a file for the life of the object and gives its entries back
// without their time stamps. On Windows the file is opened in text mode, as a C runtime would
// open a log, so that a test can see the logger write its bytes unchanged.
#pragma once

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/logger.hpp"

namespace ravik::testing {

class LogCapture {
 public:
  LogCapture() {
    static int counter = 0;
#ifdef _WIN32
    const int pid = _getpid();
#else
    const int pid = ::getpid();
#endif
    dir_ = std::filesystem::temp_directory_path() /
           ("ravik-log-" + std::to_string(pid) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "log.txt";
#ifdef _WIN32
    fd_ = _wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, 0600);
#else
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
    log::SetOutputFd(fd_);
  }
  ~LogCapture() {
    log::SetOutputFd(2);
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry's text after "date time zone ".
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    std::istringstream in(Raw());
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
  std::string Raw() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_, path_;
  int fd_ = -1;
};

}  // namespace ravik::testing
