#include "flight/zone_offsets.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <arrow/array.h>
#include <arrow/compute/cast.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace morvane::flight {

// A zone's offsets as a table of its changes up to a horizon, looked up by a binary search: asking
// Abseil at each instant costs a search of its own plus the local date and time, which no text here
// needs. Past the horizon (rare in data) Abseil is asked at each instant.
struct ZoneOffsets::Rules {
  // offsets[i] holds from starts[i] up to starts[i + 1]; starts[0] is the least int64.
  std::vector<int64_t> starts;
  std::vector<int32_t> offsets;
  int64_t horizon = INT64_MAX;
  absl::TimeZone zone;
};

namespace {

constexpr int64_t kFirstSecond = -62'167'219'200;  // 0000-01-01 00:00:00 UTC
constexpr int64_t kLastSecond = 253'402'300'799;   // 9999-12-31 23:59:59 UTC
constexpr int64_t kHorizon = 7'258'118'400;        // 2200-01-01 00:00:00 UTC
// 400 Gregorian years, after which every rule that follows a zone file's transitions repeats.
constexpr int64_t kCycleSeconds = 146'097 * int64_t{86'400};

// Seconds east of UTC of `zone` at the epoch by Arrow, or Arrow's failure for a zone it does not know.
arrow::Result<int32_t> arrow_offset_at_epoch(const std::string& zone) {
  auto buffer = arrow::Buffer::FromVector(std::vector<int64_t>{0});
  auto instant = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::timestamp(arrow::TimeUnit::SECOND, zone), 1, {nullptr, buffer}, 0));
  auto unsafe = arrow::compute::CastOptions::Unsafe();
  ARROW_ASSIGN_OR_RAISE(auto day, arrow::compute::Cast(*instant, arrow::date32(), unsafe));
  ARROW_ASSIGN_OR_RAISE(auto time, arrow::compute::Cast(*instant, arrow::time32(arrow::TimeUnit::SECOND), unsafe));
  return static_cast<const arrow::Date32Array&>(*day).Value(0) * 86400 +
         static_cast<const arrow::Time32Array&>(*time).Value(0);
}

int32_t offset_by_abseil(const absl::TimeZone& zone, int64_t second) {
  return zone.At(absl::FromUnixSeconds(second)).offset;
}

arrow::Result<std::shared_ptr<const ZoneOffsets::Rules>> load_rules(const std::string& zone) {
  ARROW_ASSIGN_OR_RAISE(int32_t epoch_offset, arrow_offset_at_epoch(zone));
  auto rules = std::make_shared<ZoneOffsets::Rules>();
  rules->starts.push_back(INT64_MIN);
  if (zone[0] == '+' || zone[0] == '-') {  // a fixed offset, as Arrow reads it
    rules->offsets.push_back(epoch_offset);
  } else if (!absl::LoadTimeZone(zone, &rules->zone)) {
    return arrow::Status::Invalid("the file of the time zone ", zone, " cannot be read");
  } else {
    // The changes from the year 0 (before it, no zone changes its offset) up to the horizon. A
    // transition names the local time before it, in the offset that held until then.
    int64_t second = kFirstSecond;
    int32_t offset = offset_by_abseil(rules->zone, second);
    rules->offsets.push_back(offset);
    absl::TimeZone::CivilTransition change;
    while (rules->zone.NextTransition(absl::FromUnixSeconds(second), &change)) {
      second = absl::ToUnixSeconds(absl::FromCivil(change.from, absl::UTCTimeZone())) - offset;
      if (second >= kHorizon) break;
      offset = offset_by_abseil(rules->zone, second);
      rules->starts.push_back(second);
      rules->offsets.push_back(offset);
    }
    rules->horizon = kHorizon;
  }
  for (int32_t each : rules->offsets) {
    if (each <= -86400 || each >= 86400) {
      return arrow::Status::Invalid("the time zone ", zone, " has an offset of a day or more");
    }
  }
  return rules;
}

}  // namespace

arrow::Result<ZoneOffsets> ZoneOffsets::make(const std::string& zone) {
  // Bounded by the zones of the database: a name that fails is not kept.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Rules>, std::less<>> loaded;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = loaded.find(zone);
    if (found != loaded.end()) return ZoneOffsets(found->second);
  }
  ARROW_ASSIGN_OR_RAISE(auto rules, load_rules(zone));
  std::lock_guard<std::mutex> lock(mutex);
  return ZoneOffsets(loaded.emplace(zone, std::move(rules)).first->second);
}

int32_t ZoneOffsets::at(int64_t second) const {
  const Rules& rules = *rules_;
  if (second < rules.horizon) {
    auto after = std::upper_bound(rules.starts.begin(), rules.starts.end(), second);
    return rules.offsets[static_cast<size_t>(after - rules.starts.begin() - 1)];
  }
  // Far past the last transition of every zone file, the same offset as a whole number of cycles
  // earlier; Abseil's own arithmetic overflows near the ends of int64.
  if (second > kLastSecond) second -= (second - kLastSecond + kCycleSeconds - 1) / kCycleSeconds * kCycleSeconds;
  return offset_by_abseil(rules.zone, second);
}

}  // namespace morvane::flight
