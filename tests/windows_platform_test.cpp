// Windows-only behaviour, run under Wine: hook processes (environment, handle inheritance,
// output pipes), the configuration file's access list, the log stamp's zone and log entries.
// This program is also the hook program of its own tests (RAVIK_TEST_HOOK_MODE).
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <windows.h>
#include <wininet.h>
#include <winsock2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "api/hooks/hook_runner.hpp"
#include "api/quic/udp_socket.hpp"
#include "config/config.hpp"
#include "internal/logger.hpp"
#include "internal/text.hpp"
#include "platform/platform_windows.hpp"
#include "support/log_capture.hpp"
#include "support/wine.hpp"

namespace ravik {
namespace {

// --- the hook side -------------------------------------------------------------------------

std::wstring SelfPath() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

int RunAsHook(const std::string& mode) {
  if (mode == "env") {
    // Every RAVIK_TARGET-like entry, whatever its letter case, and whether SYSTEMROOT is set.
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      std::string e = platform::Narrow(p);
      std::string upper = e;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper.rfind("RAVIK_TARGET=", 0) == 0 || upper.rfind("RAVIK_EVENT=", 0) == 0)
        std::printf("%s\n", e.c_str());
    }
    FreeEnvironmentStringsW(block);
    wchar_t root[MAX_PATH];
    std::printf("SYSTEMROOT %s\n",
                GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH) > 0 ? "set" : "missing");
    return 0;
  }
  if (mode == "exit3") {
    std::printf("a\nb\n");
    std::fflush(stdout);
    std::fprintf(stderr, "oops\n");
    return 3;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("HOOK_SLEEP"))));
    return 0;
  }
  if (mode == "background") {
    // Leaves a copy of this program running with the output handles, like `sleep 60 &`.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    SetEnvironmentVariableW(L"RAVIK_TEST_HOOK_MODE", L"sleep");
    SetEnvironmentVariableW(L"HOOK_SLEEP", L"60");
    std::wstring cmd = L"\"" + SelfPath() + L"\"";
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
      return 9;
    }
    std::printf("started %lu\n", static_cast<unsigned long>(pi.dwProcessId));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 3;
  }
  return 8;
}

// Runs before the tests when this program was started as a hook.
const int kHookMode = [] {
  const char* mode = std::getenv("RAVIK_TEST_HOOK_MODE");
  if (mode != nullptr && *mode != '\0') {
    std::fflush(stdout);
    std::_Exit(RunAsHook(mode));
  }
  return 0;
}();

// --- the test side -------------------------------------------------------------------------

class TempFolder {
 public:
  TempFolder() {
    path_ =
        std::filesystem::temp_directory_path() /
        ("ravik-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class WindowsHooks : public ::testing::Test {
 protected:
  static api::HookEnv Event(const std::string& mode) {
    return {{"RAVIK_EVENT", "connect"},
            {"RAVIK_TARGET", "192.0.2.10:443"},
            {"RAVIK_TEST_HOOK_MODE", mode}};
  }
  std::string self = platform::Narrow(SelfPath());
  boost::asio::io_context io;
  testing::LogCapture logs;
};

TEST_F(WindowsHooks, VariablesWinWithoutLetterCaseAndSystemRootIsThere) {
  SetEnvironmentVariableW(L"ravik_target", L"stale");
  wchar_t root[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH);
  SetEnvironmentVariableW(L"SYSTEMROOT", nullptr);
  api::RunHook(io.get_executor(), self, Event("env"));
  io.run();
  SetEnvironmentVariableW(L"ravik_target", nullptr);
  if (n > 0) SetEnvironmentVariableW(L"SYSTEMROOT", std::wstring(root, n).c_str());
  EXPECT_THAT(logs.Entries(),
              ::testing::UnorderedElementsAre("hook[connect] stdout: RAVIK_EVENT=connect",
                                              "hook[connect] stdout: RAVIK_TARGET=192.0.2.10:443",
                                              "hook[connect] stdout: SYSTEMROOT set"));
}

TEST_F(WindowsHooks, ExitStatusIsLoggedAfterTheOutput) {
  api::RunHook(io.get_executor(), self, Event("exit3"));
  io.run();
  const auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(entries.begin(), entries.begin() + 3),
              ::testing::UnorderedElementsAre("hook[connect] stdout: a", "hook[connect] stdout: b",
                                              "hook[connect] stderr: oops"));
  EXPECT_EQ(entries[3],
            "hook[connect]: " + internal::Quote(self) + " exited with error: exit status 3");
}

TEST_F(WindowsHooks, MissingProgramIsAStartFailureWithThePathQuoted) {
  api::RunHook(io.get_executor(), "C:\\no\\such\\hook.exe", Event("env"));
  io.run();
  const auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0], ::testing::StartsWith(
                              "hook[connect]: failed to start \"C:\\\\no\\\\such\\\\hook.exe\": "));
}

// Asio's sockets are inheritable on Windows: a hook must not get them, or a listening socket
// would outlive its closing in the proxy.
TEST_F(WindowsHooks, ChildInheritsNoSocket) {
  using boost::asio::ip::tcp;
  tcp::acceptor first(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto ep = first.local_endpoint();
  SetEnvironmentVariableW(L"HOOK_SLEEP", L"3");
  api::RunHook(io.get_executor(), self, Event("sleep"));
  io.poll();  // starts the child
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  first.close();
  tcp::acceptor second(io);
  second.open(tcp::v4());
  boost::system::error_code ec;
  second.bind(ep, ec);
  EXPECT_FALSE(ec) << "the port is still held: " << ec.message();
  io.run();
}

// A hook that leaves a program running with its output handles: the hook is still reaped and its
// run ends after the grace time, not after that program.
TEST_F(WindowsHooks, BackgroundProgramHoldingThePipesDoesNotKeepTheRunAlive) {
  api::RunHook(io.get_executor(), self, Event("background"));
  io.run_for(std::chrono::seconds(30));
  const bool finished = io.stopped();
  const auto entries = logs.Entries();
  for (const auto& e : entries) {
    unsigned long pid = 0;
    if (std::sscanf(e.c_str(), "hook[connect] stdout: started %lu", &pid) == 1) {
      HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
      if (h != nullptr) {
        TerminateProcess(h, 1);
        CloseHandle(h);
      }
    }
  }
  io.restart();
  io.run();
  EXPECT_TRUE(finished);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT(entries[0], ::testing::StartsWith("hook[connect] stdout: started "));
  EXPECT_THAT(entries[1], ::testing::EndsWith("exited with error: exit status 3"));
}

// --- configuration file --------------------------------------------------------------------

// The DACL of path: protected, and one entry that allows the current user everything.
void ExpectOwnerOnly(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                       DACL_SECURITY_INFORMATION, &text, nullptr);
  const std::string sddl = text != nullptr ? platform::Narrow(text) : "";
  LocalFree(text);
  ASSERT_NE(dacl, nullptr) << sddl;
  EXPECT_EQ(dacl->AceCount, 1) << sddl;
  EXPECT_THAT(sddl, ::testing::StartsWith("D:P")) << "inherited entries must not apply";
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  CloseHandle(token);
  EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &ace->SidStart))
      << sddl;
  LocalFree(sd);
}

TEST(WindowsConfig, SaveReplacesTheOldFileWithAnOwnerOnlyOne) {
  TempFolder dir;
  const auto path = dir.path() / "config.json";
  // An old file readable by everybody.
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, open, FALSE};
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(h, "old", 3, &written, nullptr);
  CloseHandle(h);
  LocalFree(open);

  config::Config c;
  c.ID = "dev";
  auto r = c.SaveConfig(path.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(path), config::EncodeConfig(c));
  // Only the file itself is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // Wine 8 keeps no security descriptor for a file: it reports one made from the Unix mode
  // bits (the owner and SYSTEM), whatever DACL the file was created with.
  if (testing::UnderWine()) GTEST_SKIP() << "Wine does not keep a file's DACL";
  ExpectOwnerOnly(path);
}

// --- log -----------------------------------------------------------------------------------

// The C runtime follows a TZ variable that Windows itself ignores; the stamp must not.
TEST(WindowsLog, StampZoneComesFromWindowsNotTZ) {
  const std::time_t t = 1709798701;  // 2024-03-07 08:05:01 UTC
  _putenv("TZ=XYZ-7");
  _tzset();
  const std::string stamp = internal::FormatLogStamp(t);
  _putenv("TZ=");
  _tzset();
  TIME_ZONE_INFORMATION tz{};
  const DWORD which = GetTimeZoneInformation(&tz);
  // Compared with the zone's bias only when the zone has no daylight time.
  if (which == TIME_ZONE_ID_UNKNOWN || tz.DaylightDate.wMonth == 0) {
    const long east = -tz.Bias * 60L;
    const long a = east < 0 ? -east : east;
    char want[16];
    std::snprintf(want, sizeof want, "%c%02ld%02ld ", east < 0 ? '-' : '+', a / 3600,
                  a % 3600 / 60);
    EXPECT_THAT(stamp, ::testing::EndsWith(want));
  }
  EXPECT_THAT(stamp, ::testing::Not(::testing::EndsWith("+0700 ")));
}

// Entries go out as written: one line feed each, never the C runtime's CR LF.
TEST(WindowsLog, EntriesEndInOneLineFeed) {
  testing::LogCapture logs;
  log::Printf("first");
  log::Printf("second\n");
  const std::string raw = logs.Raw();
  EXPECT_EQ(raw.find('\r'), std::string::npos);
  EXPECT_THAT(logs.Entries(), ::testing::ElementsAre("first", "second"));
}

// --- error text ----------------------------------------------------------------------------

// WinINet's codes (the settings-change notice fails with them) have their text in wininet.dll.
// Wine's wininet.dll has the text of only a dozen of them, these two among them.
TEST(WindowsErrorText, SystemAndWinINetCodesHaveTextOthersTheirNumber) {
  struct Case {
    DWORD code;
    bool known;
  } cases[] = {
      {ERROR_ACCESS_DENIED, true},
      {ERROR_INTERNET_TIMEOUT, true},
      {ERROR_INTERNET_CANNOT_CONNECT, true},
      {0x3FFF0000u, false},
  };
  for (const auto& c : cases) {
    const std::string text = platform::WindowsErrorText(c.code);
    if (!c.known) {
      EXPECT_EQ(text, "error " + std::to_string(c.code));
      continue;
    }
    EXPECT_THAT(text, ::testing::Not(::testing::StartsWith("error "))) << c.code;
    ASSERT_FALSE(text.empty()) << c.code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << c.code << ": " << text;
    EXPECT_NE(text.back(), '.') << c.code << ": " << text;
  }
}

// --- UDP -----------------------------------------------------------------------------------

// A burst larger than Windows' default receive buffer arrives whole with the socket's buffer.
TEST(WindowsUDP, BurstOfDatagramsArrivesWhole) {
  boost::asio::io_context io;
  using boost::asio::ip::udp;
  udp::socket rs(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  api::UDPSocket receiver(std::move(rs));
  udp::socket ss(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  api::UDPSocket sender(std::move(ss));
  std::vector<uint8_t> payload(1200 * 100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i / 1200);
  ASSERT_FALSE(sender.send(receiver.local(), payload.data(), payload.size(), 1200));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<int> seen;
  boost::system::error_code ec;
  while (!(ec = receiver.receive(
               [&](const uint8_t* d, size_t n, const udp::endpoint& from) {
                 EXPECT_EQ(n, 1200u);
                 EXPECT_EQ(from, sender.local());
                 seen.push_back(d[0]);
               },
               4))) {
  }
  EXPECT_EQ(ec, boost::asio::error::would_block);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace ravik
