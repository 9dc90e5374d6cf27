// The log-in entry on Linux in a HOME of the test's own: where it goes,
// that the session's reader gets the program and its two arguments back
// from it, and that turning it off takes exactly it away.
#include "desktop/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/bindings.h"
#include "app/testing/fake_engine.h"

namespace tavro::app {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ui-autostartXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", root_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    fs::remove_all(root_);
  }
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Exec as the session reads it: the key file's string rule, then the
// quoting rule (which GLib's shell parser applies the same way for these
// characters), then "%%" as "%".
std::vector<std::string> ExecArgv(const fs::path& file) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a != nullptr; ++a) {
        std::string arg = *a;
        for (size_t i = arg.find("%%"); i != std::string::npos; i = arg.find("%%", i + 1)) arg.erase(i, 1);
        out.push_back(arg);
      }
      g_strfreev(argv);
    }
    g_free(exec);
    gboolean enabled = g_key_file_get_boolean(kf, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr);
    if (!enabled) out.push_back("(not enabled)");
  }
  g_key_file_free(kf);
  return out;
}

TEST_F(AutostartTest, EntryInHomeConfigCarriesTheProgramAndIsRemovedExactly) {
  const fs::path file = desktop::autostartFile();
  EXPECT_EQ(file, root_ / ".config" / "autostart" / "tavro-client.desktop");
  for (std::string exe :
       {std::string("/usr/bin/tavro-client"), std::string("/opt/My Apps/t\"a`v$r\\o 100%/tavro-client")}) {
    SCOPED_TRACE(exe);
    ASSERT_TRUE(desktop::setAutostartAt(file, true, exe));
    EXPECT_EQ(ExecArgv(file), (std::vector<std::string>{exe, "gui", "--autostart"}));
  }
  // Another program's entry beside it is none of ours.
  std::ofstream(file.parent_path() / "other.desktop") << "[Desktop Entry]\n";
  ASSERT_TRUE(desktop::setAutostartAt(file, false, "/usr/bin/tavro-client"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
  EXPECT_TRUE(fs::exists(file.parent_path() / "other.desktop"));
  EXPECT_TRUE(desktop::setAutostartAt(file, false, "/usr/bin/tavro-client")) << "a missing entry is no error";

  EXPECT_FALSE(desktop::setAutostartAt(file, true, "/bad\xff/path"));
  EXPECT_FALSE(desktop::setAutostartAt(file, true, "/a\nExec=/bin/evil"));
  EXPECT_FALSE(fs::exists(file));

  setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  EXPECT_EQ(desktop::autostartFile(), root_ / "cfg" / "autostart" / "tavro-client.desktop");
}

// The real one: this test program's own path.
TEST_F(AutostartTest, SetAutostartWritesThisProgram) {
  ASSERT_TRUE(desktop::SetAutostart(true));
  std::vector<std::string> argv = ExecArgv(desktop::autostartFile());
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], fs::read_symlink("/proc/self/exe").string());
  ASSERT_TRUE(desktop::SetAutostart(false));
  EXPECT_FALSE(fs::exists(desktop::autostartFile()));

  // The page's setting reaches it.
  profiles::ProfileStoreOptions so;
  so.dir = root_ / "Tavro";
  auto store = profiles::NewProfileStore(so);
  ASSERT_TRUE(store->Load());
  FakeEngine engine;
  BindingsOptions opt;
  opt.settings_file = root_ / "Tavro" / "settings.json";
  Bindings b(engine, *store, opt);
  EXPECT_TRUE(b.SetAutostart("true").Autostart);
  EXPECT_EQ(ExecArgv(desktop::autostartFile()).size(), 3u);
  EXPECT_FALSE(b.SetAutostart("false").Autostart);
  EXPECT_FALSE(fs::exists(desktop::autostartFile()));
}

}  // namespace
}  // namespace tavro::app
