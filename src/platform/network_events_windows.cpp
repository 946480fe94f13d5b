// Windows: the resume notification through the hidden session window, and the IP Helper's
// interface and unicast address notifications (their callbacks run on a system thread).
// Parameter notifications of addresses (lifetimes, duplicate detection) are no change of the
// path; those of interfaces count only when the interface's connected state flips.
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "internal/logger.hpp"
#include "platform/network_events.hpp"
#include "platform/platform_windows.hpp"

namespace ravik::platform {
namespace {

// The watchers fed by the system, for the resume notification that the window thread gets.
std::mutex watchersMu;
std::set<NetworkWatcher*> watchers;

using InterfaceKey = std::tuple<uint64_t, ADDRESS_FAMILY>;

class IpHelperSource : public NetworkWatcher::Source {
 public:
  explicit IpHelperSource(NetworkWatcher& w) : watcher_(w) {
    MIB_IPINTERFACE_TABLE* table = nullptr;
    if (GetIpInterfaceTable(AF_UNSPEC, &table) == NO_ERROR) {
      for (ULONG i = 0; i < table->NumEntries; ++i) {
        const auto& row = table->Table[i];
        connected_[{row.InterfaceLuid.Value, row.Family}] = row.Connected != FALSE;
      }
      FreeMibTable(table);
    }
    std::lock_guard lock(watchersMu);
    watchers.insert(&watcher_);
  }
  ~IpHelperSource() override {
    {
      std::lock_guard lock(watchersMu);
      watchers.erase(&watcher_);
    }
    // Each waits for a callback that is running to return.
    if (iface_ != nullptr) CancelMibChangeNotify2(iface_);
    if (addr_ != nullptr) CancelMibChangeNotify2(addr_);
  }

  DWORD Subscribe() {
    DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, OnInterfaceChange, this, FALSE, &iface_);
    if (rc != NO_ERROR) return rc;
    return NotifyUnicastIpAddressChange(AF_UNSPEC, OnAddressChange, this, FALSE, &addr_);
  }

  void Interface(const MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE type) {
    if (type == MibInitialNotification || row == nullptr) return;
    const InterfaceKey key{row->InterfaceLuid.Value, row->Family};
    {
      std::lock_guard lock(mu_);
      if (type == MibDeleteInstance) {
        connected_.erase(key);
      } else {
        const bool connected = Connected(*row);
        const auto [it, added] = connected_.try_emplace(key, connected);
        if (type == MibParameterNotification && !added && it->second == connected) return;
        it->second = connected;
      }
    }
    watcher_.Notify(NetworkEvent::InterfaceChanged);
  }

  // The row of a notification names the interface only; its state is read afresh, from the
  // table (Wine has no GetIpInterfaceEntry). An interface that is not there is not connected.
  static bool Connected(const MIB_IPINTERFACE_ROW& row) {
    MIB_IPINTERFACE_TABLE* table = nullptr;
    if (GetIpInterfaceTable(row.Family, &table) != NO_ERROR) return false;
    bool connected = false;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      if (table->Table[i].InterfaceLuid.Value == row.InterfaceLuid.Value) {
        connected = table->Table[i].Connected != FALSE;
      }
    }
    FreeMibTable(table);
    return connected;
  }

  void Address(const MIB_UNICASTIPADDRESS_ROW* row, MIB_NOTIFICATION_TYPE type) {
    if (type == MibAddInstance || type == MibDeleteInstance) {
      watcher_.Notify(NetworkEvent::AddressChanged);
    }
  }

 private:
  static VOID NETIOAPI_API_ OnInterfaceChange(PVOID ctx, PMIB_IPINTERFACE_ROW row,
                                              MIB_NOTIFICATION_TYPE type) {
    static_cast<IpHelperSource*>(ctx)->Interface(row, type);
  }
  static VOID NETIOAPI_API_ OnAddressChange(PVOID ctx, PMIB_UNICASTIPADDRESS_ROW row,
                                            MIB_NOTIFICATION_TYPE type) {
    static_cast<IpHelperSource*>(ctx)->Address(row, type);
  }

  NetworkWatcher& watcher_;
  HANDLE iface_ = nullptr;
  HANDLE addr_ = nullptr;
  std::mutex mu_;
  std::map<InterfaceKey, bool> connected_;
};

}  // namespace

void SystemResumed() {
  std::lock_guard lock(watchersMu);
  for (auto* w : watchers) w->Notify(NetworkEvent::Resumed);
}

void NetworkInterfaceNotification(NetworkWatcher& w, const MIB_IPINTERFACE_ROW* row,
                                  MIB_NOTIFICATION_TYPE type) {
  if (auto* s = dynamic_cast<IpHelperSource*>(w.source())) s->Interface(row, type);
}

void NetworkAddressNotification(NetworkWatcher& w, const MIB_UNICASTIPADDRESS_ROW* row,
                                MIB_NOTIFICATION_TYPE type) {
  if (auto* s = dynamic_cast<IpHelperSource*>(w.source())) s->Address(row, type);
}

Result<std::unique_ptr<NetworkWatcher>> WatchNetworkChanges(boost::asio::any_io_executor ex,
                                                            NetworkWatcher::Handler handler) {
  // The resume notification reaches top-level windows only.
  StartSessionWindow();
  auto w = std::make_unique<NetworkWatcher>(ex, std::move(handler));
  auto source = std::make_unique<IpHelperSource>(*w);
  if (const DWORD rc = source->Subscribe(); rc != NO_ERROR) {
    // The resume notification still arrives.
    log::Printf("network events: no interface and address notifications: {}", WindowsErrorText(rc));
  }
  w->adopt(std::move(source));
  return w;
}

}  // namespace ravik::platform
