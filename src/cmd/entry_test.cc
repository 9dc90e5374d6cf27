// Dispatch in-process: which front end receives which arguments.
#include "cmd/entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/app_version.h"
#include "app/pending_uri.h"
#include "base/log.h"
#include "cmd/down_stop.h"

namespace tavro::cmd {
namespace {

using Args = std::vector<std::string>;

// Recorded holds what the fake front ends were handed; an optional left empty means that front end
// was never called.
struct Recorded {
  std::optional<Args> desktop;
  std::optional<Args> up;
  std::string version_seen;
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each logged line arrives whole, time stamp and prefix included, which is why the tests
    // compare only the end of log_.
    DefaultLogger().SetSink([this](std::string_view line) { log_ += line; });
    front_ends_.desktop = [this](std::span<const std::string> args) -> Status {
      rec_.desktop = Args(args.begin(), args.end());
      // Read inside the desktop front end, so the test can see that RunEntry set the version
      // before handing over.
      rec_.version_seen = app::AppVersion();
      if (desktop_error_) return FailMsg(*desktop_error_);
      return {};
    };
    front_ends_.up = [this](std::span<const std::string> args) {
      rec_.up = Args(args.begin(), args.end());
      return 0;
    };
  }
  void TearDown() override {
    // The logger is process-wide; a sink left pointing at this fixture would write into a
    // destroyed log_ once the test ends.
    DefaultLogger().SetSink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  }
  int Run(const Args& args) { return RunEntry(args, front_ends_); }

  FrontEnds front_ends_;
  Recorded rec_;
  std::optional<std::string> desktop_error_;
  std::string log_;
};

TEST_F(EntryTest, RoutesToTheDesktopApplication) {
  struct Case {
    Args args;
    Args desktop_args;
  };
  // With no link, "gui" goes through the table and loses its word: {"gui", "--x"} reaches the
  // desktop as {"--x"}. With a link and more than one argument, the first of which is not
  // "import", RunEntry hands over every argument, "gui" or "up" included.
  const Case cases[] = {
      {{}, {}},
      {{"gui"}, {}},
      {{"gui", "--x"}, {"--x"}},
      {{"gui", "--x", "tavro://a"}, {"gui", "--x", "tavro://a"}},
      {{"tavro://import?server=s"}, {"tavro://import?server=s"}},
      {{"  TAVRO://X?server=s \n"}, {"  TAVRO://X?server=s \n"}},
      {{"tavro:"}, {"tavro:"}},
      {{"up", "--config", "a.toml", "tavro://x"}, {"up", "--config", "a.toml", "tavro://x"}},
      {{"version", "Tavro:x"}, {"version", "Tavro:x"}},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a call left over from an earlier case cannot satisfy the checks.
    rec_ = {};
    EXPECT_EQ(Run(c.args), 0);
    ASSERT_TRUE(rec_.desktop.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*rec_.desktop, c.desktop_args);
    EXPECT_FALSE(rec_.up.has_value());
    EXPECT_EQ(rec_.version_seen, "0.2.5");
  }
  // Routing alone logs nothing; a line appears only through Fatal.
  EXPECT_EQ(log_, "");
}

TEST_F(EntryTest, DesktopFailureIsFatal) {
  desktop_error_ = "webview2 runtime missing";
  // No arguments go straight to the desktop front end, whose error passes through Fatal: one
  // logged line and status 1.
  EXPECT_EQ(Run({}), 1);
  EXPECT_TRUE(log_.ends_with(" tavro-client: webview2 runtime missing\n")) << log_;
}

TEST_F(EntryTest, RoutesCommandsAndImportOfALink) {
  EXPECT_EQ(Run({"up", "--config", "a.toml"}), 0);
  ASSERT_TRUE(rec_.up.has_value());
  EXPECT_EQ(*rec_.up, (Args{"--config", "a.toml"}));

  // "import" with a link checks the link instead of opening the window.
  rec_ = {};
  // The link is found but "import" comes first with a second argument, so the table runs
  // CmdImport, and validation fails because the link carries no address.
  EXPECT_EQ(Run({"import", "tavro://x?server=s&skey=k&ckey=c"}), 1);
  EXPECT_TRUE(log_.ends_with(" tavro-client: address is required\n")) << log_;
  EXPECT_FALSE(rec_.desktop.has_value());
  EXPECT_FALSE(rec_.up.has_value());
}

// `down` tells a running `up` from the desktop application by the
// arguments it was started with, as the entry chose between them.
TEST(HolderIsUpTest, FollowsTheEntrysChoice) {
  // The word must be exactly "up": "Up" differs in case and is not taken as `up`.
  const std::pair<Args, bool> cases[] = {
      {{"up", "--config", "a.toml"}, true},
      {{"up"}, true},
      {{"up", "--config", "a.toml", "tavro://x"}, false},  // a link opens the application
      {{}, false},
      {{"gui"}, false},
      {{"tavro://x"}, false},
      {{"Up", "--config", "a.toml"}, false},
  };
  for (const auto& [args, up] : cases) EXPECT_EQ(HolderIsUp(args), up) << ::testing::PrintToString(args);
}

TEST(PendingURIFromArgsTest, FindsTheFirstLinkTrimmed) {
  struct Case {
    Args args;
    std::string want;
  };
  // The first link wins and is returned trimmed, in any case; a word without the colon, a word
  // with other bytes before the scheme, or one holding the scheme inside another link is no link.
  const Case cases[] = {
      {{"up", "  \tTAVRO://Import?Server=X \r\n"}, "TAVRO://Import?Server=X"},
      {{"tavro:a", "tavro://b"}, "tavro:a"},
      {{"tAvRo:"}, "tAvRo:"},
      {{"tavro", "xtavro://a", "\xEF\xBB\xBFtavro://a", "http://tavro:"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(app::PendingURIFromArgs(c.args), c.want);
}

}  // namespace
}  // namespace tavro::cmd
