// Events after which a path to a remote host has probably changed or died: the system resumed
// from sleep, or a network address or interface came or went. Windows: the resume notification
// of the hidden session window, NotifyIpInterfaceChange and NotifyUnicastIpAddressChange; Linux:
// netlink address events. A network change brings a burst of them within moments; the handler
// hears of each burst once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "internal/result.hpp"

namespace ravik::platform {

enum class NetworkEvent { Resumed, AddressChanged, InterfaceChanged };

// "the system resumed from sleep", "a network address changed", "a network interface changed".
std::string_view Describe(NetworkEvent e);

class NetworkWatcher {
 public:
  using Handler = std::function<void(NetworkEvent first)>;
  // Quiet time after the latest event of a burst before the handler runs, and the longest a
  // burst can put it off.
  static constexpr std::chrono::milliseconds kSettle{250};
  static constexpr std::chrono::milliseconds kMaxDelay{1000};

  // The system's part: stopped before the watcher goes.
  class Source {
   public:
    virtual ~Source() = default;
  };

  // handler runs on ex. Destroy the watcher on ex's thread, or once ex no longer runs.
  NetworkWatcher(boost::asio::any_io_executor ex, Handler handler);
  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  // An event happened. From any thread: the system's callbacks, and tests.
  void Notify(NetworkEvent e);
  void adopt(std::unique_ptr<Source> s) { source_ = std::move(s); }
  Source* source() const { return source_.get(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<Source> source_;
};

// A watcher fed by the system's own events; an error when they cannot be watched (the caller
// goes on without).
Result<std::unique_ptr<NetworkWatcher>> WatchNetworkChanges(boost::asio::any_io_executor ex,
                                                            NetworkWatcher::Handler handler);

}  // namespace ravik::platform
