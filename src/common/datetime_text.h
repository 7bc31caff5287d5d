// UTC instants from the service's texts and numbers: RFC 3339 date-times and epoch milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/values.h"
#include "util/expected.h"

namespace morvane::common {

// Reads "2024-05-01T12:00:00.5+02:00" and its relaxed forms: "t" or white space between date
// and time, white space before the zone, the zone "Z"/"z", "UTC" in any case or +hh:mm / +hhmm,
// white space at the end. The offset is applied; second 60 is kept as a leap second (nanoseconds
// of 10^9 or more). Failure texts: "input is out of range", "input contains invalid characters",
// "premature end of input", "trailing input".
Expected<DateTime, std::string> parse_rfc3339(std::string_view text);

// Milliseconds since the epoch, split by floor division; absent outside the instants that a
// DateTime may hold (years -262144 to 262143).
std::optional<DateTime> datetime_from_millis(int64_t millis);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

// The proleptic Gregorian date of a day since 1970-01-01; the inverse of days_from_civil.
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
// Inline, so that _arrow.so (which links none of the core) shares it; exact for any day within ±2^62.
inline CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{y + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace morvane::common
