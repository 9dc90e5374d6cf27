// The Windows runner for real: a child process that echoes the arguments
// its C runtime parsed from the command line the runner built, and the
// conversion of tool output in the console's code page.
#include "clientnet/runner_win.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clientnet/runner.h"

namespace tavro::clientnet {
namespace {

std::string Echoed(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "<" + a + ">\n";
  return out;
}

TEST(WindowsRunnerTest, ArgumentsReachTheChildExactly) {
  auto runner = NewProcessRunner();
  const std::vector<std::vector<std::string>> cases = {
      {"plain", "two words", ""},
      {R"(a"b)", R"("quoted")", R"(\)", R"(trailing\)", R"(two\\)", R"(C:\Program Files\x\)"},
      {R"(back\"slash)", R"(\\"\\)", "tab\there", "semi;colon", "amp&pipe|<>^"},
      {"name=Тавро", "путь\\файл.toml", "😀"},
  };
  for (const auto& args : cases) {
    RunOutput out = runner->RunWithOutput(TAVRO_ARGV_ECHO, args);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.output, Echoed(args));
  }
}

TEST(WindowsRunnerTest, ExitStatusAndOutputOfAFailingTool) {
  auto runner = NewProcessRunner();
  // "OK" in ASCII, then exit status 1.
  RunOutput out = runner->RunWithOutput(TAVRO_ARGV_ECHO, std::vector<std::string>{"--raw", "4f4b0d0a", "1"});
  EXPECT_EQ(out.output, "OK\r\n");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.text(), "exit status 1");
  // UTF-8 output passes through the runner unchanged.
  out = runner->RunWithOutput(TAVRO_ARGV_ECHO, std::vector<std::string>{"--raw", "d183d0b6d0b5"});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.output, "уже");
}

TEST(ToolOutputTest, OnlyNonUTF8OutputIsConverted) {
  // "Объект уже существует." in cp866, as route.exe writes it on Russian
  // Windows.
  const std::string cp866 =
      "\x8E\xA1\xEA\xA5\xAA\xE2 \xE3\xA6\xA5 \xE1\xE3\xE9\xA5\xE1\xE2\xA2\xE3\xA5\xE2.\r\n";
  EXPECT_EQ(ToolOutputToUTF8(cp866, 866), "Объект уже существует.\r\n");
  // Valid UTF-8, ASCII and empty output are left exactly as they are, in
  // any code page.
  for (const std::string same : {"Объект уже существует.\r\n", "The object already exists.\r\n", ""}) {
    EXPECT_EQ(ToolOutputToUTF8(same, 866), same);
  }
  EXPECT_TRUE(IsValidUTF8("уже 😀"));
  EXPECT_FALSE(IsValidUTF8("\x8E\xA1\xEA\xA5\xAA\xE2"));  // cp866 "Объект" is no UTF-8
  EXPECT_FALSE(IsValidUTF8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(IsValidUTF8("\xD1"));              // cut short
}

}  // namespace
}  // namespace tavro::clientnet
