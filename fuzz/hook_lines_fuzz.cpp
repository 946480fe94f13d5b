// The splitter that turns a hook program's output into log lines, fed through a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include <boost/asio.hpp>

#include "api/hooks/hook_runner.hpp"
#include "internal/logger.hpp"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    ravik::log::SetOutputFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return true;
  }();
  (void)quiet;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  // Written from a thread: the input may exceed the pipe's buffer.
  asio::io_context io;
  std::thread writer([&] {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fds[1], data + done, size - done);
      if (n <= 0) break;
      done += n;
    }
    close(fds[1]);
  });
  asio::co_spawn(io, ravik::api::relayHookOutput(asio::readable_pipe(io, fds[0]), "hook[fuzz]"),
                 asio::detached);
  io.run();
  writer.join();
  return 0;
}
