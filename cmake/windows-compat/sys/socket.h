// Stand-in for <sys/socket.h> in the Windows build, for sources that still include it while
// their port is pending: Winsock's declarations, and MSG_DONTWAIT as a no-op (callers only use
// it after Asio reported the socket readable).
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0
#endif
