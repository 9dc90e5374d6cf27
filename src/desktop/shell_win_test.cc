// The per-user tavro: registration in the real registry, under keys of the
// test's own that stand in for HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE,
// read back through the registry functions.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/shell_win.h"

namespace tavro::desktop {
namespace {

// These are the three keys registerURISchemeUnder writes under the user root; the command key is
// also the one it reads under the machine root.
constexpr const wchar_t* kScheme = L"Software\\Classes\\tavro";
constexpr const wchar_t* kIcon = L"Software\\Classes\\tavro\\DefaultIcon";
constexpr const wchar_t* kCommand = L"Software\\Classes\\tavro\\shell\\open\\command";

// This must build the command exactly as registerURISchemeUnder does, quotes included, for the
// comparisons to hold.
std::wstring CommandFor(const std::wstring& exe) { return L"\"" + exe + L"\" \"%1\""; }

class SchemeRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart. Both roots are subkeys of this one base under
    // HKEY_CURRENT_USER, so TearDown removes everything with one RegDeleteTreeW.
    base_ = L"Software\\TavroTest-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(Create(base_ + L"\\user", &user_), ERROR_SUCCESS);
    ASSERT_EQ(Create(base_ + L"\\machine", &machine_), ERROR_SUCCESS);
  }
  void TearDown() override {
    if (user_ != nullptr) RegCloseKey(user_);
    if (machine_ != nullptr) RegCloseKey(machine_);
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
  }

  static LONG Create(const std::wstring& path, HKEY* key) {
    return RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key, nullptr);
  }
  // Value reads one text value; nullopt when the key or value is missing.
  static std::optional<std::wstring> Value(HKEY root, const wchar_t* path, const wchar_t* name = nullptr) {
    // size is in bytes, so a value too long for the buffer fails to read and counts as missing.
    // RRF_RT_REG_SZ reads guarantee a terminated string, so buf can be read up to its NUL.
    wchar_t buf[1024];
    DWORD size = sizeof(buf);
    if (RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(buf);
  }
  // Only the machine's command value is written, since that is the one registerURISchemeUnder
  // reads.
  void SetMachineCommand(const std::wstring& command) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(machine_, kCommand, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }

  std::wstring base_;
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
};

TEST_F(SchemeRegistryTest, WritesTheFourValuesAndRewritesThemFromAnotherFolder) {
  // The second path lies in another folder and holds non-ASCII characters; it must overwrite every
  // value written for the first.
  for (const std::wstring exe : {L"C:\\Users\\Ann\\Downloads\\tavro-client.exe", L"D:\\Портативный VPN\\tavro-client.exe"}) {
    SCOPED_TRACE(testing::Message() << exe);
    ASSERT_TRUE(registerURISchemeUnder(user_, machine_, exe));
    EXPECT_EQ(Value(user_, kScheme), L"URL:Tavro VPN");
    EXPECT_EQ(Value(user_, kScheme, L"URL Protocol"), L"");
    EXPECT_EQ(Value(user_, kIcon), exe + L",0");
    EXPECT_EQ(Value(user_, kCommand), CommandFor(exe));
  }
  EXPECT_EQ(Value(machine_, kScheme), std::nullopt);  // the machine's keys are only read
}

TEST_F(SchemeRegistryTest, InstalledForEveryUserTheProgramWritesNoUserEntry) {
  const std::wstring installed = L"C:\\Program Files\\Tavro\\tavro-client.exe";
  struct Case {
    const char* name;
    std::wstring machine_command;  // "" leaves the machine's keys out
    std::wstring exe;
    bool writes_user_entry;
  };
  const Case cases[] = {
      {"the installed program", CommandFor(installed), installed, false},
      {"paths compare without case", CommandFor(L"c:\\PROGRAM FILES\\Tavro\\TAVRO-CLIENT.EXE"), installed, false},
      {"a portable copy beside an installed one", CommandFor(installed), L"C:\\Tools\\tavro-client.exe", true},
      {"a machine key of another form", installed, installed, true},
      {"nothing installed", L"", installed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null subkey clears each root's own subkeys and values while keeping its handle usable, so
    // every case starts from empty roots.
    RegDeleteTreeW(machine_, nullptr);
    RegDeleteTreeW(user_, nullptr);
    // An empty machine_command leaves the machine root empty, as in the nothing-installed case.
    if (!c.machine_command.empty()) SetMachineCommand(c.machine_command);
    ASSERT_TRUE(registerURISchemeUnder(user_, machine_, c.exe));
    // The command key serves as the marker: it is present exactly when the per-user entry was
    // written.
    EXPECT_EQ(Value(user_, kCommand).has_value(), c.writes_user_entry);
    if (c.writes_user_entry) {
      EXPECT_EQ(Value(user_, kCommand), CommandFor(c.exe));
    }
  }
}

// The icon is cosmetic: its key refused leaves the registration whole. A
// key refused anywhere else stops it, naming the key and keeping what was
// written before.
TEST_F(SchemeRegistryTest, OnlyTheIconKeyMayBeRefused) {
  const std::wstring exe = L"C:\\Users\\Ann\\Downloads\\tavro-client.exe";
  struct Case {
    const wchar_t* refused;
    std::string error;  // "": the registration succeeds
    bool scheme, icon, command;  // which values are there afterwards
  };
  const Case cases[] = {
      {kIcon, "", true, false, true},
      {kCommand, "registry create Software\\Classes\\tavro\\shell\\open\\command: Windows error 5", true, true, false},
      {kScheme, "registry create Software\\Classes\\tavro: Windows error 5", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.refused);
    RegDeleteTreeW(user_, nullptr);
    // refusing fails the chosen path with ERROR_ACCESS_DENIED, which appears as 5 in the expected
    // messages, and passes every other path to the real creator.
    auto refusing = [&](void* root, const wchar_t* path, void** key) -> long {
      if (std::wstring_view(path) == c.refused) return ERROR_ACCESS_DENIED;
      return CreateRegistryKey(root, path, key);
    };
    auto registered = registerURISchemeUnder(user_, machine_, exe, refusing);
    if (c.error.empty()) {
      EXPECT_TRUE(registered) << registered.error().text();
    } else {
      ASSERT_FALSE(registered);
      EXPECT_EQ(registered.error().text(), c.error);
    }
    EXPECT_EQ(Value(user_, kScheme).has_value(), c.scheme);
    EXPECT_EQ(Value(user_, kIcon).has_value(), c.icon);
    // When the command is present, it must be the full command for exe, not merely some value.
    EXPECT_EQ(Value(user_, kCommand), c.command ? std::optional(CommandFor(exe)) : std::nullopt);
  }
}

}  // namespace
}  // namespace tavro::desktop
