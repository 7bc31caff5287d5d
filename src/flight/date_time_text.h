// The texts of dates, times of day and timestamps in the CSV and JSON files, for every value the
// types hold: "2024-05-01", "12:00:00.500", "2024-05-01 12:00:00.500", with "Z" or "+0200".
#pragma once

#include <cstdint>
#include <string>

namespace morvane::flight {

// A time unit: values per second and the digits of its fraction (0, 3, 6 or 9).
struct TimeScale {
  int64_t per_second = 1;
  int digits = 0;
};

// Floor division and its remainder in [0, divisor), for any value and a positive divisor.
struct FloorDivision {
  int64_t quotient;
  int64_t remainder;
};
inline FloorDivision floor_divide(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor, remainder = value % divisor;
  if (remainder < 0) {
    --quotient;
    remainder += divisor;
  }
  return {quotient, remainder};
}

// A day since 1970-01-01 as "YYYY-MM-DD" (proleptic Gregorian). Years 0 to 9999 have four digits;
// others the ISO 8601 expanded form: a sign and at least four digits ("+10000-01-01", "-0001-12-31").
void append_date(int64_t days, std::string& out);

// Time since midnight as "HH:MM:SS" and the unit's fraction. A value outside the day (a negative
// one, or 24:00:00 and past) is written as the time it stands for: "-" before a negative one and
// as many hour digits as needed ("24:00:00", "-00:00:01").
void append_time_of_day(int64_t value, TimeScale scale, std::string& out);

// How a timestamp names its zone: not at all (a wall-clock time), "Z" (the zone "UTC"), or the
// offset of its zone at that instant as "+HHMM" / "-HHMM" after the local time.
enum class ZoneForm { None, Utc, Offset };

// An instant (`value` units since the epoch) as "YYYY-MM-DD HH:MM:SS" with the unit's fraction and
// the zone's form; the date as append_date writes it. `offset`: seconds east of UTC, below a day in
// magnitude, used with ZoneForm::Offset: written in whole minutes (seconds dropped toward zero, so
// -04:56:02 is "-0456" and -00:00:52 "+0000"), and the local time is the instant plus the offset
// written, so that the text names the exact instant.
void append_timestamp(int64_t value, TimeScale scale, ZoneForm zone, int32_t offset, std::string& out);

}  // namespace morvane::flight
