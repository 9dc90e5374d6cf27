// The Windows store backends for real: DPAPI seals a key for the current
// user and opens it again; the private files are written and read through
// the Win32 file calls, under a Cyrillic folder name; a profiles.json held
// open by another program survives the store.
#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_os.h"
#include "clientcfg/bundle.h"
#include "profiles/key_protect.h"
#include "profiles/private_file.h"
#include "profiles/profile_store.h"

namespace tavro::profiles {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "gN0vdP7ubBb5t4p1c4cZs4eb1pYqXqYn9CwEm4sI9Vs=";

TEST(DPAPITest, RoundTripForTheCurrentUser) {
  auto protector = NewKeyProtector(fs::path());
  auto a = ProtectKeyText(*protector, kKey);
  auto b = ProtectKeyText(*protector, kKey);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(a->starts_with(std::string(kDPAPIScheme) + ":")) << *a;
  EXPECT_EQ(a->find(kKey), std::string::npos);
  EXPECT_EQ(UnprotectKeyText(*protector, *a).value_or(crypto::SecretText()), kKey);
  EXPECT_EQ(UnprotectKeyText(*protector, *b).value_or(crypto::SecretText()), kKey);

  // Damaged blobs and the other OS's scheme fail with a clear text. The
  // damage goes into the sealed data and its signature at the end of the
  // blob, which every DPAPI checks (Wine does not check the header fields).
  std::string damaged = *a;
  const size_t at = damaged.size() - 8;
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(UnprotectKeyText(*protector, damaged));
  auto other = UnprotectKeyText(*protector, std::string(kLinuxKeyFileScheme) + ":AAAA");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "unprotect private key: sealed as \"linux-keyfile:v1\" but this system uses \"dpapi:v1\"");
}

TEST(PrivateFileTest, WriteReadAndReplaceUnderAUnicodeFolder) {
  const fs::path root = testos::MakeTempDir("store-win-");
  ASSERT_FALSE(root.empty());
  const fs::path dir = root / clientcfg::PathFromUTF8("Профиль") / "Tavro";
  ASSERT_TRUE(MakePrivateDirs(dir));
  ASSERT_TRUE(fs::is_directory(dir));
  ASSERT_TRUE(WritePrivateFile(dir / "a.tmp", "first"));
  ASSERT_TRUE(WritePrivateFile(dir / "b", "second"));
  ASSERT_TRUE(RenameOver(dir / "a.tmp", dir / "b"));
  EXPECT_EQ(ReadWholeFile(dir / "b").value_or("fail"), "first");
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));

  auto missing = ReadWholeFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kFileNotFound));
  EXPECT_NE(missing.error().text().find("Профиль"), std::string::npos) << missing.error().text();
  // A file in the way of a folder is an error, not a silent success.
  EXPECT_FALSE(MakePrivateDirs(dir / "b"));
  fs::remove_all(root);
}

// A profiles.json that another program held open while the store loaded
// is left as it was, and the next start reads it.
TEST(ProfileStoreWinTest, FileHeldOpenAtLoadIsNeverReplaced) {
  const fs::path root = testos::MakeTempDir("store-win-");
  ASSERT_FALSE(root.empty());
  ProfileStoreOptions options;
  options.dir = root / "Tavro";
  clientcfg::Bundle bundle;
  bundle.Server = "vpn.example:443";
  bundle.ServerPublicKey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtLi4uLi4=";
  bundle.ClientPrivateKey = std::string(kKey);
  bundle.Address = "10.7.0.2/32";
  {
    auto first = NewProfileStore(options);
    ASSERT_TRUE(first->Load());
    ASSERT_TRUE(first->UpsertBundle(bundle));
  }
  const fs::path file = options.dir / "profiles.json";
  const std::string before = ReadWholeFile(file).value_or("");
  ASSERT_FALSE(before.empty());

  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto store = NewProfileStore(options);
  EXPECT_FALSE(store->Load());
  bundle.Server = "other.example:443";
  auto added = store->UpsertBundle(bundle);
  CloseHandle(held);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), UnreadableStoreText(file));

  EXPECT_EQ(ReadWholeFile(file).value_or(""), before);
  auto next = NewProfileStore(options);
  ASSERT_TRUE(next->Load());
  ASSERT_EQ(next->List().size(), 1u);
  EXPECT_EQ(next->List()[0].Bundle.Server, "vpn.example:443");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavro::profiles
