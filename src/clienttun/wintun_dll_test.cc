// The Wintun installer with stand-in bytes in a temporary directory that
// plays the executable's folder, and the choice of that folder.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/test_os.h"
#include "clienttun/wintun_dll.h"

namespace tavro::clienttun {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh folder with a fake executable in bin and a WintunFiles whose write
// records, in order, the file name of every path written in writes_.
class WintunDLLTest : public ::testing::Test {
 protected:
  WintunDLLTest() {
    // The process id and the test name keep concurrent runs and separate tests from sharing a
    // folder.
    dir_ = fs::temp_directory_path() / ("tvhn-wintun-" + std::to_string(testos::ProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "tavro-client.exe") << "exe";
    // The executable is reached through a link where the OS lets a test
    // make one (MinGW's runtime cannot make links on Windows).
    exe_ = dir_ / "bin" / "tavro-client.exe";
    if (!testos::kWindows) {
      // With the link, ExecutableDir must resolve it to bin, which the check that nothing lands
      // beside link.exe relies on.
      fs::create_symlink(exe_, dir_ / "link.exe");
      exe_ = dir_ / "link.exe";
    }
    files_ = RealWintunFiles();
    const auto real_write = files_.write;
    // The real write is copied first so the lambda calls it rather than the replaced files_.write,
    // which would be itself.
    files_.write = [this, real_write](const fs::path& p, std::span<const uint8_t> data) {
      writes_.push_back(p.filename().string());
      return real_write(p, data);
    };
  }
  ~WintunDLLTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Status Ensure(std::string_view expected) {
    // Goes the way the program does: resolve the executable's folder, then install there.
    auto dir = ExecutableDir([this] { return Result<fs::path>(exe_); });
    if (!dir) return Fail(dir.error());
    auto installed = ensureWintunDLL(bytes(), expected, *dir, files_);
    if (!installed) return Fail(installed.error());
    EXPECT_EQ(*installed, target());
    return {};
  }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(kStandIn.data()), kStandIn.size()};
  }
  std::string digest() const { return SHA256Hex(bytes()); }
  // canonical makes the expected path comparable to the one ExecutableDir returns after resolving
  // links.
  fs::path target() const { return fs::canonical(dir_ / "bin") / "wintun.dll"; }

  // The sv suffix keeps the literal's full length, so the bytes after the embedded \0 are part of
  // the data.
  static constexpr std::string_view kStandIn = "MZ stand-in for the Wintun library\0\x01\x02"sv;
  fs::path dir_;
  fs::path exe_;
  WintunFiles files_;
  std::vector<std::string> writes_;
};

TEST(SHA256HexTest, KnownVector) {
  // FIPS 180-2, appendix B.1: SHA-256("abc").
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(SHA256Hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(WintunDLLTest, InstallsBesideTheResolvedExecutableThroughATmpFile) {
  ASSERT_TRUE(Ensure(digest()).has_value());
  EXPECT_EQ(ReadFile(target()), kStandIn);
  // A successful rename means only the .tmp file was written.
  EXPECT_EQ(writes_, std::vector<std::string>{"wintun.dll.tmp"});
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "wintun.dll.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "wintun.dll"));
  // The mode WriteWhole set on the .tmp file survives the rename.
  EXPECT_TRUE(testos::HasMode(target(), 0644));

  // A file that already has the digest is left untouched.
  writes_.clear();
  ASSERT_TRUE(Ensure(digest()).has_value());
  // The second run finds the digest already matching and returns before any write.
  EXPECT_TRUE(writes_.empty());
}

// An installed program's copy came with the package: it is checked, and a
// missing or different one is an error, never rewritten.
TEST_F(WintunDLLTest, InstalledCopyIsCheckedNeverWritten) {
  const std::string refused = "wintun.dll in " + target().parent_path().string() +
                              " is missing or not the copy this program carries (repair or reinstall Tavro)";
  // No file exists yet, so the read fails, and a failed read counts as a mismatch.
  auto missing = checkInstalledDLL(target(), digest(), files_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), refused);
  std::ofstream(target(), std::ios::binary) << "MZ other";
  auto other = checkInstalledDLL(target(), digest(), files_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), refused);
  std::ofstream(target(), std::ios::binary | std::ios::trunc) << kStandIn;
  auto same = checkInstalledDLL(target(), digest(), files_);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, target());
  // checkInstalledDLL only reads; the files written here bypass files_, so writes_ stays empty.
  EXPECT_TRUE(writes_.empty());
}

TEST_F(WintunDLLTest, DifferentOrUnreadableFileIsReplaced) {
  // ensureWintunDLL replaces a target whose digest differs by renaming the .tmp over the existing
  // file.
  std::ofstream(target()) << "an older wintun.dll";
  ASSERT_TRUE(Ensure(digest()).has_value());
  EXPECT_EQ(ReadFile(target()), kStandIn);

  // A read failure counts as a mismatch, so the matching file already in place is written again.
  files_.read = [](const fs::path&) -> Result<std::string> { return FailMsg("open wintun.dll: Permission denied"); };
  writes_.clear();
  ASSERT_TRUE(Ensure(digest()).has_value());
  EXPECT_EQ(writes_, std::vector<std::string>{"wintun.dll.tmp"});
}

// The embedded bytes are hashed before Install, so an expected digest they do not have stops the
// call with nothing written.
TEST_F(WintunDLLTest, BuiltInBytesThatDoNotMatchTouchNothing) {
  auto err = Ensure(std::string(64, '0'));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "embedded wintun.dll hash mismatch");
  EXPECT_TRUE(writes_.empty());
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(WintunDLLTest, FailedRenameFallsBackToADirectWrite) {
  files_.rename = [](const fs::path&, const fs::path&) -> Status { return FailMsg("rename: Access is denied."); };
  ASSERT_TRUE(Ensure(digest()).has_value());
  // Install removes the .tmp after the failed rename and then writes the target itself, hence two
  // writes.
  EXPECT_EQ(writes_, (std::vector<std::string>{"wintun.dll.tmp", "wintun.dll"}));
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "wintun.dll.tmp"));
  EXPECT_EQ(ReadFile(target()), kStandIn);
}

TEST_F(WintunDLLTest, BothFailuresAreNamed) {
  files_.rename = [](const fs::path&, const fs::path&) -> Status { return FailMsg("rename: Access is denied."); };
  const auto real_write = files_.write;
  // Only the direct write fails: the .tmp path has the extension .tmp, the target .dll.
  files_.write = [real_write](const fs::path& p, std::span<const uint8_t> data) -> Status {
    if (p.extension() == ".dll") return FailMsg("open wintun.dll: The process cannot access the file.");
    return real_write(p, data);
  };
  auto err = Ensure(digest());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(),
            "install wintun.dll beside exe: rename: Access is denied. / open wintun.dll: The process cannot access the "
            "file.");
  // The returned error keeps the direct write's error as its cause.
  EXPECT_EQ(err.error().Cause().text(), "open wintun.dll: The process cannot access the file.");
  // The .tmp is removed even when the direct write fails too.
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "wintun.dll.tmp"));
}

TEST_F(WintunDLLTest, TmpWriteAndExecutableErrors) {
  files_.write = [](const fs::path&, std::span<const uint8_t>) -> Status { return FailMsg("disk full"); };
  // Install stops at the .tmp write and wraps its error with write wintun.dll.
  EXPECT_EQ(Ensure(digest()).error().text(), "write wintun.dll: disk full");

  auto no_exe = ExecutableDir([] { return Result<fs::path>(FailMsg("GetModuleFileName: x")); });
  EXPECT_EQ(no_exe.error().text(), "resolve executable: GetModuleFileName: x");
  auto gone = ExecutableDir([this] { return Result<fs::path>(dir_ / "missing.exe"); });
  // Only the prefix is checked, since the rest is the system's text; rfind from position 0 tests
  // for a prefix.
  EXPECT_EQ(gone.error().text().rfind("resolve executable path: ", 0), 0u) << gone.error().text();
}

// Only a folder inside Program Files is trusted as it is; anything else,
// however close its name, gets the state folder.
TEST(WintunDLLDirTest, ExecutableFolderOnlyInsideProgramFiles) {
  const fs::path kState = "C:\\ProgramData\\Tavro";
  struct Case {
    const char* exe_dir;
    const char* program_files;
    bool beside_exe;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Tavro", "C:\\Program Files", true},
      {"c:\\PROGRAM FILES\\tavro\\bin", "C:\\Program Files", true},
      {"C:/Program Files/Tavro", "C:\\Program Files\\", true},
      {"\\\\?\\C:\\Program Files\\Tavro", "C:\\Program Files", true},
      {"C:\\Program Files", "C:\\Program Files", true},
      {"D:\\Apps\\Tavro", "D:\\Apps", true},  // Program Files moved by the system
      {"C:\\Program Files (x86)\\Tavro", "C:\\Program Files", false},
      {"C:\\Program FilesTavro", "C:\\Program Files", false},
      {"C:\\Users\\me\\Downloads", "C:\\Program Files", false},
      {"C:\\Program Files\\..\\Users\\me", "C:\\Program Files", false},
      {"\\\\server\\share\\Program Files\\Tavro", "C:\\Program Files", false},
      {"D:\\Program Files\\Tavro", "C:\\Program Files", false},
      {"C:\\", "C:\\Program Files", false},
      {"C:\\Program Files\\Tavro", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exe_dir) + " in " + c.program_files);
    // WintunDLLDir returns exe_dir unchanged when it is inside, so the expected path is exe_dir as
    // given.
    EXPECT_EQ(WintunDLLDir(c.exe_dir, c.program_files, kState), c.beside_exe ? fs::path(c.exe_dir) : kState);
    EXPECT_EQ(InstalledProgram(c.exe_dir, c.program_files), c.beside_exe);
  }
}

}  // namespace
}  // namespace tavro::clienttun
