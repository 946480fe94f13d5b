// Windows: the per-user Internet Settings key, console control events and UTF-8 console output.
#include "platform/platform_windows.hpp"

#include <wininet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/logger.hpp"
#include "platform/platform.hpp"

namespace ravik::platform {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string WindowsErrorText(DWORD code) {
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // WinINet's codes have their text in wininet.dll's own message table, not the system's.
  HMODULE module = nullptr;
  if (code >= INTERNET_ERROR_BASE && code < INTERNET_ERROR_BASE + 1000) {
    module = GetModuleHandleW(L"wininet.dll");
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n != 0 && buf != nullptr ? Narrow(std::wstring_view(buf, n))
                                              : "error " + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
    text.pop_back();
  return text;
}

namespace {

constexpr const wchar_t* kInternetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

Error WinError(const std::string& what, LONG code) {
  return Error(what + ": " + WindowsErrorText(static_cast<DWORD>(code)),
               std::error_code(static_cast<int>(code), std::system_category()));
}

// Running programs (browsers) read the proxy values again only when told. Wine answers FALSE:
// a failure is logged and is not the write's failure.
void AnnounceSettingsChange() {
  if (!InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0) ||
      !InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0)) {
    log::Printf("failed to announce the proxy settings change: {}",
                WindowsErrorText(GetLastError()));
  }
}

class RegistrySettings : public InternetSettings {
 public:
  explicit RegistrySettings(HKEY key) : key_(key) {}
  ~RegistrySettings() override {
    if (key_ != nullptr) RegCloseKey(key_);
  }

  Result<void> SetString(const std::string& name, const std::string& value) override {
    if (key_ == nullptr) return Error::New("registry: key already closed");
    const std::wstring w = Widen(value);
    // REG_SZ data includes the terminating zero character.
    const LONG rc = RegSetValueExW(key_, Widen(name).c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(w.c_str()),
                                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return WinError("failed to set " + name, rc);
    return {};
  }

  Result<void> SetDWord(const std::string& name, uint32_t value) override {
    if (key_ == nullptr) return Error::New("registry: key already closed");
    const DWORD v = value;
    const LONG rc = RegSetValueExW(key_, Widen(name).c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (rc != ERROR_SUCCESS) return WinError("failed to set " + name, rc);
    if (name == "ProxyEnable") AnnounceSettingsChange();
    return {};
  }

  Result<void> Close() override {
    if (key_ == nullptr) return Error::New("registry: key already closed");
    const LONG rc = RegCloseKey(key_);
    key_ = nullptr;
    if (rc != ERROR_SUCCESS) return WinError("failed to close the Internet Settings key", rc);
    return {};
  }

 private:
  HKEY key_;
};

// Console events arrive on a thread of their own, so plain locks do.
struct ConsoleState {
  StopQueue queue;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

ConsoleState& State() {
  static ConsoleState s;
  return s;
}

class ConsoleStopRequests : public StopRequests {
 public:
  StopKind Wait() override { return State().queue.Wait(); }
  void Done() override {
    auto& s = State();
    {
      std::lock_guard lock(s.mu);
      s.done = true;
    }
    s.cv.notify_all();
  }
};

// The termination request, held until the clean-up has finished: the system ends the process
// as soon as the event is answered.
void TerminateAndHold() {
  auto& s = State();
  s.queue.Post(StopKind::Terminate);
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.done; });
}

constexpr const wchar_t* kSessionWindowClass = L"RavikSessionWindow";

// A program that has loaded user32 gets no console logoff or shutdown event; the end of the
// session comes as window messages instead. The window is top-level and never shown: a
// message-only window would not get these broadcasts.
void RunSessionWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = SessionWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kSessionWindowClass;
  if (RegisterClassW(&wc) == 0) return;
  HWND w = CreateWindowExW(0, kSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           wc.hInstance, nullptr);
  if (w == nullptr) return;  // no window station (a service): the console events remain
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void (*faultCleanUp)() = nullptr;
std::atomic_flag faultRan;

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS*) {
  if (!faultRan.test_and_set() && faultCleanUp != nullptr) faultCleanUp();
  // The system's default handling ends the process.
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

BOOL WINAPI ConsoleEventHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      State().queue.Post(StopKind::Interrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      TerminateAndHold();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK SessionWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // wp is FALSE when another program cancelled the end of the session.
      if (wp) TerminateAndHold();
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

void OnFatalFault(void (*cleanUp)()) {
  faultCleanUp = cleanUp;
  SetUnhandledExceptionFilter(OnUnhandledException);
}

Result<std::unique_ptr<InternetSettings>> OpenInternetSettings() {
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) return WinError("failed to open the Internet Settings key", rc);
  return std::unique_ptr<InternetSettings>(new RegistrySettings(key));
}

Result<std::unique_ptr<StopRequests>> WatchStopRequests() {
  if (!SetConsoleCtrlHandler(ConsoleEventHandler, TRUE)) {
    return WinError("failed to install the console control handler",
                    static_cast<LONG>(GetLastError()));
  }
  static std::once_flag windowStarted;
  std::call_once(windowStarted, [] { std::thread(RunSessionWindow).detach(); });
  return std::unique_ptr<StopRequests>(new ConsoleStopRequests());
}

void WriteStdout(std::string_view utf8) {
  std::fflush(stdout);
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 text correctly whatever its code page.
    const std::wstring w = Widen(utf8);
    DWORD written = 0;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
}

namespace {
UINT savedOutputCP = 0;
void RestoreOutputCP() {
  if (savedOutputCP != 0) SetConsoleOutputCP(savedOutputCP);
}
}  // namespace

void InitConsole() {
  // For text that goes through the C library (version lines, help). The console window belongs
  // to the user's shell too: its code page is given back at exit.
  const UINT old = GetConsoleOutputCP();
  if (old != 0 && old != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    savedOutputCP = old;
    std::atexit(RestoreOutputCP);
  }
}

}  // namespace ravik::platform
