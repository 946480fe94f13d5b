// Test program for the Windows platform layer, run under Wine by scripts/windows-check. Each
// mode is a process of its own: the first stop request of a process is the only one that counts.
//   platform_windows_test          registry values, held close event, UTF-8 output
//   platform_windows_test wait     waits for a stop request (the script sends Ctrl+C), then
//                                  switches ProxyEnable off like the launcher's clean-up
//   ... endsession                 the end of the session (logoff, shutdown) as a window message
//                                  is a held termination request (Wine cannot send it)
//   ... queryendsession            the question before it, and a cancelled end, change nothing
//   ... fault                      an unhandled exception runs the fault clean-up once
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/platform_windows.hpp"

using namespace ravik;

namespace {

constexpr const char* kOverride =
    "<local>;localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "PASS" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

struct Value {
  DWORD type = 0;
  std::vector<BYTE> data;
};

Value Read(const wchar_t* name) {
  Value v;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER,
                    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return v;
  }
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
    v.data.resize(size);
    RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &size);
    v.data.resize(size);
  }
  RegCloseKey(key);
  return v;
}

std::vector<BYTE> Utf16z(const char* ascii) {
  std::vector<BYTE> out;
  for (const char* p = ascii; *p != '\0'; ++p) {
    out.push_back(static_cast<BYTE>(*p));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<BYTE> Le32(uint32_t v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}

void TestRegistry() {
  auto key = platform::OpenInternetSettings();
  Check(key.has_value(), "open Internet Settings");
  if (!key) return;
  auto& k = **key;
  Check(k.SetString("ProxyServer", "http://127.0.0.1:28000").has_value(), "set ProxyServer");
  Check(k.SetString("ProxyOverride", kOverride).has_value(), "set ProxyOverride");
  Check(k.SetDWord("ProxyEnable", 1).has_value(), "set ProxyEnable 1");

  auto server = Read(L"ProxyServer");
  Check(server.type == REG_SZ && server.data == Utf16z("http://127.0.0.1:28000"),
        "ProxyServer is REG_SZ UTF-16 with terminator");
  auto override_ = Read(L"ProxyOverride");
  Check(std::strlen(kOverride) == 182 && override_.type == REG_SZ &&
            override_.data == Utf16z(kOverride) && override_.data.size() == 366,
        "ProxyOverride holds the 182-character bypass list");
  auto enable = Read(L"ProxyEnable");
  Check(enable.type == REG_DWORD && enable.data == Le32(1), "ProxyEnable is DWORD 1");

  Check(k.SetDWord("ProxyEnable", 0).has_value(), "set ProxyEnable 0");
  Check(k.Close().has_value(), "close key");
  Check(Read(L"ProxyEnable").data == Le32(0), "ProxyEnable is DWORD 0");
  Check(!k.SetDWord("ProxyEnable", 1).has_value(), "a closed key refuses writes");
  Check(Read(L"ProxyEnable").data == Le32(0), "ProxyEnable stays 0");
}

void TestHeldCloseEvent() {
  auto stop = platform::WatchStopRequests();
  Check(stop.has_value(), "install console handler");
  if (!stop) return;
  // Windows calls the handler on a thread of its own; so does this test.
  auto handler = std::async(std::launch::async,
                            [] { return platform::ConsoleEventHandler(CTRL_CLOSE_EVENT); });
  Check((*stop)->Wait() == platform::StopKind::Terminate, "close event is a termination request");
  Check(handler.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout,
        "close event held while the clean-up runs");
  // A Ctrl+C after the first request changes nothing.
  Check(platform::ConsoleEventHandler(CTRL_C_EVENT) == TRUE, "Ctrl+C handled");
  Check((*stop)->Wait() == platform::StopKind::Terminate, "only the first request counts");
  (*stop)->Done();
  Check(handler.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
            handler.get() == TRUE,
        "close event answered after the clean-up");
  Check(platform::ConsoleEventHandler(CTRL_SHUTDOWN_EVENT) == TRUE,
        "later shutdown event not held");
}

void TestEndSession() {
  auto stop = platform::WatchStopRequests();
  Check(stop.has_value(), "install console handler and session window");
  if (!stop) return;
  auto handler = std::async(std::launch::async, [] {
    return platform::SessionWindowProc(nullptr, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  });
  Check((*stop)->Wait() == platform::StopKind::Terminate,
        "end of session is a termination request");
  Check(handler.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout,
        "end of session held while the clean-up runs");
  (*stop)->Done();
  Check(
      handler.wait_for(std::chrono::seconds(5)) == std::future_status::ready && handler.get() == 0,
      "end of session answered after the clean-up");
}

void TestQueryEndSession() {
  auto stop = platform::WatchStopRequests();
  Check(stop.has_value(), "install console handler and session window");
  if (!stop) return;
  Check(platform::SessionWindowProc(nullptr, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) == TRUE,
        "the session may end");
  Check(platform::SessionWindowProc(nullptr, WM_ENDSESSION, FALSE, 0) == 0,
        "a cancelled end returns at once");
  // Nothing was posted: the first real request is the one that counts.
  platform::ConsoleEventHandler(CTRL_C_EVENT);
  Check((*stop)->Wait() == platform::StopKind::Interrupt, "no stop request from the question");
}

void FaultCleanUp() {
  static int runs = 0;
  std::printf("fault clean up %d\n", ++runs);
  std::fflush(stdout);
}

int Fault() {
  // No error dialog and no debugger: the process just ends.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  platform::OnFatalFault(FaultCleanUp);
  std::printf("faulting\n");
  std::fflush(stdout);
  *static_cast<volatile int*>(nullptr) = 1;
  return 0;
}

int WaitForStop() {
  auto stop = platform::WatchStopRequests();
  if (!stop) return 2;
  auto key = platform::OpenInternetSettings();
  if (!key || !(*key)->SetDWord("ProxyEnable", 1)) return 2;
  platform::WriteStdout("waiting\n");
  const auto kind = (*stop)->Wait();
  platform::WriteStdout(kind == platform::StopKind::Interrupt ? "stop: interrupt\n"
                                                              : "stop: terminate\n");
  platform::WriteStdout("clean up\n");
  if (!(*key)->SetDWord("ProxyEnable", 0) || !(*key)->Close()) return 3;
  (*stop)->Done();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitConsole();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "wait") return WaitForStop();
  if (mode == "fault") return Fault();
  if (mode == "endsession" || mode == "queryendsession") {
    mode == "endsession" ? TestEndSession() : TestQueryEndSession();
    std::printf("%s %s\n", mode.c_str(), failures == 0 ? "PASS" : "FAILED");
    return failures == 0 ? 0 : 1;
  }
  TestRegistry();
  TestHeldCloseEvent();
  platform::WriteStdout(
      "= 正在注册...\n= 正在启动...\n= 启动成功\n检查链接状态... (403 Forbidden)\n");
  std::printf("%s\n", failures == 0 ? "ALL PASS" : "SOME FAILED");
  return failures == 0 ? 0 : 1;
}
