/*
 * Tests Encode and Decode: round trips at every length from 0 to 39 in all four encodings, fixed
 * encodings that tell the two alphabets apart, and the exact byte offset that each kind of bad
 * input reports.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tavro::base64 {
namespace {

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, RoundTripsEveryLengthInEveryEncoding) {
  std::string data;
  for (int len = 0; len < 40; ++len) {
    for (Encoding enc : {kStd, kRawURL, kRawStd, kURL}) {
      auto decoded = Decode(enc, Encode(enc, data));
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_EQ(AsString(*decoded), data);
    }
    // Each new byte is derived from len, and the char conversion wraps, so the data soon includes
    // bytes above 0x7F.
    data += static_cast<char>(len * 37 + 250);
  }
}

TEST(Base64, KnownEncodings) {
  // These bytes use the last two characters of each alphabet, "+/" against "-_", and need padding
  // in kStd.
  EXPECT_EQ(Encode(kStd, "\xfb\xff"), "+/8=");
  EXPECT_EQ(Encode(kRawURL, "\xfb\xff"), "-_8");
  EXPECT_EQ(Encode(kStd, "foobar"), "Zm9vYmFy");
  EXPECT_EQ(Encode(kStd, "fo"), "Zm8=");
}

// Offsets are zero-based and count line breaks. For example, kStd "AAAAAA" decodes one quantum,
// then fails at byte 4, where a two-character quantum without padding begins.
TEST(Base64, DecodeErrorsCarryTheOffset) {
  struct Case {
    Encoding enc;
    std::string text;
    std::string want;  // empty: success
  } cases[] = {
      {kStd, "Zm8=", ""},
      {kStd, "Zm\n8\r=", ""},
      {kStd, "Zm9=", ""},  // leftover low bits ignored
      {kStd, "AAA", "illegal base64 data at input byte 0"},
      {kStd, "AAAAAA", "illegal base64 data at input byte 4"},
      {kStd, "A===", "illegal base64 data at input byte 1"},
      {kStd, "AA=A", "illegal base64 data at input byte 2"},
      {kStd, "AA=", "illegal base64 data at input byte 3"},
      {kStd, "AA==A", "illegal base64 data at input byte 4"},
      {kStd, "AA-A", "illegal base64 data at input byte 2"},
      {kStd, "AA A", "illegal base64 data at input byte 2"},
      {kRawURL, "AA=", "illegal base64 data at input byte 2"},
      {kRawURL, "A", "illegal base64 data at input byte 0"},
      {kRawURL, "AAAAA", "illegal base64 data at input byte 4"},
      {kRawURL, "AA+A", "illegal base64 data at input byte 2"},
      {kRawURL, "", ""},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.enc, c.text);
    // An empty want marks a row that must decode.
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavro::base64
