// The state folder's access list for real: made through PrepareStateDir
// (new, or already there and open to everyone), then read back with
// GetNamedSecurityInfoW: owner Administrators, a protected list of exactly
// SYSTEM and Administrators with full control for the folder and all in it.
// Wine 8 keeps no security descriptors on files (it makes one up from the
// Unix mode), so there the test is skipped.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/test_os.h"
#include "hoststate/journal.h"

namespace tavro::hoststate {
namespace {

namespace fs = std::filesystem;

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::wstring w(text);
  LocalFree(text);
  return std::string(w.begin(), w.end());  // S-1-... is ASCII
}

struct Ace {
  std::string sid;
  BYTE type;
  BYTE flags;  // without INHERITED_ACE
  bool inherited;
  ACCESS_MASK mask;
  bool operator<(const Ace& o) const { return sid < o.sid; }
};

struct Security {
  bool ok = false;
  std::string owner;
  bool isProtected = false;
  std::set<Ace> aces;
  size_t count = 0;
};

Security ReadSecurity(const fs::path& path) {
  Security out;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  out.owner = SidText(owner);
  if (dacl != nullptr) {
    out.count = dacl->AceCount;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* raw = nullptr;
      if (!GetAce(dacl, i, &raw)) continue;
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      out.aces.insert({SidText(&ace->SidStart), ace->Header.AceType,
                       static_cast<BYTE>(ace->Header.AceFlags & ~INHERITED_ACE),
                       (ace->Header.AceFlags & INHERITED_ACE) != 0, ace->Mask});
    }
  }
  LocalFree(sd);
  out.ok = true;
  return out;
}

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";

// KeepsSecurity reports whether folders under `root` keep the access list
// they are created with.
bool KeepsSecurity(const fs::path& root) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                            &sd, nullptr)) {
    return false;
  }
  const fs::path probe = root / "probe";
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const bool made = CreateDirectoryW(probe.c_str(), &sa);
  LocalFree(sd);
  return made && ReadSecurity(probe).isProtected;
}

// The variable is read in UTF-16: a folder name outside the ANSI code page
// (Cyrillic under a Western code page) comes through whole.
TEST(StateDirTest, EnvironmentIsReadInUTF16) {
  wchar_t saved[1024] = {};
  const DWORD had = GetEnvironmentVariableW(L"TAVRO_STATE_DIR", saved, 1024);
  const std::wstring dir = L"C:\\Users\\\u0418\u0432\u0430\u043d\\\u0421\u043e\u0441\u0442\u043e\u044f\u043d\u0438\u0435";
  ASSERT_TRUE(SetEnvironmentVariableW(L"TAVRO_STATE_DIR", dir.c_str()));
  EXPECT_EQ(DefaultStateDir().wstring(), dir);
  ASSERT_TRUE(SetEnvironmentVariableW(L"TAVRO_STATE_DIR", L""));
  EXPECT_NE(DefaultStateDir().wstring(), L"");
  EXPECT_NE(DefaultStateDir().wstring(), dir);
  SetEnvironmentVariableW(L"TAVRO_STATE_DIR", had > 0 && had < 1024 ? saved : nullptr);
}

TEST(StateDirAclTest, OnlySystemAndAdministratorsForANewOrAnOpenFolder) {
  const fs::path root = testos::MakeTempDir("state-acl-");
  ASSERT_FALSE(root.empty());
  if (!KeepsSecurity(root)) {
    std::error_code ec;
    fs::remove_all(root, ec);
    GTEST_SKIP() << "this file system keeps no security descriptors (Wine)";
  }
  struct Case {
    const char* name;
    const wchar_t* existing_sddl;  // a folder already there with this list; null: none
  };
  const Case cases[] = {
      {"new folder", nullptr},
      {"folder already there, open to everyone", L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;BU)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / ("state" + std::to_string(n++));
    if (c.existing_sddl != nullptr) {
      PSECURITY_DESCRIPTOR sd = nullptr;
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.existing_sddl, SDDL_REVISION_1, &sd,
                                                                       nullptr));
      SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
      ASSERT_TRUE(CreateDirectoryW(dir.c_str(), &sa));
      LocalFree(sd);
      bool everyone = false;
      for (const Ace& a : ReadSecurity(dir).aces) everyone = everyone || a.sid == "S-1-1-0";
      ASSERT_TRUE(everyone);
    }
    ASSERT_TRUE(PrepareStateDir(dir));

    const Security folder = ReadSecurity(dir);
    ASSERT_TRUE(folder.ok);
    EXPECT_EQ(folder.owner, kAdministrators);
    EXPECT_TRUE(folder.isProtected);
    EXPECT_EQ(folder.count, 2u);
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    const std::set<Ace> want = {{kSystem, ACCESS_ALLOWED_ACE_TYPE, inherit, false, FILE_ALL_ACCESS},
                                {kAdministrators, ACCESS_ALLOWED_ACE_TYPE, inherit, false, FILE_ALL_ACCESS}};
    ASSERT_EQ(folder.aces.size(), want.size());
    for (auto got = folder.aces.begin(), exp = want.begin(); got != folder.aces.end(); ++got, ++exp) {
      EXPECT_EQ(got->sid, exp->sid);
      EXPECT_EQ(got->type, exp->type) << got->sid;
      EXPECT_EQ(got->flags, exp->flags) << got->sid;
      EXPECT_EQ(got->inherited, exp->inherited) << got->sid;
      EXPECT_EQ(got->mask, exp->mask) << got->sid;
    }

    // What the journal writes in it carries the same two entries only.
    const fs::path file = dir / std::string(kJournalFileName);
    ASSERT_TRUE(WriteFileDurably(file, "{}"));
    const Security written = ReadSecurity(file);
    ASSERT_TRUE(written.ok);
    std::set<std::string> sids;
    for (const Ace& a : written.aces) sids.insert(a.sid);
    EXPECT_EQ(sids, (std::set<std::string>{kSystem, kAdministrators}));
    for (const Ace& a : written.aces) EXPECT_EQ(a.mask, FILE_ALL_ACCESS) << a.sid;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// MakeFile creates `path` with the security descriptor `sddl` (null: what
// it inherits) and the bytes `text`.
bool MakeFile(const fs::path& path, const wchar_t* sddl, std::string_view text) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (sddl != nullptr && !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, sd != nullptr ? &sa : nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  CloseHandle(h);
  return ok;
}

std::set<std::string> Sids(const Security& s) {
  std::set<std::string> sids;
  for (const Ace& a : s.aces) sids.insert(a.sid);
  return sids;
}

// A folder someone else made first, with files planted in it: the folder's
// list reaches the file that inherits, a planted temporary journal with a
// list of its own is not reused, and a journal whose list lets others
// write is refused before it is read.
TEST(StateDirAclTest, PlantedFilesLoseTheirRightsOrAreRefused) {
  const fs::path root = testos::MakeTempDir("state-plant-");
  ASSERT_FALSE(root.empty());
  if (!KeepsSecurity(root)) {
    std::error_code ec;
    fs::remove_all(root, ec);
    GTEST_SKIP() << "this file system keeps no security descriptors (Wine)";
  }
  const fs::path dir = root / "state";
  PSECURITY_DESCRIPTOR open_sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open_sd,
                                                                   nullptr));
  SECURITY_ATTRIBUTES open_sa{sizeof open_sa, open_sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), &open_sa));
  LocalFree(open_sd);
  const fs::path journal = dir / std::string(kJournalFileName);
  const fs::path tmp = dir / (std::string(kJournalFileName) + ".tmp");
  ASSERT_TRUE(MakeFile(journal, nullptr, "{}"));                 // inherits Everyone
  ASSERT_TRUE(MakeFile(tmp, L"D:P(A;;FA;;;WD)", "planted"));  // a list of its own
  ASSERT_TRUE(Sids(ReadSecurity(journal)).contains("S-1-1-0"));

  ASSERT_TRUE(PrepareStateDir(dir));
  EXPECT_EQ(Sids(ReadSecurity(journal)), (std::set<std::string>{kSystem, kAdministrators}));

  ASSERT_TRUE(WriteFileDurably(journal, "{\"version\":1}"));
  const Security written = ReadSecurity(journal);
  EXPECT_EQ(written.owner, kAdministrators);
  EXPECT_EQ(Sids(written), (std::set<std::string>{kSystem, kAdministrators}));
  auto read = ReadTrustedStateFile(journal);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->value_or(""), "{\"version\":1}");
  EXPECT_TRUE(CheckStateDir(dir));

  ASSERT_TRUE(DeleteFileW(journal.c_str()));
  ASSERT_TRUE(MakeFile(journal, L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;WD)", "{}"));
  auto refused = ReadTrustedStateFile(journal);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("S-1-1-0 may write it"), std::string::npos) << refused.error().text();

  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tavro::hoststate
