// The log-in entry in the real registry, under a key of the test's own that
// stands in for HKEY_CURRENT_USER, read back through the registry
// functions; and once in the real HKEY_CURRENT_USER of the Wine prefix.
#include <windows.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/autostart.h"

namespace tavro::desktop {
namespace {

std::optional<std::wstring> Value(HKEY root, const wchar_t* path, const wchar_t* name) {
  wchar_t buf[2048];
  DWORD size = sizeof(buf);
  if (RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buf);
}

void SetValue(HKEY root, const wchar_t* path, const wchar_t* name, const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

class AutostartRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = L"Software\\TavroTest-Run-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root_,
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (root_ != nullptr) RegCloseKey(root_);
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
  }
  std::wstring base_;
  HKEY root_ = nullptr;
};

TEST_F(AutostartRegistryTest, WritesTheQuotedPathAndRemovesOnlyItsValue) {
  const std::wstring exe = L"C:\\Program Files\\Tavro\\tavro-client.exe";
  EXPECT_EQ(autostartCommand(exe), L"\"C:\\Program Files\\Tavro\\tavro-client.exe\" gui --autostart");
  // Off with no key at all is no error and makes none.
  ASSERT_TRUE(setAutostartUnder(root_, false, exe));
  HKEY probe = nullptr;
  EXPECT_EQ(RegOpenKeyExW(root_, kRunKey, 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);

  SetValue(root_, kRunKey, L"Other", L"C:\\other.exe");
  ASSERT_TRUE(setAutostartUnder(root_, true, exe));
  EXPECT_EQ(Value(root_, kRunKey, kRunValue), autostartCommand(exe));
  ASSERT_TRUE(setAutostartUnder(root_, true, L"D:\\moved\\tavro-client.exe"));
  EXPECT_EQ(Value(root_, kRunKey, kRunValue), L"\"D:\\moved\\tavro-client.exe\" gui --autostart");

  ASSERT_TRUE(setAutostartUnder(root_, false, exe));
  EXPECT_EQ(Value(root_, kRunKey, kRunValue), std::nullopt);
  EXPECT_EQ(Value(root_, kRunKey, L"Other"), L"C:\\other.exe") << "another program's value stays";
  ASSERT_TRUE(setAutostartUnder(root_, false, exe)) << "removing twice is no error";
}

// The real key of the (test) user: this program's own path goes in and
// comes out again.
TEST(AutostartTest, SetAutostartUsesTheCurrentUsersRunKey) {
  const std::optional<std::wstring> before = Value(HKEY_CURRENT_USER, kRunKey, kRunValue);
  if (before) GTEST_SKIP() << "this user already starts Tavro at log-in";
  ASSERT_TRUE(SetAutostart(true));
  std::optional<std::wstring> value = Value(HKEY_CURRENT_USER, kRunKey, kRunValue);
  ASSERT_TRUE(value);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  EXPECT_EQ(*value, autostartCommand(exe));
  ASSERT_TRUE(SetAutostart(false));
  EXPECT_EQ(Value(HKEY_CURRENT_USER, kRunKey, kRunValue), std::nullopt);
}

}  // namespace
}  // namespace tavro::desktop
