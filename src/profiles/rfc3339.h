// Points in time as the profile file writes them: RFC 3339 in UTC with the
// fraction of a second to nanoseconds, trailing zeros dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::profiles {

// kYearOneSeconds is 0001-01-01T00:00:00Z in seconds since the Unix epoch.
inline constexpr int64_t kYearOneSeconds = -62135596800;

// Timestamp is a point in time in UTC to the nanosecond, with a range wide
// enough for any four-digit year. Its zero value, which a missing timestamp
// reads as, is 0001-01-01T00:00:00Z.
struct Timestamp {
  int64_t seconds = kYearOneSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                  // 0 to 999999999

  // Now returns the current time from the system clock.
  static Timestamp Now();

  bool operator==(const Timestamp&) const = default;
};

// FormatRFC3339Nano returns e.g. "2026-12-16T07:33:54.1234Z" ("...:54Z" when
// the fraction is zero). Fails when the year is outside 0 to 9999.
Result<std::string> FormatRFC3339Nano(Timestamp t);

// ParseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" and
// converts it to UTC; digits past the ninth of the fraction are dropped.
// Fails with "parse time <text>: <what>" on any other form or a value out of
// range.
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace tavro::profiles
