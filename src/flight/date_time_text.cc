#include "flight/date_time_text.h"

#include <charconv>

#include "common/datetime_text.h"

namespace morvane::flight {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// `value` in decimal, with leading zeros up to `width` digits.
void append_padded(uint64_t value, int width, std::string& out) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto n = end - digits; n < width; ++n) out.push_back('0');
  out.append(digits, end);
}

// "HH:MM:SS" and the fraction, for a second within the day (or past it, hours growing as needed).
void append_clock(uint64_t seconds, uint64_t fraction, int digits, std::string& out) {
  append_padded(seconds / 3600, 2, out);
  out.push_back(':');
  append_padded(seconds / 60 % 60, 2, out);
  out.push_back(':');
  append_padded(seconds % 60, 2, out);
  if (digits > 0) {
    out.push_back('.');
    append_padded(fraction, digits, out);
  }
}

}  // namespace

void append_date(int64_t days, std::string& out) {
  // Every day here lies within ±2^47 (a second count over a day, or an int32), far inside the
  // range civil_from_days is exact for; years reach about ±2.9e11.
  common::CivilDate date = common::civil_from_days(days);
  if (date.year > 9999) out.push_back('+');
  if (date.year < 0) out.push_back('-');
  append_padded(static_cast<uint64_t>(date.year < 0 ? -date.year : date.year), 4, out);
  out.push_back('-');
  append_padded(date.month, 2, out);
  out.push_back('-');
  append_padded(date.day, 2, out);
}

void append_time_of_day(int64_t value, TimeScale scale, std::string& out) {
  // The magnitude as unsigned, so that the least int64 has one too.
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    out.push_back('-');
    magnitude = 0 - magnitude;
  }
  uint64_t per_second = static_cast<uint64_t>(scale.per_second);
  append_clock(magnitude / per_second, magnitude % per_second, scale.digits, out);
}

void append_timestamp(int64_t value, TimeScale scale, ZoneForm zone, int32_t offset, std::string& out) {
  // Days and the second within the day apart, so that no step leaves int64 whatever the value.
  auto [seconds, fraction] = floor_divide(value, scale.per_second);
  auto [days, second_of_day] = floor_divide(seconds, kSecondsPerDay);
  int32_t written = offset / 60 * 60;  // the local time follows the offset as written, not its seconds
  if (zone == ZoneForm::Offset) {
    auto [carry, local] = floor_divide(second_of_day + written, kSecondsPerDay);
    days += carry;
    second_of_day = local;
  }
  append_date(days, out);
  out.push_back(' ');
  append_clock(static_cast<uint64_t>(second_of_day), static_cast<uint64_t>(fraction), scale.digits, out);
  if (zone == ZoneForm::Utc) {
    out.push_back('Z');
  } else if (zone == ZoneForm::Offset) {
    out.push_back(written < 0 ? '-' : '+');
    int32_t magnitude = written < 0 ? -written : written;
    append_padded(static_cast<uint64_t>(magnitude / 3600), 2, out);
    append_padded(static_cast<uint64_t>(magnitude / 60 % 60), 2, out);
  }
}

}  // namespace morvane::flight
