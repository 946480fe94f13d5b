// The client's side of one proxy connection: its socket and read buffer, the request being
// served, and what serving it has decided about the connection and the reply.
#include "frontend/local_client.hpp"

#include <memory>

#include "frontend/http_read.hpp"
#include "internal/async_event.hpp"

namespace ravik::frontend {

namespace {

// Body bytes dropped after an error reply to keep the connection usable.
constexpr std::size_t kMaxDiscardBody = 256 * 1024;

enum class ClientLook { gone, present, again };

// A look at the next byte once the socket reported readable. Readiness can be stale (see
// LocalClient): the look never blocks, and finding nothing means waiting again.
ClientLook lookAtClient(tcp::socket& s) {
  char c;
  boost::system::error_code ec;
  s.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  if (!ec) return ClientLook::present;
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    return ClientLook::again;
  }
  return ClientLook::gone;  // orderly close (eof) or reset
}

}  // namespace

asio::awaitable<void> waitClientGone(tcp::socket& s) {
  for (;;) {
    auto [ec] = co_await s.async_wait(tcp::socket::wait_read, httpNothrow);
    if (ec) co_return;  // cancelled, or the socket failed
    const auto look = lookAtClient(s);
    if (look == ClientLook::again) continue;
    if (look == ClientLook::gone) co_return;
    // The client sent more; it is there. Park until the caller no longer needs the watch.
    internal::AsyncEvent park(s.get_executor());
    co_await park.Wait();
    co_return;
  }
}

struct ClientGoneWatch::State {
  State(tcp::socket& s, std::shared_ptr<internal::CancelSource> src)
      : sock(s), src(std::move(src)) {}
  tcp::socket& sock;
  std::shared_ptr<internal::CancelSource> src;
  asio::cancellation_signal stop;
  bool active = true;
};

ClientGoneWatch::ClientGoneWatch(tcp::socket& s, std::shared_ptr<internal::CancelSource> src)
    : st_(std::make_shared<State>(s, std::move(src))) {
  arm(st_);
}

void ClientGoneWatch::Stop() {
  if (!st_->active) return;
  st_->active = false;
  st_->stop.emit(asio::cancellation_type::total);
}

void ClientGoneWatch::arm(const std::shared_ptr<State>& st) {
  st->sock.async_wait(
      tcp::socket::wait_read,
      asio::bind_cancellation_slot(st->stop.slot(), [st](boost::system::error_code ec) {
        // Inactive: the socket may be gone already.
        if (!st->active || ec) return;
        const auto look = lookAtClient(st->sock);
        if (look == ClientLook::again) return arm(st);
        if (look == ClientLook::gone) st->src->Cancel();
      }));
}

bool isMalformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> LocalClient::readBodyPiece(
    char* data, std::size_t size) {
  co_return co_await frontend::readBodyPiece(sock, buf, *parser, data, size);
}

bool LocalClient::discardBodyNow() {
  if (wantContinue) return false;  // the client sends its body only after a 100 Continue
  auto piece = std::make_unique<char[]>(kProxyIOBufferSize);
  std::size_t total = 0;
  bool needMore = buf.size() == 0;
  while (!bodyDone()) {
    if (needMore && readAvailable(sock, buf) == 0) return false;
    auto& body = parser->get().body();
    body.data = piece.get();
    body.size = kProxyIOBufferSize;
    const std::size_t had = buf.size();
    const auto ec = putBuffered(buf, *parser);
    total += kProxyIOBufferSize - body.size;
    if (total > kMaxDiscardBody) return false;
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) return false;
    needMore = ec == http::error::need_more || buf.size() == 0 || buf.size() == had;
  }
  return true;
}

asio::awaitable<void> LocalClient::closeLingering(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  auto drop = [this]() -> asio::awaitable<void> {
    auto scratch = std::make_unique<char[]>(kProxyIOBufferSize);
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(scratch.get(), kProxyIOBufferSize),
                                                    httpNothrow);
      if (rec) co_return;
    }
  };
  asio::steady_timer t(sock.get_executor(), limit);
  co_await (drop() || t.async_wait(httpNothrow));
  close();
}

void LocalClient::close() {
  if (hijacked) return;
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

}  // namespace ravik::frontend
