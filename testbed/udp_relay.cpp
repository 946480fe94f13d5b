/*
 * Runs a loopback UDP relay on its own io_context thread. ReadFront takes each client datagram and
 * gives the client's address a Peer whose socket is connected upstream, and ReadBack carries that
 * socket's replies back through front. Both directions pass through Handle, which under mu counts
 * and records the datagram, then decides on drop, bottleneck wait, duplication and extra hold. It
 * then sends at once or pushes a Pending onto a time-ordered queue that one timer drains through
 * Release, while a second timer sweeps idle peers. Public methods run on the test's threads and
 * touch only state under mu; peers, the queue and the timers stay on the loop thread.
 */
#include "testbed/udp_relay.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <thread>

#include <boost/asio.hpp>

namespace ravik::testbed {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using std::chrono::microseconds;

namespace {

// Per-direction cap on seen: once it is full, the oldest record goes before each new one.
constexpr size_t kMaxSeen = 200000;
// 8 MiB (8 << 20 bytes) requested for both buffers of every socket the relay opens.
constexpr int kSocketBuffer = 8 << 20;
constexpr auto kPeerIdle = std::chrono::minutes(2);

// One per client address; replies are told apart by which connected socket they arrive on, and
// client is where they go back through front.
struct Peer {
  explicit Peer(asio::io_context& io) : sock(io) {}
  udp::socket sock;  // towards upstream
  udp::endpoint client;
  UdpRelay::Clock::time_point lastActive;
};

// Holds its Peer by shared_ptr, so the Peer object stays alive until the datagram leaves, even if
// Sweep erased it meanwhile.
struct Pending {
  UdpRelay::Clock::time_point due;
  uint64_t seq;
  std::shared_ptr<Peer> peer;
  UdpRelay::Direction dir;
  std::vector<uint8_t> data;
  // With std::greater the queue's top is the earliest due; equal due times leave in seq order, so
  // the two copies of a duplicated datagram go out in arrival order.
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

// Errors are kept in ec and not acted on: the socket keeps whatever buffer size it has.
void Enlarge(udp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
}

}  // namespace

struct UdpRelay::Impl : std::enable_shared_from_this<Impl> {
  Impl(udp::endpoint up, uint16_t listenPort)
      : upstream(up),
        front(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), listenPort)),
        timer(io),
        sweep(io) {
    Enlarge(front);
  }

  asio::io_context io{1};
  udp::endpoint upstream;
  udp::socket front;
  asio::steady_timer timer;
  asio::steady_timer sweep;
  std::thread thread;

  // Loop-thread state.
  std::map<udp::endpoint, std::shared_ptr<Peer>> peers;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
  uint64_t seq = 0;
  bool armed = false;  // a wait for the queue's head is pending
  // Constant seed, so the draws for loss, duplication, jitter and reordering follow the same
  // sequence in each run; it is only drawn from under mu.
  std::mt19937_64 rng{20240601};

  // Shared with the test's threads.
  mutable std::mutex mu;
  // Indexed by Direction; Handle counts dropFirst down in place, so a later Set restarts the
  // count.
  std::array<Impairment, 2> imp{};
  bool blackhole = false;
  Stats st;
  std::array<std::deque<Seen>, 2> seen;
  // Per direction: when the bottleneck link is next free, and the datagrams waiting for it
  // (departure time, size).
  std::array<UdpRelay::Clock::time_point, 2> linkFree{};
  std::array<std::deque<std::pair<UdpRelay::Clock::time_point, uint32_t>>, 2> queued;
  // Sum of the sizes in queued[d], kept in step with each push and pop.
  std::array<uint64_t, 2> queuedBytes{};

  // The first receive and sweep wait are queued before io.run starts; the thread's copy of self
  // keeps the Impl alive while run goes on.
  void Begin() {
    auto self = shared_from_this();
    asio::co_spawn(io, ReadFront(), asio::detached);
    Sweep();
    thread = std::thread([self] { self->io.run(); });
  }

  asio::awaitable<void> ReadFront() {
    std::vector<uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await front.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      // Aborted means Stop closed front; other errors skip one datagram without ending the loop.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      auto& peer = peers[from];
      if (!peer) {
        peer = std::make_shared<Peer>(io);
        peer->client = from;
        boost::system::error_code oec;
        peer->sock.open(upstream.protocol(), oec);
        Enlarge(peer->sock);
        peer->sock.connect(upstream, oec);
        asio::co_spawn(io, ReadBack(peer), asio::detached);
      }
      peer->lastActive = Clock::now();
      Handle(kUp, peer, buf.data(), n);
    }
  }

  asio::awaitable<void> ReadBack(std::shared_ptr<Peer> peer) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] =
          co_await peer->sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // A socket closed by Sweep or Stop ends this reader.
      if (ec == asio::error::operation_aborted || !peer->sock.is_open()) co_return;
      if (ec) continue;  // ICMP errors from a vanished endpoint
      peer->lastActive = Clock::now();
      Handle(kDown, peer, buf.data(), n);
    }
  }

  // Decides in order: blackhole, dropFirst, random loss, then the bottleneck queue; only a
  // survivor of all four can be duplicated or held. Sending happens after the lock is released.
  void Handle(Direction d, const std::shared_ptr<Peer>& peer, const uint8_t* p, size_t n) {
    const auto now = Clock::now();
    int copies = 1;
    microseconds hold{0};
    Clock::time_point depart = now;
    {
      std::lock_guard lock(mu);
      Impairment& im = imp[d];
      st.received[d]++;
      std::uniform_real_distribution<double> u(0, 1);
      bool drop = blackhole;
      if (!drop && im.dropFirst > 0) {
        im.dropFirst--;
        drop = true;
      }
      if (!drop && im.loss > 0 && u(rng) < im.loss) drop = true;
      if (!drop && im.rateMbit > 0) {
        auto& q = queued[d];
        // Datagrams whose departure time has passed have left the link and no longer count against
        // the limits.
        while (!q.empty() && q.front().first <= now) {
          queuedBytes[d] -= q.front().second;
          q.pop_front();
        }
        // Tail drop: with queueBytes 4000 and 3000 bytes waiting, a 1200-byte datagram gives 4200
        // > 4000 and is dropped.
        if ((im.queueBytes > 0 && queuedBytes[d] + n > im.queueBytes) ||
            (im.queuePackets > 0 && q.size() + 1 > im.queuePackets)) {
          drop = true;
          st.queueDropped[d]++;
        } else {
          // n bytes at rateMbit Mbit/s take n * 8 / rateMbit microseconds: 1250 bytes at 10 Mbit
          // take 1000 µs.
          const auto serialize = std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double, std::micro>(n * 8 / im.rateMbit));
          // Serializing starts at now or when the link frees, whichever is later: link free 500 µs
          // ahead plus 1000 µs gives depart = now + 1500 µs.
          depart = std::max(now, linkFree[d]) + serialize;
          linkFree[d] = depart;
          q.emplace_back(depart, static_cast<uint32_t>(n));
          queuedBytes[d] += n;
        }
      }
      auto& s = seen[d];
      if (s.size() >= kMaxSeen) s.pop_front();
      s.push_back({now, static_cast<uint32_t>(n), drop});
      if (drop) {
        st.dropped[d]++;
        return;
      }
      if (im.duplicate > 0 && u(rng) < im.duplicate) {
        copies = 2;
        st.duplicated[d]++;
      }
      // Delay 20 ms with a jitter draw of -30 ms gives -10 ms, which the clamp below turns into 0.
      hold = im.delay;
      if (im.jitter.count() > 0) {
        std::uniform_int_distribution<int64_t> j(-im.jitter.count(), im.jitter.count());
        hold += microseconds(j(rng));
      }
      if (im.reorder > 0 && u(rng) < im.reorder) hold += im.reorderGap;
      if (hold.count() < 0) hold = microseconds(0);
      st.forwarded[d] += copies;
    }
    for (int i = 0; i < copies; ++i) {
      // Only a datagram with no hold and no bottleneck wait goes out at once; the rest are copied
      // into the queue.
      if (hold.count() == 0 && depart == now) {
        Send(d, *peer, p, n);
      } else {
        queue.push(Pending{depart + hold, seq++, peer, d, std::vector<uint8_t>(p, p + n)});
      }
    }
    if (!queue.empty()) Arm();
  }

  void Send(Direction d, Peer& peer, const uint8_t* p, size_t n) {
    boost::system::error_code ec;
    if (d == kUp) {
      peer.sock.send(asio::buffer(p, n), 0, ec);
    } else {
      front.send_to(asio::buffer(p, n), peer.client, 0, ec);
    }
  }

  // One timer serves the whole queue: a wait already due no later than the new head is kept;
  // otherwise expires_at cancels it, and its handler returns on the error, leaving armed true for
  // the new wait.
  void Arm() {
    const auto due = queue.top().due;
    if (armed && timer.expiry() <= due) return;
    armed = true;
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      self->armed = false;
      self->Release();
    });
  }

  // The reference top is used before pop, while it still points at the queue's head.
  void Release() {
    const auto now = Clock::now();
    while (!queue.empty() && queue.top().due <= now) {
      const Pending& top = queue.top();
      Send(top.dir, *top.peer, top.data.data(), top.data.size());
      queue.pop();
    }
    if (!queue.empty()) Arm();
  }

  // Re-arms after each pass, so it repeats every 10 seconds until Stop cancels it; closing a
  // socket ends that peer's ReadBack.
  void Sweep() {
    sweep.expires_after(std::chrono::seconds(10));
    sweep.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      const auto now = Clock::now();
      for (auto it = self->peers.begin(); it != self->peers.end();) {
        if (now - it->second->lastActive > kPeerIdle) {
          boost::system::error_code cec;
          it->second->sock.close(cec);
          it = self->peers.erase(it);
        } else {
          ++it;
        }
      }
      self->Sweep();
    });
  }

  // Posting runs the closing on the loop thread, which owns peers and the timers; io.stop lets run
  // return so the join can finish.
  void Stop() {
    asio::post(io, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->front.close(ec);
      for (auto& [_, p] : self->peers) p->sock.close(ec);
      self->timer.cancel();
      self->sweep.cancel();
      self->io.stop();
    });
    if (thread.joinable()) thread.join();
    // The cancelled waits still hold their coroutines and this object: let them finish.
    io.restart();
    io.poll();
  }
};

std::unique_ptr<UdpRelay> UdpRelay::Start(udp::endpoint upstream, uint16_t listenPort) {
  auto impl = std::make_shared<Impl>(upstream, listenPort);
  impl->Begin();
  return std::unique_ptr<UdpRelay>(new UdpRelay(std::move(impl)));
}

UdpRelay::UdpRelay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpRelay::~UdpRelay() {
  impl_->Stop();
}

uint16_t UdpRelay::port() const {
  return impl_->front.local_endpoint().port();
}

// Replaces the whole Impairment, including the dropFirst count Handle decrements.
void UdpRelay::Set(Direction d, Impairment imp) {
  std::lock_guard lock(impl_->mu);
  impl_->imp[d] = imp;
}

void UdpRelay::SetBlackhole(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->blackhole = on;
}

UdpRelay::Stats UdpRelay::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st;
}

std::vector<UdpRelay::Seen> UdpRelay::SeenIn(Direction d) const {
  std::lock_guard lock(impl_->mu);
  return {impl_->seen[d].begin(), impl_->seen[d].end()};
}

// Only the records go; the stats counters keep counting.
void UdpRelay::ClearSeen() {
  std::lock_guard lock(impl_->mu);
  for (auto& s : impl_->seen) s.clear();
}

}  // namespace ravik::testbed
