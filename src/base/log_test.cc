/*
 * Tests the logger: the exact line FormatLogLine builds, that Print hands its sink one sanitised
 * line, and that lines from four threads reach the sink whole. Each test collects lines in its own
 * sink instead of standard error.
 */
#include "base/log.h"

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_os.h"

namespace tavro {
namespace {

TEST(Logger, LineFormat) {
  // Local time is forced to UTC so the expected stamp does not depend on the machine's zone.
  testos::UseUTC();
  // 2026-12-16 09:05:07 UTC
  EXPECT_EQ(FormatLogLine(1797411907, "tavro-client: ", "hello"), "2026/12/16 09:05:07 tavro-client: hello\n");
  // A message that already ends in a line end gets no second one.
  EXPECT_EQ(FormatLogLine(1797411907, "tavro-client: ", "done\n"), "2026/12/16 09:05:07 tavro-client: done\n");
}

// A message that carries outside text cannot draw on the terminal: its
// controls and escape sequences arrive replaced, its Cyrillic unchanged.
TEST(Logger, MessagesAreMadeSafe) {
  std::vector<std::string> lines;
  Logger logger("tavro-client: ", [&](std::string_view line) { lines.emplace_back(line); });
  // Only the trailing newline is dropped; the escape sequence, the carriage return and the inner
  // newline each become one U+FFFD.
  logger.Print("upgrade rejected: 200 \x1b[2K\rconnected; Ctrl+C\nотказ\n");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_TRUE(line.ends_with(" tavro-client: upgrade rejected: 200 \xEF\xBF\xBD\xEF\xBF\xBD" "connected; "
                             "Ctrl+C\xEF\xBF\xBD" "отказ\n"))
      << line;
}

TEST(Logger, ConcurrentLinesStayWhole) {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger("tavro-client: ", [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.Printf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tavro-client: thread \d line \d+\n)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

}  // namespace
}  // namespace tavro
