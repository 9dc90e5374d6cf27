#include "desktop/assets.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tavro::desktop {
namespace {

uint32_t Le32(std::span<const unsigned char> b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

TEST(AssetsTest, PageIsTheWholeDocumentWithTheSiteHostFilledIn) {
  std::string_view page = pageHTML();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("</html>"), std::string_view::npos);
  EXPECT_EQ(page.find("@TAVRO_SITE_HOST@"), std::string_view::npos);
  EXPECT_NE(page.find("<title>Tavro by KALVE</title>"), std::string_view::npos);
}

void CheckIcon(std::span<const unsigned char> ico);

// Each directory entry must point at a PNG inside the file, with the six
// sizes in order; the window and the tray both read it this way.
TEST(AssetsTest, IconsHoldSixPngSizes) {
  for (auto ico : {appIcon(), appIconConnected()}) {
    ASSERT_NO_FATAL_FAILURE(CheckIcon(ico));
  }
  // The connected variant is a picture of its own.
  EXPECT_FALSE(std::ranges::equal(appIcon(), appIconConnected()));
}

void CheckIcon(std::span<const unsigned char> ico) {
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  EXPECT_EQ(ico[2], 1);  // type: icon
  ASSERT_EQ(ico[4], 6);
  const int sizes[] = {16, 32, 48, 64, 128, 256};
  for (int i = 0; i < 6; ++i) {
    size_t e = 6 + 16 * i;
    EXPECT_EQ(ico[e] == 0 ? 256 : ico[e], sizes[i]);
    uint32_t len = Le32(ico, e + 8), off = Le32(ico, e + 12);
    ASSERT_LE(uint64_t{off} + len, ico.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ico[off + 1]), 3), "PNG");
  }
}

}  // namespace
}  // namespace tavro::desktop
