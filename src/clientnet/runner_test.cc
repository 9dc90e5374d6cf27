/*
 * Tests the Windows quoting helpers on any OS. One test checks a table of expected quoted forms,
 * and another checks a round trip of a whole command line through a splitter written like the C
 * runtime's. A third checks the blank-joined text used to name commands in errors.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clientnet/runner.h"

namespace tavro::clientnet {
namespace {

// SplitWindowsCommandLine splits a command line the way the Microsoft C
// runtime does for argv, so quoting can be checked by a round trip.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // n backslashes before a quote give n/2 backslashes. For example, 3 backslashes and a
        // quote give one backslash and a literal quote, while 2 give one backslash and toggle
        // quoting.
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else {
          // The quote itself is not kept, so a lone "" yields an empty argument.
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes not before a quote stand as they are; a blank outside quotes then ends the
        // argument.
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
}

TEST(QuoteWindowsArgTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"netsh", "netsh"},
      {"name=Ethernet", "name=Ethernet"},
      {"name=Ethernet 2", "\"name=Ethernet 2\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"name=Подключение по локальной сети", "\"name=Подключение по локальной сети\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.want) << c.arg;
}

TEST(QuoteWindowsArgTest, CommandLineSplitsBackIntoTheSameArguments) {
  const std::vector<std::string> args = {"interface", "ip",         "set",           "dns", "name=Wi-Fi 2 \"home\"",
                                         "static",    "none",       "C:\\a b\\\\", "x\\\\\"y\\", "",
                                         "name=Беспроводная сеть"};
  const std::string line = WindowsCommandLine("netsh", args);
  std::vector<std::string> want = {"netsh"};
  want.insert(want.end(), args.begin(), args.end());
  // The program is the first argument the splitter returns.
  EXPECT_EQ(SplitWindowsCommandLine(line), want) << line;
}

TEST(CommandTextTest, JoinsWithSingleBlanks) {
  const std::vector<std::string> args = {"interface", "ip", "set", "address", "name=Tavro", "static", "10.7.3.9",
                                         "255.255.255.0"};
  EXPECT_EQ(CommandText("netsh", args), "netsh interface ip set address name=Tavro static 10.7.3.9 255.255.255.0");
  // With no arguments there is no trailing blank.
  EXPECT_EQ(CommandText("route", {}), "route");
}

}  // namespace
}  // namespace tavro::clientnet
