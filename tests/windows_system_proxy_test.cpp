// The Windows side of the system proxy switch, run under Wine in a throw-away prefix: the
// Internet Settings key read and written by value, WinINet's per-connection options by name,
// the policies that manage the proxy, one copy per session, and a process told from a later one.
#include <windows.h>
#include <wininet.h>

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "platform/common/proxy_switch.hpp"
#include "platform/platform.hpp"
#include "support/wine.hpp"

namespace ravik {
namespace {

using platform::SettingValue;

TEST(WindowsSystemProxy, RegistryValuesByType) {
  auto key = platform::OpenInternetSettings();
  ASSERT_TRUE(key);
  auto& k = **key;
  ASSERT_TRUE(k.Delete("RavikTestText"));  // absent already: no error
  EXPECT_EQ(k.Get("RavikTestText").value(), SettingValue{});
  ASSERT_TRUE(k.SetString("RavikTestText", "proxy.corp.example:8080"));
  EXPECT_EQ(k.Get("RavikTestText").value(), SettingValue{std::string("proxy.corp.example:8080")});
  ASSERT_TRUE(k.SetDWord("RavikTestNumber", 7));
  EXPECT_EQ(k.Get("RavikTestNumber").value(), SettingValue{uint32_t{7}});
  ASSERT_TRUE(k.Delete("RavikTestText"));
  ASSERT_TRUE(k.Delete("RavikTestNumber"));
  EXPECT_EQ(k.Get("RavikTestText").value(), SettingValue{});
  ASSERT_TRUE(k.Close());
}

TEST(WindowsSystemProxy, SwitchValuesCoverTheLANConnectionAndEndWithTheSwitch) {
  auto key = platform::OpenInternetSettings();
  ASSERT_TRUE(key);
  const auto values = (*key)->SwitchValues("127.0.0.1:28000", "<local>");
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), (platform::Setting{"ProxyServer", std::string("127.0.0.1:28000")}));
  EXPECT_EQ(values.back(), (platform::Setting{"ProxyEnable", uint32_t{1}}));
  bool lanFlags = false;
  for (const auto& v : values) {
    if (v.name == "Flags@") lanFlags = v.value == SettingValue{uint32_t{PROXY_TYPE_PROXY}};
  }
  EXPECT_TRUE(lanFlags);
  // What is written reads back as written, so the end finds it still ours.
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    if (v.name.find('@') == std::string::npos) continue;
    ASSERT_TRUE((*key)->Put(v.name, v.value));
    // Wine reports no automatic configuration script through this query (nor the registry's),
    // and keeps a bypass list written this way nowhere: it reads the list from ProxyOverride,
    // which the switch writes as a value of its own.
    if (v.name.rfind("AutoConfigURL@", 0) == 0) continue;
    if (testing::UnderWine() && v.name.rfind("ProxyBypass@", 0) == 0) continue;
    EXPECT_EQ((*key)->Get(v.name).value(), v.value);
  }
  ASSERT_TRUE((*key)->Close());
}

TEST(WindowsSystemProxy, PolicyLocksAndMachineWideSettings) {
  EXPECT_FALSE(platform::ProxyPolicy());
  const wchar_t* locks = L"Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, locks, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  RegSetValueExW(key, L"Proxy", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  const auto why = platform::ProxyPolicy();
  RegDeleteValueW(key, L"Proxy");
  RegCloseKey(key);
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "a policy locks the proxy settings (HKCU Control Panel Proxy 1)");
  EXPECT_FALSE(platform::ProxyPolicy());
}

TEST(WindowsSystemProxy, OneCopyPerSessionAndTheSecondLearnsTheFirstsPid) {
  auto first = platform::LockInstance();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*first));
  auto second = platform::LockInstance();
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<platform::OtherInstance>(*second));
  EXPECT_EQ(std::get<platform::OtherInstance>(*second).pid, GetCurrentProcessId());
  first->emplace<platform::OtherInstance>();  // the first copy ends
  auto third = platform::LockInstance();
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*third));
}

TEST(WindowsSystemProxy, ProcessIdentityAndTheJournalFolder) {
  const auto self = platform::CurrentProcess();
  EXPECT_EQ(self.pid, GetCurrentProcessId());
  EXPECT_TRUE(platform::ProcessRuns(self));
  EXPECT_FALSE(platform::ProcessRuns({self.pid, self.startTime + 1}));
  const auto journal = platform::JournalPath();
  EXPECT_EQ(journal.filename(), platform::kJournalFile);
  EXPECT_EQ(journal.parent_path().filename(), "Ravik");
  EXPECT_TRUE(std::filesystem::is_directory(journal.parent_path()));
}

}  // namespace
}  // namespace ravik
