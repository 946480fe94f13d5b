// Windows-only parts of the platform layer that its test program drives directly.
#pragma once

#include <windows.h>

namespace ravik::platform {

// The console control handler installed by WatchStopRequests. Ctrl+C and Ctrl+Break post the
// interrupt; close, logoff and shutdown post the termination request and are held unanswered
// until StopRequests::Done, because Windows ends the process as soon as the handler returns.
BOOL WINAPI ConsoleEventHandler(DWORD type);

}  // namespace ravik::platform
