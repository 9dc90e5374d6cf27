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

TEST(ListText, BracketsAndBlanks) {
  EXPECT_EQ(ListText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(ListText(std::vector<std::string>{"1.1.1.1", "8.8.8.8"}), "[1.1.1.1 8.8.8.8]");
}

}  // namespace
}  // namespace tavro
