// The window's log: what it keeps, what it cleans away, its file and the
// file's rotation, and the diagnostics text built from it.
#include "app/log_book.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/diagnostics.h"
#include "base/test_os.h"

namespace tavro::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A 43-character key-like run; with an "=" after it, the run is 44 characters long.
constexpr std::string_view kPriv = "cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy0uLi4uLi4";
constexpr std::string_view kLink =
    "tavro://connect?server=vpn.example:443&skey=c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtLi4uLi4%3D"
    "&ckey=cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy0uLi4uLi4%3D&addr=10.7.0.2/32";

TEST(RedactLogLineTest, KeysAndLinksGoPathsAndWordsStay) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"connected to vpn.example:443 as 10.7.0.2/32 via Tavro",
       "connected to vpn.example:443 as 10.7.0.2/32 via Tavro"},
      {"import " + std::string(kLink) + " failed", "import tavro://connect?… failed"},
      {"key \"" + std::string(kPriv) + "=\" bad", "key \"[key]\" bad"},
      {"TAVRO://Connect?ckey=x", "TAVRO://Connect?…"},
      {"desktop module: load /usr/lib/tavro-client/tavro-client-desktop-module-x86_64.so",
       "desktop module: load /usr/lib/tavro-client/tavro-client-desktop-module-x86_64.so"},
      {std::string(60, '-'), std::string(60, '-')},
  };
  // Prints the input on failure, so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(RedactLogLine(c.in), c.want) << c.in;
}

class LogBookTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder, which TearDown removes.
  void SetUp() override {
    root_ = testos::MakeTempDir("ui-log");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(LogBookTest, KeepsTheLastLinesAndRotatesItsFile) {
  // The "Tavro" folder does not exist yet, so the book must create it before opening the file.
  const fs::path file = root_ / "Tavro" / "tavro-client.log";
  {
    LogBook book(file, /*file_limit=*/4000);
    for (int i = 0; i < 600; ++i) book.Add("2026/01/02 03:04:05 tavro-client: line " + std::to_string(i) + "\n");
    book.Add("2026/01/02 03:04:06 tavro-client: ckey " + std::string(kLink) + "\n");
    auto lines = book.Lines(kLogBookLines);
    ASSERT_EQ(lines.size(), kLogBookLines);
    EXPECT_EQ(lines.front(), "2026/01/02 03:04:05 tavro-client: line 101");
    EXPECT_EQ(lines.back(), "2026/01/02 03:04:06 tavro-client: ckey tavro://connect?…");
    EXPECT_EQ(book.Lines(2).front(), "2026/01/02 03:04:05 tavro-client: line 599");
  }
  // The file and the one set aside hold at most the limit each, the newest
  // lines last, and never the key.
  const std::string now = Slurp(file), before = Slurp(fs::path(file) += ".1");
  EXPECT_LE(now.size(), 4000u);
  // Each numbered line takes about 43 bytes with its newline, and rotation happens only when the
  // next line would pass 4000, so the file set aside ends within one line of the limit.
  EXPECT_GT(before.size(), 3900u);
  EXPECT_THAT(now, HasSubstr("ckey tavro://connect?…\n"));
  // The key must appear in neither the current file nor the one set aside.
  EXPECT_THAT(now + before, Not(HasSubstr(std::string(kPriv))));
  // A new run goes on in the same file.
  LogBook next(file, 4000);
  next.Add("again");
  // The previous run's last line ended with "…", so this shows that the new book appended to the
  // same file rather than starting it afresh.
  EXPECT_THAT(Slurp(file), HasSubstr("…\nagain\n"));
  // Memory starts empty for each book, even though the file goes on.
  EXPECT_EQ(next.Lines(10), (std::vector<std::string>{"again"}));
}

TEST(DiagnosticsTest, CarriesVersionsSystemStateHostAndTheLast200LinesOnly) {
  DiagnosticsInput in;
  in.version = "0.2.5";
  in.status = "error";
  in.error = "handshake: orlo: handshake failed";
  in.server = "vpn.example:443";
  in.host_state = "{\"routes\":[\"0.0.0.0/1 dev Tavro\"]}";
  for (int i = 0; i < 300; ++i) in.log_lines.push_back("line " + std::to_string(i));
  const std::string text = DiagnosticsText(in);
  EXPECT_THAT(text, testing::StartsWith("tavro-client 0.2.5 (OpenSSL "));
  EXPECT_THAT(text, HasSubstr("\nsystem: " + SystemText() + "\n"));
  EXPECT_THAT(text, HasSubstr("\nstatus: error (handshake: orlo: handshake failed)\nserver: vpn.example:443\n"));
  EXPECT_THAT(text, HasSubstr("0.0.0.0/1 dev Tavro"));
  EXPECT_THAT(text, HasSubstr("log (last 200 lines):\nline 100\n"));
  EXPECT_THAT(text, Not(HasSubstr("line 99\n")));
  EXPECT_THAT(text, testing::EndsWith("line 299\n"));
}

}  // namespace
}  // namespace tavro::app
