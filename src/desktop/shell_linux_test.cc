/*
 * Tests the Linux shell contacts against a private temporary folder. Each ShellTest case gets a
 * fresh mkdtemp root, points XDG_RUNTIME_DIR at it and restores the three XDG variables
 * afterwards, so registration, temp icons and credential reads touch only that folder. The plain
 * TEST cases check pure helpers without any folder: window fitting, path names, Exec quoting, the
 * ICO directory reader and the empty-URL guard. Slurp and Mode read results back from disk for the
 * assertions.
 */
#include "desktop/shell_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/assets.h"
#include "desktop/shell.h"
#include "desktop/window_host.h"

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Slurp returns the whole file byte for byte; binary mode keeps any \r\n untouched for the
// comparisons.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Mode keeps only the permission bits and uses lstat, so a symlink reports its own mode rather
// than its target's. It gives 0 when the path cannot be stat'ed, which no expected mode equals.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl must be a writable array rather than a pointer
    // to a literal.
    char tmpl[] = "/tmp/ui-shellXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Each variable's old value, or its absence, is saved so that TearDown can put the environment
    // back exactly as it was.
    for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // Temp icons go under $XDG_RUNTIME_DIR, which is why the icon tests expect root_/tavro.
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    // Variables that were absent are unset rather than set to empty; only then does the whole
    // temporary tree go.
    for (auto& [k, v] : saved_) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    fs::remove_all(root_);
  }
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The window keeps its size where it fits and shrinks its page to the work
// area where it does not, centred in it.
TEST(FitWindowTest, NeverLargerThanTheWorkArea) {
  // The cases trace the 420x740 page plus 8 and 31. In the first, x=(1920−420−8)/2=746 and
  // y=(1040−740−31)/2=134, rounded down. In the second, the height 728−31=697 fills the area at
  // y=0 and x=(1366−428)/2=469. The third is offset by the monitor's origin:
  // 1366+(1024−428)/2=1664. The last keeps a 100x100 page although that exceeds the 50x50 area.
  struct Case {
    ScreenRect work;
    ScreenRect want;
  } cases[] = {
      {{0, 0, 1920, 1040}, {746, 134, 420, 740}},   // fits: centred, as it is
      {{0, 0, 1366, 728}, {469, 0, 420, 697}},      // 1366x768 less a taskbar
      {{1366, 24, 1024, 744}, {1664, 24, 420, 713}},  // a second monitor, a panel on top
      {{0, 0, 400, 300}, {0, 0, 392, 269}},          // narrower too
      {{0, 0, 50, 50}, {0, 0, 100, 100}},            // absurd: a sliver of page still
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitWindow(420, 740, 8, 31, c.work), c.want) << c.work.width << "x" << c.work.height;
  }
}

// The last separator of either kind, / or \, ends the directory part, and the extension starts at
// the base's last dot. So a dot-file such as .toml is all extension, a dot in a directory name is
// ignored, and a trailing slash leaves both empty.
TEST(ShellPathTest, BaseAndExtensionNames) {
  struct {
    std::string_view path, base, ext;
  } cases[] = {
      {"C:\\dir/sub\\file.toml", "file.toml", ".toml"},
      {"/home/u/archive.tar.gz", "archive.tar.gz", ".gz"},
      {"noext", "noext", ""},
      {"dir.d/noext", "noext", ""},
      {".toml", ".toml", ".toml"},
      {"trailing/", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(extName(c.path), c.ext) << c.path;
  }
}

// Quotes are added only when needed: a plain path stays bare, a space forces quotes, and % is
// doubled even unquoted. Inside quotes, $, " and ` each get a backslash, while one backslash
// becomes four.
TEST(ShellPathTest, DesktopExecQuotesOnlyWhereNeeded) {
  struct {
    std::string_view in, out;
  } cases[] = {
      {"/opt/tavro/tavro-client", "/opt/tavro/tavro-client"},
      {"/opt/my app/tavro", "\"/opt/my app/tavro\""},
      {"/a/100%/b", "/a/100%%/b"},
      {"/a b/$x\"`", "\"/a b/\\$x\\\"\\`\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.in), c.out) << c.in;
  // A path holding the byte 0xff is not UTF-8, so no entry can be built for it.
  EXPECT_FALSE(desktopEntryText("/bad\xff"));
}

TEST_F(ShellTest, RegisterURISchemeWritesTheEntryAndTheDefault) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GIO's own worker threads are not built for ThreadSanitizer";
#endif
  // Both XDG folders point inside root_, so the entry and mimeapps.list are written there and the
  // user's real ones are left alone.
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ASSERT_TRUE(RegisterURIScheme());
  std::string entry = Slurp(root_ / "data/applications" / std::string(kDesktopID));
  // The Exec line must name the running test binary itself, resolved through /proc/self/exe and
  // quoted by the same desktopExecArg rule.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_THAT(entry, HasSubstr("Exec=" + desktopExecArg(exe) + " %u\n"));
  EXPECT_THAT(entry, HasSubstr("MimeType=x-scheme-handler/tavro;\n"));
  EXPECT_THAT(Slurp(root_ / "config/mimeapps.list"), HasSubstr("x-scheme-handler/tavro=" + std::string(kDesktopID)));
  // Every start rewrites it.
  ASSERT_TRUE(RegisterURIScheme());
}

TEST_F(ShellTest, WriteTempIconIsPrivateAndReplaced) {
  auto icon = appIcon();
  auto path = writeTempIcon(icon, "tavro_app.ico");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, root_ / "tavro" / "tavro_app.ico");
  // The folder must be owner-only (0700) and the file owner read/write (0600). The second write of
  // three bytes must truncate the file, so its size drops to 3.
  EXPECT_EQ(Mode(root_ / "tavro"), 0700u);
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(fs::file_size(*path), icon.size());
  const unsigned char small[] = {1, 2, 3};
  ASSERT_TRUE(writeTempIcon(small, "tavro_app.ico"));
  EXPECT_EQ(fs::file_size(*path), 3u);
}

TEST_F(ShellTest, WriteTempIconRefusesEmptyBytesAndPlantedLinks) {
  // Empty bytes fail with EINVAL before anything is created, so even the tavro folder must be
  // absent afterwards.
  auto empty = writeTempIcon({}, "x.ico");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().text(), HasSubstr("Invalid argument"));
  EXPECT_FALSE(fs::exists(root_ / "tavro"));

  // A link planted where the icon goes is not followed.
  const unsigned char b[] = {1};
  fs::create_directory(root_ / "tavro");
  fs::permissions(root_ / "tavro", fs::perms::owner_all);
  // The link points at a path that does not exist, so victim would appear if writeTempIcon
  // followed it.
  fs::create_symlink(root_ / "victim", root_ / "tavro" / "x.ico");
  EXPECT_FALSE(writeTempIcon(b, "x.ico"));
  EXPECT_FALSE(fs::exists(root_ / "victim"));
  // A folder others may write into is refused.
  fs::permissions(root_ / "tavro", fs::perms::all);
  EXPECT_FALSE(writeTempIcon(b, "y.ico"));
}

TEST_F(ShellTest, ReadCredentialFile) {
  // The content holds an embedded NUL and a CRLF; the explicit length of 5 keeps the NUL. The file
  // must come back unchanged.
  std::ofstream(root_ / "c.toml", std::ios::binary) << std::string("a\0b\r\n", 5);
  auto got = readCredentialFile(root_ / "c.toml");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("a\0b\r\n", 5));
  // One leading UTF-8 byte-order mark goes, a second one stays.
  std::ofstream(root_ / "bom.json", std::ios::binary) << "\xEF\xBB\xBF\xEF\xBB\xBF{}";
  auto bom = readCredentialFile(root_ / "bom.json");
  ASSERT_TRUE(bom);
  EXPECT_EQ(*bom, "\xEF\xBB\xBF{}");
  auto missing = readCredentialFile(root_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("none"));
  // Nothing but a regular file is read, and a FIFO with no writer is not
  // waited on.
  ASSERT_EQ(mkfifo((root_ / "c.fifo").c_str(), 0600), 0);
  // Reading /dev/zero would never end, and opening the FIFO for reading would block. Both must
  // fail with the same message before any read.
  for (const fs::path& other : {fs::path("/dev/zero"), root_ / "c.fifo"}) {
    auto refused = readCredentialFile(other);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().text(), "read " + other.string() + ": not a regular file");
  }
}

// The bundled icon holds six images, with 16 first and 256 last.
TEST(ShellIconTest, IcoImagesReadsTheDirectory) {
  auto images = icoImages(appIcon());
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 6u);
  EXPECT_EQ(images->front().size, 16);
  EXPECT_EQ(images->back().size, 256);
  std::vector<unsigned char> bad(appIcon().begin(), appIcon().end());
  bad[6 + 12] = 0xff;  // first entry's offset far outside the file
  bad[6 + 15] = 0x7f;
  EXPECT_FALSE(icoImages(bad));
  // A file cut short inside its directory must also be rejected rather than read past its end.
  EXPECT_FALSE(icoImages(std::span(bad).first(20)));
}

// openURL refuses an empty URL up front with a fixed message, before any platform call.
TEST(ShellOpenTest, EmptyURL) {
  auto r = openURL("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "empty url");
}

}  // namespace
}  // namespace tavro::desktop
