// Windows: the per-user Internet Settings key, console control events and UTF-8 console output.
#include "platform/platform_windows.hpp"

#include <cstdio>
#include <string>

#include "platform/platform.hpp"

namespace ravik::platform {
namespace {

constexpr const wchar_t* kInternetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string SystemMessage(DWORD code) {
  char* buf = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string text =
      n != 0 && buf != nullptr ? std::string(buf, n) : "error " + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text;
}

Error WinError(const std::string& what, LONG code) {
  return Error(what + ": " + SystemMessage(static_cast<DWORD>(code)),
               std::error_code(static_cast<int>(code), std::system_category()));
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

}  // namespace

BOOL WINAPI ConsoleEventHandler(DWORD type) {
  auto& s = State();
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      s.queue.Post(StopKind::Interrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      s.queue.Post(StopKind::Terminate);
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.done; });
      return TRUE;
    }
    default:
      return FALSE;
  }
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

void InitConsole() {
  // For text that goes through the C library (version lines, log entries).
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace ravik::platform
