#include <atomic>

#include <boost/asio.hpp>

#include "platform/network_events.hpp"

namespace ravik::platform {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string_view Describe(NetworkEvent e) {
  switch (e) {
    case NetworkEvent::Resumed:
      return "the system resumed from sleep";
    case NetworkEvent::AddressChanged:
      return "a network address changed";
    case NetworkEvent::InterfaceChanged:
      return "a network interface changed";
  }
  return "the network changed";
}

// Lives on the executor; posted work keeps it alive past the watcher.
struct NetworkWatcher::State {
  State(asio::any_io_executor ex, Handler h) : ex(ex), handler(std::move(h)), timer(ex) {}

  void onEvent(NetworkEvent e, const std::shared_ptr<State>& self) {
    if (stopped) return;
    const auto now = Clock::now();
    if (!pending) {
      pending = true;
      first = e;
      firstAt = now;
    }
    timer.expires_at(std::min(now + kSettle, firstAt + kMaxDelay));
    timer.async_wait([self](boost::system::error_code ec) {
      // A later event re-armed the timer: its own wait fires instead.
      if (ec || self->stopped || !self->pending) return;
      self->pending = false;
      self->handler(self->first);
    });
  }

  asio::any_io_executor ex;
  Handler handler;
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
  bool pending = false;
  NetworkEvent first = NetworkEvent::AddressChanged;
  Clock::time_point firstAt;
};

NetworkWatcher::NetworkWatcher(asio::any_io_executor ex, Handler handler)
    : state_(std::make_shared<State>(std::move(ex), std::move(handler))) {}

NetworkWatcher::~NetworkWatcher() {
  // The system's callbacks end first; nothing that is still posted calls the handler.
  source_.reset();
  state_->stopped = true;
  state_->timer.cancel();
}

void NetworkWatcher::Notify(NetworkEvent e) {
  asio::post(state_->ex, [s = state_, e] { s->onEvent(e, s); });
}

}  // namespace ravik::platform
