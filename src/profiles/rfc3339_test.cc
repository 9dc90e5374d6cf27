/*
 * Checks FormatRFC3339Nano and ParseRFC3339 against fixed cases. Each formatted case must parse
 * back to the same Timestamp, offsets must convert to UTC, and each malformed or out-of-range text
 * must fail.
 */
#include "profiles/rfc3339.h"

#include <gtest/gtest.h>

namespace tavro::profiles {
namespace {

TEST(RFC3339Test, FormatDropsTrailingZerosOfTheFraction) {
  struct Case {
    Timestamp t;
    const char* want;
  } cases[] = {
      {Timestamp{}, "0001-01-01T00:00:00Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1797406434, 123456789}, "2026-12-16T07:33:54.123456789Z"},
      {{1797406434, 120000000}, "2026-12-16T07:33:54.12Z"},
      {{1797406434, 1}, "2026-12-16T07:33:54.000000001Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-1, 500000000}, "1969-12-31T23:59:59.5Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
  };
  // Each case checks the exact text and then the round trip, which covers both day conversions and
  // the trimming of the fraction.
  for (const auto& c : cases) {
    auto text = FormatRFC3339Nano(c.t);
    ASSERT_TRUE(text) << c.want;
    EXPECT_EQ(*text, c.want);
    auto back = ParseRFC3339(*text);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
  // One second past the last case falls in year 10000, so formatting must fail.
  EXPECT_FALSE(FormatRFC3339Nano({253402300800, 0}));
}

TEST(RFC3339Test, ParseConvertsOffsetsAndRejectsOtherForms) {
  // A failed parse gives the default Timestamp, which matches no expected value, so the check
  // fails too.
  EXPECT_EQ(ParseRFC3339("2026-12-16T10:33:54.5+03:00").value_or(Timestamp{}), (Timestamp{1797406434, 500000000}));
  EXPECT_EQ(ParseRFC3339("2026-12-16T02:03:54-05:30").value_or(Timestamp{}), (Timestamp{1797406434, 0}));
  // Ten fraction digits: the tenth is dropped, not rounded up.
  EXPECT_EQ(ParseRFC3339("2026-12-16T07:33:54.1234567891Z").value_or(Timestamp{}),
            (Timestamp{1797406434, 123456789}));
  // Each text breaks one rule: a missing part, a space for T, no offset, month 13, a day past
  // February in a non-leap year, hour 24, second 60, a dot with no digits, an offset without a
  // colon, trailing text, or a two-digit year.
  for (const char* bad : {"", "2026-12-16", "2026-12-16 07:33:54Z", "2026-12-16T07:33:54", "2026-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T07:33:60Z",
                          "2026-12-16T07:33:54.Z", "2026-12-16T07:33:54+0300", "2026-12-16T07:33:54Zjunk",
                          "26-12-16T07:33:54Z"}) {
    auto t = ParseRFC3339(bad);
    EXPECT_FALSE(t) << bad;
  }
  EXPECT_EQ(ParseRFC3339("x").error().text(), "parse time \"x\": not an RFC 3339 date and time");
}

}  // namespace
}  // namespace tavro::profiles
