#include "base/format.h"

#include <vector>

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(Quote, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Version", "\"Version\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"привет", "\"привет\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xef\xbb\xbfx", "\"\\ufeffx\""},
      {"—…", "\"—…\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(SafeText, ReplacesControlsEscapesAndBrokenBytes) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in, want;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden", "HTTP/1.1 403 Forbidden"},
      {"", ""},
      // Cyrillic and other letters whose bytes lie in 0x80..0x9F survive.
      {"Доступ запрещён — ёж", "Доступ запрещён — ёж"},
      {"\xD0\x80\xD1\x9F \xE2\x80\x94", "\xD0\x80\xD1\x9F \xE2\x80\x94"},
      // C0, DEL and C1 as code points.
      {std::string("a\0b\tc\r\nd\x7f", 9), "a" + r + "b" + r + "c" + r + r + "d" + r},
      {"x\xC2\x85y\xC2\x9Bz\xC2\xA0", "x" + r + "y" + r + "z\xC2\xA0"},
      // Escape sequences go whole: CSI, OSC to BEL or ST, two-byte forms.
      {"200 \x1b[2K\rconnected\x1b[0m", "200 " + r + r + "connected" + r},
      {"\x1b[38;5;196mred", r + "red"},
      {"\x1b]0;title\x07" "after", r + "after"},
      {"\x1b]8;;http://x\x1b\\link", r + "link"},
      {"\x1b" "c\x1b(Bok", r + r + "ok"},
      {"cut \x1b[12", "cut " + r},
      {"cut \x1b", "cut " + r},
      // Bytes that are not UTF-8, each on its own.
      {"a\xff\xfe b \xC3", "a" + r + r + " b " + r},
      {"\xED\xA0\x80", r + r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeText(c.in), c.want) << Quote(c.in);
}

TEST(ListText, BracketsAndBlanks) {
  EXPECT_EQ(ListText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(ListText(std::vector<std::string>{"1.1.1.1", "8.8.8.8"}), "[1.1.1.1 8.8.8.8]");
}

}  // namespace
}  // namespace tavro
