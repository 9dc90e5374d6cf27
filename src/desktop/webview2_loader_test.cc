// Installing the built-in WebView2 loader into the program's folder, on
// real files in a folder of the test's own.
#include "desktop/webview2_loader.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh, empty folder under the temp directory. The folder name is built from
// the run's random seed and the test's name, and remove_all clears anything left there by an
// earlier run with the same name.
class WebView2LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wv2-loader-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads the whole file as raw bytes; a missing file reads as an empty string.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::span<const unsigned char> Bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }
  // Hashes text the same way ensureWebView2Loader hashes the embedded bytes. Passing Digest of the
  // same text gives a match; Digest of other text gives a mismatch.
  static std::string Digest(std::string_view s) {
    return clienttun::SHA256Hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }

  fs::path dir_;
};

TEST_F(WebView2LoaderTest, WritesAMissingOrDifferentLoaderAndKeepsAMatchingOne) {
  const std::string dll = "MZ loader bytes";
  const fs::path target = dir_ / "WebView2Loader.dll";

  // The first call finds no file, so it writes one; the temporary file must be gone after the
  // rename.
  auto path = ensureWebView2Loader(Bytes(dll), Digest(dll), dir_);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, target);
  EXPECT_EQ(Read(target), dll);
  EXPECT_FALSE(fs::exists(dir_ / "WebView2Loader.dll.tmp"));

  // A planted or stale file is replaced.
  Write(target, "something else");
  ASSERT_TRUE(ensureWebView2Loader(Bytes(dll), Digest(dll), dir_));
  EXPECT_EQ(Read(target), dll);

  // A matching file is not written again.
  clienttun::WintunFiles files = clienttun::RealWintunFiles();
  int writes = 0;
  // Wraps the real write to count calls. Zero writes shows that the digest match returned before
  // any write.
  auto real_write = files.write;
  files.write = [&](const fs::path& p, std::span<const uint8_t> b) {
    ++writes;
    return real_write(p, b);
  };
  ASSERT_TRUE(ensureWebView2Loader(Bytes(dll), Digest(dll), dir_, files));
  EXPECT_EQ(writes, 0);
}

// An installed program finds the package's loader beside it: a matching
// one is used, anything else is refused, and nothing is ever written (a
// normal user's start cannot write into Program Files).
TEST_F(WebView2LoaderTest, InstalledProgramOnlyChecksThePackagesLoader) {
  const std::string dll = "MZ loader bytes";
  const fs::path target = dir_ / "WebView2Loader.dll";
  clienttun::WintunFiles files = clienttun::RealWintunFiles();
  // Every write, rename or remove is counted, and write and rename also fail, so any attempt to
  // change the folder would show in both the count and the result.
  int changes = 0;
  files.write = [&](const fs::path&, std::span<const uint8_t>) {
    ++changes;
    return Status(FailMsg("read-only"));
  };
  files.rename = [&](const fs::path&, const fs::path&) {
    ++changes;
    return Status(FailMsg("read-only"));
  };
  files.remove = [&](const fs::path&) { ++changes; };

  // The same refusal text is expected when the file is missing and when it differs from the
  // built-in copy.
  const std::string refused = "WebView2Loader.dll in " + dir_.string() +
                              " is missing or not the copy this program carries (repair or reinstall Tavro)";
  auto missing = installedWebView2Loader(Bytes(dll), Digest(dll), dir_, files);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), refused);
  Write(target, "planted");
  auto planted = installedWebView2Loader(Bytes(dll), Digest(dll), dir_, files);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().text(), refused);
  // The planted file is left as it was: the installed path never overwrites.
  EXPECT_EQ(Read(target), "planted");
  Write(target, dll);
  auto good = installedWebView2Loader(Bytes(dll), Digest(dll), dir_, files);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, target);
  EXPECT_EQ(changes, 0);
  // A build without a built-in loader takes the one there.
  EXPECT_TRUE(installedWebView2Loader({}, "", dir_, files));
}

TEST_F(WebView2LoaderTest, RefusesBytesThatDoNotMatchTheDigest) {
  // The digest belongs to other text, so the mismatch is caught before any write and the folder
  // stays empty.
  auto path = ensureWebView2Loader(Bytes("tampered"), Digest("original"), dir_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "embedded WebView2Loader.dll hash mismatch");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(WebView2LoaderTest, AFailedWriteLeavesNothingBehind) {
  const std::string dll = "MZ loader bytes";
  clienttun::WintunFiles files = clienttun::RealWintunFiles();
  // Only rename fails, after the temporary file has been written, so an empty folder shows that
  // the temporary file was removed and the error carries the install prefix.
  files.rename = [](const fs::path&, const fs::path&) -> Status { return FailMsg("rename: access denied"); };
  auto path = ensureWebView2Loader(Bytes(dll), Digest(dll), dir_, files);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "install WebView2Loader.dll: rename: access denied");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(WebView2LoaderTest, WithoutABuiltInLoaderUsesTheOneInTheFolder) {
  // An empty span and empty digest take the LoaderInFolder path, which accepts whatever file is
  // there without checking its contents.
  auto missing = ensureWebView2Loader({}, "", dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no WebView2Loader.dll in " + dir_.string());

  Write(dir_ / "WebView2Loader.dll", "installed beside the program");
  auto present = ensureWebView2Loader({}, "", dir_);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, dir_ / "WebView2Loader.dll");
  EXPECT_EQ(Read(*present), "installed beside the program");
}

}  // namespace
}  // namespace tavro::desktop
