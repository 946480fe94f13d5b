#include "api/hooks/hook_runner.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/hooks/hook_child.hpp"
#include "internal/async_event.hpp"
#include "internal/logger.hpp"
#include "internal/result.hpp"
#include "internal/text.hpp"

namespace ravik::api {
namespace asio = boost::asio;
namespace {

using detail::currentEnviron;
using detail::HookOutputs;
using detail::reapChild;
using detail::startChild;

constexpr size_t kMaxLine = 1 << 20;  // including the line end
constexpr size_t kReadChunk = 64 << 10;

// A child that has ended leaves its output pipes to whoever still holds them (a program it
// started in the background); its relays get this long after the exit to finish.
constexpr std::chrono::seconds kOutputGrace{2};

asio::awaitable<void> relayLines(asio::readable_pipe& r, const std::string& label);

asio::awaitable<void> relayInto(std::shared_ptr<HookOutputs> o, asio::readable_pipe* r,
                                std::string label) {
  co_await relayLines(*r, label);
  --o->open;
  o->changed.Notify();
}

// Hook runs on one execution context (the proxy has one): at most kMaxHookRunsInFlight at once,
// as each holds descriptors until it ends; the others wait in the order of their events.
class HookRuns : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit HookRuns(asio::execution_context& ctx) : service(ctx) {}

  struct Pending {
    asio::any_io_executor ex;
    std::string path;
    HookEnv env;
    std::string prefix;
  };

  // Given back when the run's coroutine ends, however it ends.
  class Slot {
   public:
    explicit Slot(HookRuns* owner) : owner_(owner) {}
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->finished();
    }

   private:
    HookRuns* owner_;
  };

  void Submit(Pending run) {
    bool startNow = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (running_ < kMaxHookRunsInFlight) {
        ++running_;
        startNow = true;
      } else if (waiting_.size() < kMaxHookRunsWaiting) {
        waiting_.push_back(std::move(run));
        return;
      }
    }
    // Outside the lock: a run that fails at once gives its place back before this returns.
    if (startNow) return start(std::move(run));
    log::Printf("{}: failed to start {}: {} hook runs already waiting", run.prefix,
                internal::Quote(run.path), kMaxHookRunsWaiting);
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    waiting_.clear();
  }

  // The ended run's place goes to the longest-waiting run.
  void finished() {
    std::optional<Pending> next;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || waiting_.empty()) {
        --running_;
        return;
      }
      next.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    // Posted: this runs while the ended run's coroutine is being torn down.
    auto ex = next->ex;
    asio::post(ex, [this, run = std::move(*next)]() mutable { start(std::move(run)); });
  }

  void start(Pending run);

  std::mutex mu_;
  bool stopped_ = false;
  std::size_t running_ = 0;
  std::deque<Pending> waiting_;
};

asio::awaitable<void> runHook(std::string path, HookEnv extraEnv, std::string prefix,
                              HookRuns::Slot) {
  auto ex = co_await asio::this_coro::executor;
  auto o = std::make_shared<HookOutputs>(ex);
  const auto child = startChild(path, mergeEnv(currentEnviron(), extraEnv), *o, prefix);
  if (!child) co_return;
  asio::co_spawn(ex, relayInto(o, &o->out, prefix + " stdout"), asio::detached);
  asio::co_spawn(ex, relayInto(o, &o->err, prefix + " stderr"), asio::detached);

  // Reaped as soon as it exits, whoever else still holds its output pipes.
  const auto failure = co_await reapChild(*child);
  o->changed.SetDeadline(internal::AsyncEvent::clock::now() + kOutputGrace);
  while (o->open > 0 && internal::AsyncEvent::clock::now() < o->changed.Deadline()) {
    co_await o->changed.Wait();
  }
  if (o->open > 0) {
    // A program the hook left running holds the pipes: stop relaying them.
    o->changed.SetDeadline(internal::AsyncEvent::clock::time_point::max());
    boost::system::error_code ec;
    o->out.close(ec);
    o->err.close(ec);
    while (o->open > 0) co_await o->changed.Wait();
  }
  if (failure) log::Printf("{}: {} exited with error: {}", prefix, internal::Quote(path), *failure);
}

void HookRuns::start(Pending run) {
  auto ex = run.ex;
  asio::co_spawn(
      ex, runHook(std::move(run.path), std::move(run.env), std::move(run.prefix), Slot(this)),
      asio::detached);
}

void logLine(const std::string& label, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  log::Printf("{}: {}", label, internal::EscapeControls(line));
}

}  // namespace

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const HookEnv& extra) {
  std::vector<std::string> out = base;
  // std::map iterates in ascending byte order of the names.
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

asio::awaitable<void> relayHookOutput(asio::readable_pipe r, std::string label) {
  co_await relayLines(r, label);
}

namespace {

asio::awaitable<void> relayLines(asio::readable_pipe& r, const std::string& label) {
  std::vector<char> chunk(kReadChunk);
  std::string pending;
  size_t scanned = 0;  // bytes of pending known to hold no line feed
  bool tooLong = false;
  for (;;) {
    auto [ec, n] =
        co_await r.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && !tooLong) {
      pending.append(chunk.data(), n);
      size_t start = 0;
      for (;;) {
        const size_t nl = pending.find('\n', std::max(start, scanned));
        if (nl == std::string::npos) break;
        if (nl - start + 1 > kMaxLine) {
          tooLong = true;
          break;
        }
        logLine(label, std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
      }
      if (!tooLong) {
        pending.erase(0, start);
        scanned = pending.size();
        tooLong = pending.size() >= kMaxLine;
      }
      if (tooLong) std::string().swap(pending);
    }
    // After an over-long line the rest is still read, unlogged, so the hook can finish.
    if (ec) break;
  }
  if (!tooLong && !pending.empty()) logLine(label, pending);
}

}  // namespace

void RunHook(asio::any_io_executor ex, const std::string& path, const HookEnv& extraEnv) {
  if (path.empty()) return;
  auto event = extraEnv.find("RAVIK_EVENT");
  const std::string prefix = fmt::format(
      "hook[{}]", event == extraEnv.end() || event->second.empty() ? "hook" : event->second);
  auto& runs = asio::use_service<HookRuns>(asio::query(ex, asio::execution::context));
  runs.Submit({ex, path, extraEnv, prefix});
}

}  // namespace ravik::api
