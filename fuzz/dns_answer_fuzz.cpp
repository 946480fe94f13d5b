// DNS answers fed to the resolver's lookup: a loopback server answers each query with the input,
// given the query's ID and question so that c-ares reads on into the records. Input: 10 bytes of
// header after the ID (flags and counts), then the records.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "api/dns/ares_lookup.hpp"
#include "poll_until_quiet.hpp"

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  // One server socket for the whole run, as binding a fresh port per input costs more than the
  // lookup; each input's loop serves on a duplicate of it, emptied of what earlier inputs left.
  static const int serverFd = [] {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.non_blocking(true);
    return s.release();
  }();
  for (char b; recv(serverFd, &b, 1, 0) >= 0;) {
  }
  asio::io_context io;
  udp::socket server(io, udp::v4(), dup(serverFd));
  const std::vector<uint8_t> in(data, data + size);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> q(1500);
        udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await server.async_receive_from(asio::buffer(q), from,
                                                            asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          if (n < 12) continue;
          // Question section: the name's labels, then type and class.
          size_t end = 12;
          while (end < n && q[end] != 0) end += q[end] + 1;
          end = std::min(n, end + 5);
          std::vector<uint8_t> a(q.begin(), q.begin() + 2);
          a.insert(a.end(), in.begin(), in.begin() + 10);
          a.insert(a.end(), q.begin() + 12, q.begin() + end);
          a.insert(a.end(), in.begin() + 10, in.end());
          co_await server.async_send_to(asio::buffer(a), from, asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  std::optional<ravik::api::LookupResult> result;
  auto lookup =
      ravik::api::AresLookup::Start(io.get_executor(), "fuzz.ravik.test", server.local_endpoint(),
                                    [&](ravik::api::LookupResult r) { result = r; });
  // c-ares drops a malformed answer and waits for its time-out: once the loop is quiet, every
  // query has had its answer read and only time-outs are left to wait for.
  PollUntilQuiet(io, 1s, [&] { return result.has_value(); });
  if (!result) {
    lookup->Cancel(ravik::Error::New("fuzz: no answer taken"));
    while (!result) io.run_one_for(5ms);
  }
  return 0;
}
