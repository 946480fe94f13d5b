// The network watcher's Windows sources driven as the system drives them: Wine sends no resume
// notification and no interface or address change of its own.
#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "platform/network_events.hpp"
#include "platform/platform_windows.hpp"

namespace ravik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::NetworkEvent;

// Each case fires notifications through the entry points Windows itself would call, then runs the
// executor past the watcher's longest delay, so one expected event, or none, has had time to
// arrive.
TEST(WindowsNetworkEvents, EachNotificationReachesTheWatcherAndRepeatsDoNot) {
  asio::io_context io;
  std::vector<NetworkEvent> seen;
  auto w =
      platform::WatchNetworkChanges(io.get_executor(), [&](NetworkEvent e) { seen.push_back(e); });
  ASSERT_TRUE(w.has_value()) << w.error().message();
  platform::NetworkWatcher& watcher = **w;
  // One IPv4 interface row and one empty address row are reused by every interface and address
  // case.
  MIB_IPINTERFACE_ROW iface{};
  iface.Family = AF_INET;
  iface.InterfaceLuid.Value = 0x5eed0000cafe;  // no such interface: never connected
  MIB_UNICASTIPADDRESS_ROW addr{};
  // Power broadcasts go straight to the session window procedure, which must return TRUE for both
  // resume and suspend.
  auto power = [](WPARAM what) {
    EXPECT_EQ(platform::SessionWindowProc(nullptr, WM_POWERBROADCAST, what, 0), TRUE);
  };
  struct Case {
    const char* name;
    std::function<void()> fire;
    // Empty means the notification must reach the callback not at all.
    std::optional<NetworkEvent> expect;
  };
  const Case cases[] = {
      {"resume", [&] { power(PBT_APMRESUMEAUTOMATIC); }, NetworkEvent::Resumed},
      {"suspend", [&] { power(PBT_APMSUSPEND); }, std::nullopt},
      {"interface added",
       [&] { platform::NetworkInterfaceNotification(watcher, &iface, MibAddInstance); },
       NetworkEvent::InterfaceChanged},
      {"interface parameters, still not connected",
       [&] { platform::NetworkInterfaceNotification(watcher, &iface, MibParameterNotification); },
       std::nullopt},
      {"interface removed",
       [&] { platform::NetworkInterfaceNotification(watcher, &iface, MibDeleteInstance); },
       NetworkEvent::InterfaceChanged},
      {"address added",
       [&] { platform::NetworkAddressNotification(watcher, &addr, MibAddInstance); },
       NetworkEvent::AddressChanged},
      {"address lifetimes",
       [&] { platform::NetworkAddressNotification(watcher, &addr, MibParameterNotification); },
       std::nullopt},
      {"address removed",
       [&] { platform::NetworkAddressNotification(watcher, &addr, MibDeleteInstance); },
       NetworkEvent::AddressChanged},
      {"initial notification",
       [&] { platform::NetworkAddressNotification(watcher, nullptr, MibInitialNotification); },
       std::nullopt},
      {"resume with the address changes after it",
       [&] {
         // The resume and both address changes land within one run window, yet only Resumed is
         // expected: address changes right after a resume are folded into it.
         power(PBT_APMRESUMEAUTOMATIC);
         platform::NetworkAddressNotification(watcher, &addr, MibDeleteInstance);
         platform::NetworkAddressNotification(watcher, &addr, MibAddInstance);
       },
       NetworkEvent::Resumed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so each expectation sees only what that case fired.
    seen.clear();
    c.fire();
    // A context that ran out of work stays stopped; restart lets each case run it again.
    io.restart();
    // The 500 ms margin past kMaxDelay gives a delayed event time to be delivered before the
    // check.
    io.run_for(platform::NetworkWatcher::kMaxDelay + 500ms);
    if (c.expect) {
      EXPECT_EQ(seen, std::vector{*c.expect});
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

// A zero return lets the session end without waiting on an answer.
TEST(WindowsNetworkEvents, TheEndOfTheSessionIsNotHeldWithoutAStopRequestWatcher) {
  // ravik-cli watches no stop requests: nothing would answer a hold (this would hang).
  EXPECT_EQ(platform::SessionWindowProc(nullptr, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF), 0);
}

}  // namespace
}  // namespace ravik
