/*
 * Tests the Linux key-file protector through the text helpers, each test in a fresh temporary
 * directory that is removed afterwards. The tests check that the key file appears only on the
 * first Protect and with private permissions, and that seals differ yet reopen from a later
 * protector. They also check that foreign, damaged, cross-scheme and orphaned texts fail, that a
 * key file of the wrong size is left untouched, and that concurrent first Protect calls end with a
 * single key file and no temporaries.
 */
#include "profiles/key_protect.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::profiles {
namespace {

namespace fs = std::filesystem;

class KeyProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's and creates the directory; if it fails, the ASSERT ends SetUp.
    char tmpl[] = "/tmp/store-keyXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

constexpr std::string_view kKey = "gN0vdP7ubBb5t4p1c4cZs4eb1pYqXqYn9CwEm4sI9Vs=";

TEST_F(KeyProtectTest, RoundTripWithKeyFileMadeOnFirstProtect) {
  const fs::path dir = root_ / "Tavro";
  auto protector = NewKeyProtector(dir);
  // Opening needs the key file and never creates it.
  EXPECT_FALSE(UnprotectKeyText(*protector, "linux-keyfile:v1:AAAA"));
  EXPECT_FALSE(fs::exists(dir));

  auto a = ProtectKeyText(*protector, kKey);
  auto b = ProtectKeyText(*protector, kKey);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->starts_with("linux-keyfile:v1:")) << *a;
  // A fresh random nonce for each seal makes the texts differ even for the same key.
  EXPECT_NE(*a, *b) << "each seal takes a fresh nonce";
  EXPECT_EQ(a->find(kKey), std::string::npos);
  EXPECT_TRUE(IsProtectedKeyText(*a));

  struct stat st {};
  ASSERT_EQ(stat((dir / "profiles.key").c_str(), &st), 0);
  // The key file must be mode 0600 and hold exactly 32 bytes, and the directory must be mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second protector (a later run) opens both with the same file.
  auto later = NewKeyProtector(dir);
  EXPECT_EQ(UnprotectKeyText(*later, *a).value_or(crypto::SecretText()), kKey);
  EXPECT_EQ(UnprotectKeyText(*later, *b).value_or(crypto::SecretText()), kKey);
}

TEST_F(KeyProtectTest, ForeignDamagedAndOtherSchemeTextsFailClearly) {
  auto mine = NewKeyProtector(root_ / "mine");
  auto other_user = NewKeyProtector(root_ / "other");
  auto sealed = ProtectKeyText(*mine, kKey);
  ASSERT_TRUE(sealed);
  // The other user needs a key file of its own, so the failure below comes from the tag check and
  // not from a missing file.
  ASSERT_TRUE(ProtectKeyText(*other_user, "x"));  // the other user has a key file of their own

  auto foreign = UnprotectKeyText(*other_user, *sealed);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().text().find("another user or machine"), std::string::npos) << foreign.error().text();

  std::string damaged = *sealed;
  // 12 + 44 + 16 = 72 sealed bytes encode to base64 with no padding, so changing the third-to-last
  // character alters a tag byte.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(UnprotectKeyText(*mine, damaged));
  // "!!" is not base64, and a scheme with no data hits the "no sealed data" check.
  EXPECT_FALSE(UnprotectKeyText(*mine, "linux-keyfile:v1:!!"));
  EXPECT_FALSE(UnprotectKeyText(*mine, "linux-keyfile:v1"));

  auto windows = UnprotectKeyText(*mine, "dpapi:v1:AQAAANCMnd8BFdERjHoAwE");
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().text(),
            "unprotect private key: sealed as \"dpapi:v1\" but this system uses \"linux-keyfile:v1\"");

  // A lost key file: the text stays unreadable and nothing is recreated by opening.
  fs::remove(root_ / "mine" / "profiles.key");
  // Opening never passes create, so a lost key file stays lost and the text cannot be opened.
  EXPECT_FALSE(UnprotectKeyText(*mine, *sealed));
  EXPECT_FALSE(fs::exists(root_ / "mine" / "profiles.key"));
}

TEST_F(KeyProtectTest, DamagedKeyFileIsReportedNotReplaced) {
  const fs::path dir = root_ / "d";
  fs::create_directories(dir);
  std::ofstream(dir / "profiles.key") << "short";
  auto protector = NewKeyProtector(dir);
  auto sealed = ProtectKeyText(*protector, kKey);
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().text().find("damaged"), std::string::npos) << sealed.error().text();
  // The 5-byte file survives, because a new key file is created only when the read reports it not
  // found.
  EXPECT_EQ(fs::file_size(dir / "profiles.key"), 5u);
}

TEST_F(KeyProtectTest, RacingFirstProtectsAgreeOnOneKeyFile) {
  const fs::path dir = root_ / "race";
  std::string texts[4];
  std::vector<std::thread> threads;
  for (auto& text : texts) {
    // Each thread uses its own protector so that all of them race to create the key file; a failed
    // Protect leaves "", which then fails to open below.
    threads.emplace_back([&] { text = ProtectKeyText(*NewKeyProtector(dir), kKey).value_or(""); });
  }
  for (auto& t : threads) t.join();
  auto protector = NewKeyProtector(dir);
  for (const auto& text : texts) EXPECT_EQ(UnprotectKeyText(*protector, text).value_or(crypto::SecretText()), kKey);
  size_t files = 0;
  // Only profiles.key may remain, because each temporary file is unlinked whether its link
  // succeeded, hit EEXIST, or failed.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary key files are left";
}

TEST(IsProtectedKeyTextTest, ClearKeysAndSchemes) {
  EXPECT_FALSE(IsProtectedKeyText(kKey));
  EXPECT_FALSE(IsProtectedKeyText("gN0vdP7ubBb5t4p1c4cZs4eb1pYqXqYn9CwEm4sI9Vs"));
  EXPECT_FALSE(IsProtectedKeyText(""));
  EXPECT_TRUE(IsProtectedKeyText("linux-keyfile:v1:AAAA"));
  // v2 counts as protected because only the family part before the first colon is matched.
  EXPECT_TRUE(IsProtectedKeyText("linux-keyfile:v2:AAAA"));
  EXPECT_TRUE(IsProtectedKeyText("dpapi:v1:AAAA"));
}

}  // namespace
}  // namespace tavro::profiles
