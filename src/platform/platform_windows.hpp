// Windows-only parts of the platform layer that its test program drives directly.
#pragma once

// The IP Helper's rows need the socket headers first.
// clang-format off
#include <windows.h>
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <string>
#include <string_view>

#include "platform/network_events.hpp"

namespace ravik::platform {

// UTF-8 and UTF-16 conversions for the W functions.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for an error code, in UTF-8 (from FormatMessageW, not the ANSI code page),
// without the final period and line break.
std::string WindowsErrorText(DWORD code);

// The console control handler installed by WatchStopRequests. Ctrl+C and Ctrl+Break post the
// interrupt; close, logoff and shutdown post the termination request and are held unanswered
// until StopRequests::Done, because Windows ends the process as soon as the handler returns.
BOOL WINAPI ConsoleEventHandler(DWORD type);

// The window procedure of the hidden session window started by WatchStopRequests:
// WM_ENDSESSION (the session really ends: logoff or shutdown) posts the termination request and
// is held like the console close event; WM_QUERYENDSESSION agrees to the end.
// WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC (the system woke up) reaches the network
// watchers as SystemResumed.
LRESULT CALLBACK SessionWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

// Starts the hidden session window on a thread of its own, once per process. The end of the
// session is held for the clean-up only once stop requests are watched.
void StartSessionWindow();

// Tells every network watcher that the system resumed from sleep.
void SystemResumed();

// A network watcher's IP Helper callbacks, as the system calls them.
void NetworkInterfaceNotification(NetworkWatcher& w, const MIB_IPINTERFACE_ROW* row,
                                  MIB_NOTIFICATION_TYPE type);
void NetworkAddressNotification(NetworkWatcher& w, const MIB_UNICASTIPADDRESS_ROW* row,
                                MIB_NOTIFICATION_TYPE type);

}  // namespace ravik::platform
