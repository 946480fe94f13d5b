#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <set>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "api/hooks/hook_child.hpp"
#include "internal/logger.hpp"
#include "internal/text.hpp"
#include "platform/platform_windows.hpp"
#include "platform/win_handle.hpp"

namespace ravik::api::detail {
namespace asio = boost::asio;
namespace {

std::string windowsErrorText(DWORD code) {
  return platform::WindowsErrorText(code);
}

std::wstring upperName(std::wstring_view entry) {
  std::wstring name(entry.substr(0, entry.find(L'=', 1)));
  CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  return name;
}

// The UTF-16 environment block: the last entry of each name wins, names compared without
// letter case; SYSTEMROOT is there even when the proxy's own environment lacks it; sorted
// without letter case as Windows expects.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  std::set<std::wstring> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::wstring w = platform::Widen(*it);
    if (w.find(L'=', 1) == std::wstring::npos) continue;
    if (seen.insert(upperName(w)).second) entries.push_back(std::move(w));
  }
  if (!seen.contains(L"SYSTEMROOT")) {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH);
    if (n > 0 && n < MAX_PATH) entries.push_back(L"SYSTEMROOT=" + std::wstring(dir, n));
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return upperName(a) < upperName(b);
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// A pipe whose read end the event loop reads with overlapped I/O and whose write end is an
// inheritable, plain handle for the child's output.
std::optional<std::string> makeOutputPipe(asio::readable_pipe& reader,
                                          platform::WinHandle& writer) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\ravik-hook-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial++);
  platform::WinHandle r = platform::OwnFileHandle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (!r) return windowsErrorText(GetLastError());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  platform::WinHandle w = platform::OwnFileHandle(CreateFileW(
      name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!w) return windowsErrorText(GetLastError());
  boost::system::error_code ec;
  reader.assign(r.get(), ec);
  if (ec) return ec.message();
  r.release();
  writer = std::move(w);
  return std::nullopt;
}

// Quoted for the child's command line parser: the program name and nothing else.
std::wstring commandLine(const std::wstring& path) {
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : path) {
    if (c == L'\\') {
      ++slashes;
    } else {
      if (c == L'"') q.append(slashes + 1, L'\\');
      slashes = 0;
    }
    q.push_back(c);
  }
  q.append(slashes, L'\\');
  q.push_back(L'"');
  return q;
}

}  // namespace

// The process environment as UTF-8 entries. Entries whose name begins with '=' (the per-drive
// current folders) stay as they are.
std::vector<std::string> currentEnviron() {
  std::vector<std::string> env;
  const platform::EnvironmentBlock block(GetEnvironmentStringsW());
  if (!block) return env;
  for (const wchar_t* p = block.get(); *p != L'\0'; p += wcslen(p) + 1) {
    env.push_back(platform::Narrow(p));
  }
  return env;
}

// Only the three standard handles are inherited: the proxy's sockets are inheritable by
// default and must not outlive the proxy in a hook.
std::optional<Child> startChild(const std::string& path, const std::vector<std::string>& env,
                                HookOutputs& o, const std::string& prefix) {
  platform::WinHandle outW, errW;
  if (auto e = makeOutputPipe(o.out, outW)) {
    log::Printf("{}: failed to create stdout pipe: {}", prefix, *e);
    return std::nullopt;
  }
  if (auto e = makeOutputPipe(o.err, errW)) {
    log::Printf("{}: failed to create stderr pipe: {}", prefix, *e);
    return std::nullopt;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  platform::WinHandle in =
      platform::OwnFileHandle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  auto fail = [&](DWORD code) -> std::optional<Child> {
    log::Printf("{}: failed to start {}: {}", prefix, internal::Quote(path),
                windowsErrorText(code));
    return std::nullopt;
  };
  if (!in) return fail(GetLastError());

  HANDLE inherited[] = {in.get(), outW.get(), errW.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail(GetLastError());
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrListGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return fail(GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = outW.get();
  si.StartupInfo.hStdError = errW.get();
  si.lpAttributeList = attrs;
  std::wstring cmd = commandLine(platform::Widen(path));
  std::wstring block = environmentBlock(env);
  PROCESS_INFORMATION pi{};
  // A bare name is searched for as the system's process start does (the program's folder, the
  // current folder, the system folders, then PATH).
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                      block.data(), nullptr, &si.StartupInfo, &pi)) {
    return fail(GetLastError());
  }
  const platform::WinHandle thread(pi.hThread);
  // Only the child holds the write ends now: the relays see the end of output when it is gone.
  return pi.hProcess;
}

asio::awaitable<std::optional<std::string>> reapChild(Child child) {
  asio::windows::object_handle h(co_await asio::this_coro::executor, child);
  auto [ec] = co_await h.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "wait: " + ec.message();
  DWORD code = 0;
  if (!GetExitCodeProcess(child, &code)) co_return "wait: " + windowsErrorText(GetLastError());
  if (code != 0) co_return "exit status " + std::to_string(code);
  co_return std::nullopt;
}

}  // namespace ravik::api::detail
