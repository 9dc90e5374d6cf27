// The resolver file's watch over a scratch folder: writes in place, files
// renamed or linked over it, the target behind a link, and what must not
// count (reads, other files, a removal).
#include "clientnet/resolver_watch_linux.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/test_os.h"

namespace tavro::clientnet {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// ReplaceWith puts a new file in the place of `p` the way a network manager
// does: written beside it, then renamed over it.
void ReplaceWith(const fs::path& p, const std::string& text) {
  const fs::path next = p.parent_path() / (p.filename().string() + ".new");
  Write(next, text);
  fs::rename(next, p);
}

TEST(ResolverWatchTest, WritesAndReplacementsCountReadsAndOtherFilesDoNot) {
  const fs::path dir = testos::MakeTempDir("resolver-watch");
  ASSERT_FALSE(dir.empty());
  const fs::path file = dir / "resolv.conf";
  const fs::path managed = dir / "managed";  // a network manager's own folder
  fs::create_directory(managed);
  Write(file, "nameserver 10.0.0.1\n");
  ResolverWatch watch(file.string());
  ASSERT_GE(watch.fd(), 0);

  struct Step {
    const char* what;
    std::function<void()> act;
    bool reported;
  };
  const Step steps[] = {
      {"nothing yet", [] {}, false},
      {"written in place", [&] { Write(file, "nameserver 10.0.0.2\n"); }, true},
      {"read", [&] { std::ifstream in(file); std::string s; std::getline(in, s); }, false},
      {"another file written", [&] { Write(dir / "hosts", "127.0.0.1 localhost\n"); }, false},
      {"replaced by rename", [&] { ReplaceWith(file, "nameserver 10.0.0.3\n"); }, true},
      {"the new file written in place", [&] { Write(file, "nameserver 10.0.0.4\n"); }, true},
      {"removed", [&] { fs::remove(file); }, false},
      {"created again", [&] { Write(file, "nameserver 10.0.0.5\n"); }, true},
      {"a link put in its place",
       [&] {
         Write(managed / "resolv.conf", "nameserver 10.0.0.6\n");
         fs::create_symlink(managed / "resolv.conf", dir / "link.new");
         fs::rename(dir / "link.new", file);
       },
       true},
      {"the link's target written in place", [&] { Write(managed / "resolv.conf", "nameserver 10.0.0.7\n"); }, true},
      {"the link's target replaced in its folder",
       [&] { ReplaceWith(managed / "resolv.conf", "nameserver 10.0.0.8\n"); }, true},
      {"the new target written in place", [&] { Write(managed / "resolv.conf", "nameserver 10.0.0.9\n"); }, true},
      {"another file in the target's folder", [&] { Write(managed / "other", "x\n"); }, false},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(watch.Drain(), s.reported) << s.what;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavro::clientnet
