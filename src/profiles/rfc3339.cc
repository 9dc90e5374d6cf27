/*
 * Converts between Timestamp, which holds seconds and nanoseconds since the Unix epoch, and RFC
 * 3339 text. Formatting splits the seconds into a day count and a time of day, turns the days into
 * year, month and day with CivilFromDays, and always writes UTC with "Z". Parsing moves a Reader
 * cursor over the text, checks the shape first and the value ranges second, turns the date back
 * into days with DaysFromCivil and subtracts the offset. The two day conversions are inverses, so
 * any text formatted here parses back to the same Timestamp.
 */
#include "profiles/rfc3339.h"

#include <chrono>

#include <fmt/format.h>

#include "base/format.h"

namespace tavro::profiles {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), valid for every year this file handles.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months 11 and 12 of the previous year, so a leap day falls at
  // the very end of the shifted year.
  y -= m <= 2;
  // C++ division truncates toward zero, so negative years are moved down first to floor the era;
  // year -1 lands in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the shifted year counted from March: month 3 gives 0 and month 1 gives (153*10+2)/5 =
  // 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Year 1970, month 1, day 1 traces to era 4, yoe 369, doy 306 and doe 135080, and 4*146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// Inverse of DaysFromCivil: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, so month 1,
// day 1 and year 369 + 1600 + 1 = 1970.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  // Floors the era for days before the shifted origin, in the same way as the year in
  // DaysFromCivil.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the next calendar year in the March-based count, so one is added
  // back.
  return {yoe + era * 400 + (month <= 2), month, day};
}

// m must be 1 to 12 because it indexes kDays. ParseRFC3339 checks the month range before it calls
// this. Year 1900 gives February 28, and year 2000 gives 29.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reader walks the text; each Digits call reads exactly n decimal digits.
struct Reader {
  std::string_view s;
  size_t pos = 0;
  bool Digits(size_t n, int64_t* out) {
    // Fails without moving pos, whether the text is short or holds a non-digit. At most four
    // digits are read, so v cannot overflow.
    if (pos + n > s.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    *out = v;
    return true;
  }
  bool Char(char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  }
};

Error ParseError(std::string_view text, std::string_view what) {
  return Error::Msg(fmt::format("parse time {}: {}", Quote(text), what));
}

// ReadFraction reads ".ddd..." if present into nanoseconds.
bool ReadFraction(Reader& r, int32_t* nanos) {
  *nanos = 0;
  // A missing fraction is valid and leaves nanos at 0.
  if (!r.Char('.')) return true;
  size_t digits = 0;
  // The first fraction digit is worth 10^8 nanoseconds, so ".5" gives 500000000.
  int64_t scale = 100000000;
  while (r.pos < r.s.size() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') {
    // Digits past the ninth are consumed but not added, so a tenth digit is dropped, not rounded.
    if (digits++ < 9) *nanos += static_cast<int32_t>((r.s[r.pos] - '0') * scale);
    scale /= 10;
    ++r.pos;
  }
  // A dot with no digits after it is rejected.
  return digits > 0;
}

// ReadOffset reads "Z" or "+HH:MM" / "-HH:MM" into seconds east of UTC.
bool ReadOffset(Reader& r, int64_t* offset) {
  *offset = 0;
  if (r.Char('Z')) return true;
  const bool minus = r.Char('-');
  if (!minus && !r.Char('+')) return false;
  int64_t hh = 0, mm = 0;
  // The colon is required, so "+0300" fails. "-05:30" gives -19800.
  if (!r.Digits(2, &hh) || !r.Char(':') || !r.Digits(2, &mm) || hh > 23 || mm > 59) return false;
  *offset = (minus ? -1 : 1) * (hh * 3600 + mm * 60);
  return true;
}

}  // namespace

Timestamp Timestamp::Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // A negative count leaves a negative remainder, so it is shifted into 0 to 999999999 with the
  // seconds floored: -1 ns becomes seconds -1 and nanos 999999999.
  if (rem < 0) rem += 1000000000, --secs;
  return Timestamp{secs, static_cast<int32_t>(rem)};
}

Result<std::string> FormatRFC3339Nano(Timestamp t) {
  int64_t days = t.seconds / kSecondsPerDay;
  int64_t secs = t.seconds % kSecondsPerDay;
  // The same floor applies here: seconds -1 becomes day -1 and 86399, which is 23:59:59 before the
  // epoch.
  if (secs < 0) secs += kSecondsPerDay, --days;
  const Civil c = CivilFromDays(days);
  // The limit matches the parser's four-digit year field. Year 0 is allowed both ways.
  if (c.year < 0 || c.year > 9999) return FailMsg("encode time: year outside of range [0,9999]");
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    // nanos is nonzero, so a non-zero digit exists. 120000000 trims to "12" and 1 stays
    // "000000001".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  out += 'Z';
  return out;
}

Result<Timestamp> ParseRFC3339(std::string_view text) {
  Reader r{text};
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, offset = 0;
  int32_t nanos = 0;
  // The && chain stops at the first failed step. The final pos check rejects trailing text such as
  // "Zjunk".
  const bool shape = r.Digits(4, &y) && r.Char('-') && r.Digits(2, &mo) && r.Char('-') && r.Digits(2, &d) &&
                     r.Char('T') && r.Digits(2, &h) && r.Char(':') && r.Digits(2, &mi) && r.Char(':') &&
                     r.Digits(2, &s) && ReadFraction(r, &nanos) && ReadOffset(r, &offset) && r.pos == text.size();
  if (!shape) return Fail(ParseError(text, "not an RFC 3339 date and time"));
  // Digits can pass the shape check with bad values. Month is tested first so DaysInMonth never
  // indexes out of kDays. Second 60 is rejected.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, static_cast<int>(mo)) || h > 23 || mi > 59 || s > 59) {
    return Fail(ParseError(text, "value out of range"));
  }
  const int64_t local = DaysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + s;
  // The date and time are read as if already UTC, and the offset is then removed: "+03:00" is
  // 10800, so 10:33:54 local becomes 07:33:54.
  return Timestamp{local - offset, nanos};
}

}  // namespace tavro::profiles
