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
  auto writeAll = [&] {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fds[1], data + done, size - done);
      if (n <= 0) break;
      done += n;
    }
    close(fds[1]);
  };
  // An input that fits the pipe's buffer is written at once; a larger one from a thread, as the
  // reader must drain the pipe meanwhile.
  std::thread writer;
  if (size <= static_cast<size_t>(fcntl(fds[1], F_GETPIPE_SZ))) {
    writeAll();
  } else {
    writer = std::thread(writeAll);
  }
  // One event loop for every input: making one costs more than most inputs do.
  static asio::io_context io;
  io.restart();
  asio::co_spawn(io, ravik::api::relayHookOutput(asio::readable_pipe(io, fds[0]), "hook[fuzz]"),
                 asio::detached);
  io.run();
  if (writer.joinable()) writer.join();
  return 0;
}
