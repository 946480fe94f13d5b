// The tunnel endpoint's face: start, the test controls and the admin table entries. The UDP side
// lives in endpoint_server, connections in endpoint_conn, relays in endpoint_stream.
#include "testbed/endpoint.hpp"

#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testbed/components.hpp"
#include "testbed/endpoint_conn.hpp"
#include "testbed/endpoint_server.hpp"

namespace ravik::testbed {

// Keeps started endpoints alive for as long as their io_context, and stops them before the
// io_context's own services go away.
class endpoint::Keeper : public asio::execution_context::service {
 public:
  // This is the key that asio::use_service looks up, so each execution context holds one Keeper.
  static inline asio::execution_context::id id;
  explicit Keeper(asio::execution_context& ctx) : service(ctx) {}
  void Add(std::shared_ptr<TunnelEndpoint> ep) { eps_.push_back(std::move(ep)); }

 private:
  // asio calls this when the io_context shuts down, before any service is destroyed. Stopping each
  // endpoint here releases its connections, timers and socket while their services still exist,
  // and clearing the vector drops the owning references kept here.
  void shutdown() override {
    for (auto& ep : eps_) ep->impl_->Stop();
    eps_.clear();
  }
  std::vector<std::shared_ptr<TunnelEndpoint>> eps_;
};

namespace {

// Runs fn on the endpoint's loop and waits for it, unless we are on that loop already or nobody
// runs the loop any more.
template <class F>
void RunOnLoop(asio::io_context& io, F fn) {
  // Running inline on the loop's own thread avoids waiting for a post that only this thread could
  // run. A stopped loop would never run the post either.
  if (io.get_executor().running_in_this_thread() || io.stopped()) {
    fn();
    return;
  }
  // The promise is shared with the posted handler, so the handler can still set it after this
  // frame has returned on a time-out.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(io, [fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  });
  // The wait lasts at most 5 s. If the loop is busy or stalled, the caller returns without knowing
  // whether fn ran.
  fut.wait_for(std::chrono::seconds(5));
}

}  // namespace

TunnelEndpoint::TunnelEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunnelEndpoint::~TunnelEndpoint() {
  Stop();
}

Result<std::shared_ptr<TunnelEndpoint>> TunnelEndpoint::Start(asio::io_context& io, Testbed& tb) {
  auto impl = std::make_shared<Impl>(io, tb);
  if (auto r = impl->Init(); !r) return r.error();
  // Records the port that was actually bound (the chosen one when opts.quicPort was 0) before the
  // endpoint is handed out.
  tb.quicPort = impl->port;
  return std::shared_ptr<TunnelEndpoint>(new TunnelEndpoint(std::move(impl)));
}

uint16_t TunnelEndpoint::port() const {
  return impl_->port;
}

void TunnelEndpoint::SetStatusFor(std::string target, int status) {
  // statusFor is guarded because the controls may be called from any thread.
  std::lock_guard lock(impl_->statusMu);
  if (status == 0) {
    impl_->statusFor.erase(target);
  } else {
    impl_->statusFor[std::move(target)] = status;
  }
}

void TunnelEndpoint::SendGoaway() {
  // The lambda holds its own copy of impl_, so Impl stays alive while the posted work waits to
  // run.
  RunOnLoop(impl_->io, [impl = impl_] {
    for (auto& c : impl->Snapshot()) c->Goaway();
  });
}

void TunnelEndpoint::CloseAll() {
  RunOnLoop(impl_->io, [impl = impl_] {
    for (auto& c : impl->Snapshot()) c->CloseApp(NGHTTP3_H3_NO_ERROR);
  });
}

void TunnelEndpoint::StatelessResetAll() {
  RunOnLoop(impl_->io, [impl = impl_] {
    for (auto& c : impl->Snapshot()) c->Drop();
  });
}

TunnelEndpoint::Stats TunnelEndpoint::stats() const {
  const auto& k = impl_->counters;
  return Stats{k.connections.load(), k.activeConnections.load(), k.rejectedHandshakes.load(),
               k.streams.load(),     k.activeStreams.load(),     k.bytesUp.load(),
               k.bytesDown.load()};
}

void TunnelEndpoint::ServeRawStreams() {
  // Conn::Init copies this flag, so only connections made after the call serve raw streams.
  impl_->rawStreams = true;
}

void TunnelEndpoint::Stop() {
  if (!impl_) return;
  RunOnLoop(impl_->io, [impl = impl_] { impl->Stop(); });
}

Result<void> StartTunnelEndpoint(asio::io_context& io, Testbed& tb) {
  auto ep = TunnelEndpoint::Start(io, tb);
  if (!ep) return ep.error();
  // The admin handlers hold only a weak pointer, because the Keeper owns the endpoint. After the
  // io_context shuts down they answer "endpoint stopped" instead of keeping the endpoint alive.
  std::weak_ptr<TunnelEndpoint> weak = *ep;
  asio::use_service<endpoint::Keeper>(io).Add(*ep);
  tb.admin["endpoint-status"] = [weak](const std::string& body) -> std::string {
    auto ep = weak.lock();
    if (!ep) return "endpoint stopped";
    std::istringstream in(body);
    std::string target;
    int status = -1;
    if (!(in >> target >> status) || status < 0 || status > 999) return "usage: HOST:PORT STATUS";
    ep->SetStatusFor(target, status);
    return "ok";
  };
  // Builds a handler for a control member that takes no arguments; the request body is ignored.
  auto control = [weak](void (TunnelEndpoint::*fn)()) {
    return [weak, fn](const std::string&) -> std::string {
      auto ep = weak.lock();
      if (!ep) return "endpoint stopped";
      ((*ep).*fn)();
      return "ok";
    };
  };
  tb.admin["endpoint-goaway"] = control(&TunnelEndpoint::SendGoaway);
  tb.admin["endpoint-close"] = control(&TunnelEndpoint::CloseAll);
  tb.admin["endpoint-reset"] = control(&TunnelEndpoint::StatelessResetAll);
  tb.admin["endpoint-stats"] = [weak](const std::string&) -> std::string {
    auto ep = weak.lock();
    // Once the endpoint is gone the answer is an empty JSON object, so callers still get valid
    // JSON.
    if (!ep) return "{}";
    auto s = ep->stats();
    return nlohmann::json{{"connections", s.connections},
                          {"active_connections", s.activeConnections},
                          {"rejected_handshakes", s.rejectedHandshakes},
                          {"streams", s.streams},
                          {"active_streams", s.activeStreams},
                          {"bytes_up", s.bytesUp},
                          {"bytes_down", s.bytesDown}}
        .dump();
  };
  return {};
}

}  // namespace ravik::testbed
