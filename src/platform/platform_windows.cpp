// Windows: the per-user Internet Settings key and WinINet's per-connection options, the proxy
// policies, one copy per session, console control events and UTF-8 console output.
#include "platform/platform_windows.hpp"

#include <ras.h>
#include <raserror.h>
#include <wininet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/logger.hpp"
#include "platform/platform.hpp"
#include "platform/win_handle.hpp"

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
  const LocalMem<wchar_t> owned(buf);
  std::string text = n != 0 && buf != nullptr ? Narrow(std::wstring_view(buf, n))
                                              : "error " + std::to_string(code);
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

// WinINet's per-connection options by the names InternetSettings uses for them.
struct PerConnOption {
  const char* name;
  DWORD option;
  bool text;
};
constexpr PerConnOption kPerConnOptions[] = {
    {"Flags", INTERNET_PER_CONN_FLAGS, false},
    {"ProxyServer", INTERNET_PER_CONN_PROXY_SERVER, true},
    {"ProxyBypass", INTERNET_PER_CONN_PROXY_BYPASS, true},
    {"AutoConfigURL", INTERNET_PER_CONN_AUTOCONFIG_URL, true},
};

// PROXY_TYPE_DIRECT is part of every setting, and Wine leaves it out when reporting: the flags
// are compared without it and written with it.
constexpr DWORD kFlagsCompared = ~static_cast<DWORD>(PROXY_TYPE_DIRECT);

// The dial-up and VPN connection entries; WinINet uses an entry's own options while it is active.
std::vector<std::wstring> ConnectionEntries() {
  using EnumFn = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, LPRASENTRYNAMEW, LPDWORD, LPDWORD);
  // Loaded when needed: most machines have no entry, and a missing DLL is no entry.
  static HMODULE ras = LoadLibraryW(L"rasapi32.dll");
  if (ras == nullptr) return {};
  auto fn = reinterpret_cast<EnumFn>(GetProcAddress(ras, "RasEnumEntriesW"));
  if (fn == nullptr) return {};
  std::vector<RASENTRYNAMEW> entries(1);
  entries[0].dwSize = sizeof(RASENTRYNAMEW);
  DWORD bytes = sizeof(RASENTRYNAMEW), count = 0;
  DWORD rc = fn(nullptr, nullptr, entries.data(), &bytes, &count);
  if (rc == ERROR_BUFFER_TOO_SMALL) {
    entries.resize(bytes / sizeof(RASENTRYNAMEW) + 1);
    for (auto& e : entries) e.dwSize = sizeof(RASENTRYNAMEW);
    bytes = static_cast<DWORD>(entries.size() * sizeof(RASENTRYNAMEW));
    rc = fn(nullptr, nullptr, entries.data(), &bytes, &count);
  }
  if (rc != ERROR_SUCCESS) return {};
  std::vector<std::wstring> out;
  for (DWORD i = 0; i < count; ++i) out.emplace_back(entries[i].szEntryName);
  return out;
}

class RegistrySettings : public InternetSettings {
 public:
  explicit RegistrySettings(HKEY key) : key_(key) {}
  ~RegistrySettings() override {
    if (key_ != nullptr) RegCloseKey(key_);
  }

  Result<void> SetString(const std::string& name, const std::string& value) override {
    if (key_ == nullptr) return Error::New("registry: key already closed");
    if (IsPerConn(name)) return SetPerConn(name, value);
    const std::wstring w = Widen(value);
    // REG_SZ data includes the terminating zero character.
    const LONG rc = RegSetValueExW(key_, Widen(name).c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(w.c_str()),
                                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return WinError("failed to set " + name, rc);
    dirty_ = true;
    return {};
  }

  Result<void> SetDWord(const std::string& name, uint32_t value) override {
    if (key_ == nullptr) return Error::New("registry: key already closed");
    if (IsPerConn(name)) return SetPerConn(name, value);
    const DWORD v = value;
    const LONG rc = RegSetValueExW(key_, Widen(name).c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (rc != ERROR_SUCCESS) return WinError("failed to set " + name, rc);
    dirty_ = true;
    if (name == "ProxyEnable") Announce();
    return {};
  }

  Result<void> Delete(const std::string& name) override {
    if (key_ == nullptr) return Error::New("registry: key already closed");
    if (IsPerConn(name)) return SetPerConn(name, std::monostate{});
    const LONG rc = RegDeleteValueW(key_, Widen(name).c_str());
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return WinError("failed to remove " + name, rc);
    dirty_ = true;
    return {};
  }

  Result<SettingValue> Get(const std::string& name) override {
    if (key_ == nullptr) return Error::New("registry: key already closed");
    if (IsPerConn(name)) return GetPerConn(name);
    const std::wstring wname = Widen(name);
    DWORD type = 0, size = 0;
    LONG rc = RegQueryValueExW(key_, wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return SettingValue{};
    if (rc != ERROR_SUCCESS) return WinError("failed to read " + name, rc);
    std::vector<BYTE> data(size + sizeof(wchar_t));
    rc = RegQueryValueExW(key_, wname.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) return WinError("failed to read " + name, rc);
    if (type == REG_DWORD && size == sizeof(DWORD)) {
      DWORD v = 0;
      std::memcpy(&v, data.data(), sizeof v);
      return SettingValue{uint32_t{v}};
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      std::wstring w(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
      while (!w.empty() && w.back() == L'\0') w.pop_back();
      return SettingValue{Narrow(w)};
    }
    return Errorf("{} in the Internet Settings key has a type of its own ({})", name, type);
  }

  Result<void> Close() override {
    if (key_ == nullptr) return Error::New("registry: key already closed");
    if (dirty_) Announce();
    const LONG rc = RegCloseKey(key_);
    key_ = nullptr;
    if (rc != ERROR_SUCCESS) return WinError("failed to close the Internet Settings key", rc);
    return {};
  }

  // The registry values, then the per-connection options of the LAN settings and of every
  // dial-up and VPN entry, then the switch.
  std::vector<Setting> SwitchValues(const std::string& server, const std::string& bypass) override {
    auto values = InternetSettings::SwitchValues(server, bypass);
    const Setting enable = values.back();
    values.pop_back();
    std::vector<std::wstring> connections{L""};
    for (auto& e : ConnectionEntries()) connections.push_back(std::move(e));
    for (const auto& c : connections) {
      const std::string at = "@" + Narrow(c);
      values.push_back({"ProxyServer" + at, server});
      values.push_back({"ProxyBypass" + at, bypass});
      values.push_back({"AutoConfigURL" + at, std::monostate{}});
      values.push_back({"Flags" + at, uint32_t{PROXY_TYPE_PROXY}});
    }
    values.push_back(enable);
    return values;
  }

 private:
  static bool IsPerConn(const std::string& name) { return name.find('@') != std::string::npos; }

  // "ProxyServer@VPN" -> the option and the connection name.
  static Result<std::pair<const PerConnOption*, std::wstring>> Split(const std::string& name) {
    const auto at = name.find('@');
    for (const auto& o : kPerConnOptions) {
      if (name.compare(0, at, o.name) == 0 && std::strlen(o.name) == at) {
        return std::make_pair(&o, Widen(name.substr(at + 1)));
      }
    }
    return Errorf("no per-connection option {}", name);
  }

  Result<SettingValue> GetPerConn(const std::string& name) {
    auto what = Split(name);
    if (!what) return what.error();
    auto& [o, conn] = *what;
    INTERNET_PER_CONN_OPTIONW opt{};
    opt.dwOption = o->option;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = conn.empty() ? nullptr : const_cast<wchar_t*>(conn.c_str());
    list.dwOptionCount = 1;
    list.pOptions = &opt;
    DWORD size = sizeof list;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
      return WinError("failed to read " + name, static_cast<LONG>(GetLastError()));
    }
    if (!o->text) return SettingValue{uint32_t{opt.Value.dwValue & kFlagsCompared}};
    if (opt.Value.pszValue == nullptr) return SettingValue{};
    SettingValue v{Narrow(opt.Value.pszValue)};
    GlobalFree(opt.Value.pszValue);
    return v;
  }

  Result<void> SetPerConn(const std::string& name, const SettingValue& v) {
    auto what = Split(name);
    if (!what) return what.error();
    auto& [o, conn] = *what;
    INTERNET_PER_CONN_OPTIONW opt{};
    opt.dwOption = o->option;
    std::wstring text;
    if (o->text) {
      if (const auto* t = std::get_if<std::string>(&v)) {
        text = Widen(*t);
        opt.Value.pszValue = text.data();
      }
    } else if (const auto* n = std::get_if<uint32_t>(&v)) {
      opt.Value.dwValue = *n | PROXY_TYPE_DIRECT;
    } else {
      opt.Value.dwValue = PROXY_TYPE_DIRECT;
    }
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = conn.empty() ? nullptr : const_cast<wchar_t*>(conn.c_str());
    list.dwOptionCount = 1;
    list.pOptions = &opt;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) {
      return WinError("failed to set " + name, static_cast<LONG>(GetLastError()));
    }
    dirty_ = true;
    if (!o->text) Announce();
    return {};
  }

  void Announce() {
    AnnounceSettingsChange();
    dirty_ = false;
  }

  HKEY key_;
  bool dirty_ = false;
};

// A DWORD under HKLM or HKCU; nothing when absent.
std::optional<DWORD> PolicyValue(HKEY root, const wchar_t* path, const wchar_t* name) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(root, path, name, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return v;
}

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

std::atomic<bool> stopRequestsWatched{false};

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
      // wp is FALSE when another program cancelled the end of the session. Without a watcher of
      // stop requests (ravik-cli) nothing would ever answer the hold.
      if (wp && stopRequestsWatched) TerminateAndHold();
      return 0;
    case WM_POWERBROADCAST:
      if (wp == PBT_APMRESUMEAUTOMATIC) SystemResumed();
      return TRUE;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

void StartSessionWindow() {
  static std::once_flag windowStarted;
  std::call_once(windowStarted, [] { std::thread(RunSessionWindow).detach(); });
}

void OnFatalFault(void (*cleanUp)()) {
  faultCleanUp = cleanUp;
  SetUnhandledExceptionFilter(OnUnhandledException);
}

Result<std::unique_ptr<InternetSettings>> OpenInternetSettings() {
  HKEY key = nullptr;
  // Query access too: the earlier values are read before they are replaced.
  const LONG rc =
      RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return WinError("failed to open the Internet Settings key", rc);
  return std::unique_ptr<InternetSettings>(new RegistrySettings(key));
}

std::optional<std::string> ProxyPolicy() {
  constexpr const wchar_t* kPerUser =
      L"Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  constexpr const wchar_t* kLocks =
      L"Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel";
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const char* where = root == HKEY_LOCAL_MACHINE ? "HKLM" : "HKCU";
    if (PolicyValue(root, kPerUser, L"ProxySettingsPerUser") == DWORD{0}) {
      return fmt::format(
          "a policy makes the proxy settings machine-wide ({} ProxySettingsPerUser 0)", where);
    }
    for (const wchar_t* lock : {L"Proxy", L"AutoConfig"}) {
      if (PolicyValue(root, kLocks, lock) == DWORD{1}) {
        return fmt::format("a policy locks the proxy settings ({} Control Panel {} 1)", where,
                           Narrow(lock));
      }
    }
  }
  return std::nullopt;
}

std::filesystem::path StateFolder() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return ".";
  std::filesystem::path dir = std::filesystem::path(buf) / L"Ravik";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

namespace {

std::optional<uint64_t> CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

constexpr const wchar_t* kInstanceMutex = L"Local\\Ravik.Launcher";
constexpr const wchar_t* kInstancePid = L"Local\\Ravik.Launcher.Pid";

// The mutex's existence is the lock (it goes with the last handle, when the process ends); the
// pid sits in a small named shared memory beside it for the second copy's message.
class MutexLock : public InstanceLock {
 public:
  MutexLock(HANDLE mutex, HANDLE mapping, void* view)
      : mutex_(mutex), mapping_(mapping), view_(view) {}
  ~MutexLock() override {
    if (view_ != nullptr) UnmapViewOfFile(view_);
  }

 private:
  Handle mutex_;
  Handle mapping_;
  void* view_;
};

}  // namespace

ProcessIdentity CurrentProcess() {
  return {GetCurrentProcessId(), CreationTime(GetCurrentProcess()).value_or(0)};
}

bool ProcessRuns(const ProcessIdentity& p) {
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid));
  // Not there, or another user's: not the run that wrote the journal.
  if (h.h == nullptr) return false;
  DWORD code = 0;
  if (!GetExitCodeProcess(h.h, &code) || code != STILL_ACTIVE) return false;
  return CreationTime(h.h) == p.startTime;
}

Result<std::variant<std::unique_ptr<InstanceLock>, OtherInstance>> LockInstance() {
  using Out = std::variant<std::unique_ptr<InstanceLock>, OtherInstance>;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kInstanceMutex);
  if (mutex == nullptr) {
    return WinError("failed to create the instance mutex", static_cast<LONG>(GetLastError()));
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(DWORD), kInstancePid);
    void* view =
        mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(DWORD)) : nullptr;
    if (view != nullptr) {
      const DWORD pid = GetCurrentProcessId();
      std::memcpy(view, &pid, sizeof pid);
    }
    return Out(std::unique_ptr<InstanceLock>(new MutexLock(mutex, mapping, view)));
  }
  CloseHandle(mutex);
  // The first copy writes its pid right after creating the mutex: give it a moment.
  OtherInstance other;
  for (int i = 0; i < 50 && other.pid == 0; ++i) {
    Handle mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, kInstancePid));
    if (mapping.h != nullptr) {
      if (void* view = MapViewOfFile(mapping.h, FILE_MAP_READ, 0, 0, sizeof(DWORD))) {
        DWORD pid = 0;
        std::memcpy(&pid, view, sizeof pid);
        UnmapViewOfFile(view);
        other.pid = pid;
      }
    }
    if (other.pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Out(other);
}

Result<std::unique_ptr<StopRequests>> WatchStopRequests() {
  if (!SetConsoleCtrlHandler(ConsoleEventHandler, TRUE)) {
    return WinError("failed to install the console control handler",
                    static_cast<LONG>(GetLastError()));
  }
  stopRequestsWatched = true;
  StartSessionWindow();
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

void HoldConsoleIfOwn() {
  // A console that only this process is attached to was made for it: the window goes with it.
  DWORD list[2];
  if (GetConsoleProcessList(list, 2) != 1) return;
  DWORD mode = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr || !GetConsoleMode(in, &mode)) return;
  WriteStdout("Ravik has stopped. Press Enter to close this window.\n");
  FlushConsoleInputBuffer(in);
  wchar_t buf[64];
  DWORD n = 0;
  while (ReadConsoleW(in, buf, 64, &n, nullptr) && n > 0) {
    if (std::wstring_view(buf, n).find(L'\r') != std::wstring_view::npos ||
        std::wstring_view(buf, n).find(L'\n') != std::wstring_view::npos) {
      break;
    }
  }
}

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
