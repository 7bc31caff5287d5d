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

// A zone's offsets as the table of its changes that Abseil holds, looked up by a binary search:
// Abseil's own lookup of an instant also works out its local date and time, which no text here
// needs, and costs several times as much. Abseil holds a zone file's changes and, where the file
// ends with a rule of summer time, that rule's changes for 400 years more; past them the same
// offsets repeat every 400 years, as Abseil itself reckons them.
struct ZoneOffsets::Rules {
  // offsets[i] holds from starts[i] up to starts[i + 1]; starts[0] is the least int64.
  std::vector<int64_t> starts;
  std::vector<int32_t> offsets;
  // From here on, the offset of the instant a whole number of cycles earlier: the last change of a
  // zone whose rule goes on. For any other zone, far past its last change (it keeps its last offset).
  int64_t repeats_from = INT64_MAX;
};

namespace {

constexpr int64_t kFirstSecond = -62'167'219'200;  // 0000-01-01 00:00:00 UTC
constexpr int64_t kLastSecond = 253'402'300'799;   // 9999-12-31 23:59:59 UTC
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

// The changes of a named zone from the year 0 (before it, no zone changes its offset) to the last
// one Abseil holds (it holds none past the year 10000). A change names the local time before it,
// in the offset that held until then. A zone file can make that reckoning go back: Abseil reports
// no change at the start of time (where older files have their first one) and then skips, as no
// change, one back to the offset before it, so the change after is reckoned in the wrong offset,
// before where the search stood. Such a zone is refused, or the search would find it without end.
arrow::Status add_changes(const std::string& name, const absl::TimeZone& zone, ZoneOffsets::Rules& rules) {
  int64_t second = kFirstSecond;
  int32_t offset = offset_by_abseil(zone, second);
  rules.offsets.push_back(offset);
  absl::TimeZone::CivilTransition change;
  while (second < kLastSecond && zone.NextTransition(absl::FromUnixSeconds(second), &change)) {
    int64_t next = absl::ToUnixSeconds(absl::FromCivil(change.from, absl::UTCTimeZone())) - offset;
    if (next <= second) {
      return arrow::Status::Invalid("the time zone ", name, " has changes that do not move forward");
    }
    second = next;
    offset = offset_by_abseil(zone, second);
    rules.starts.push_back(second);
    rules.offsets.push_back(offset);
  }
  // Whether the offsets go on changing after the last change: then a cycle after the change before
  // it, the offset is the one that change brought, not the last one.
  size_t count = rules.starts.size();
  if (count < 3) return arrow::Status::OK();
  int64_t last = rules.starts[count - 1], before = rules.starts[count - 2];
  if (before > last - kCycleSeconds && rules.offsets[count - 2] != rules.offsets[count - 1] &&
      offset_by_abseil(zone, before + kCycleSeconds) == rules.offsets[count - 2]) {
    rules.repeats_from = last;
  }
  return arrow::Status::OK();
}

arrow::Result<std::shared_ptr<const ZoneOffsets::Rules>> load_rules(const std::string& zone) {
  ARROW_ASSIGN_OR_RAISE(int32_t epoch_offset, arrow_offset_at_epoch(zone));
  auto rules = std::make_shared<ZoneOffsets::Rules>();
  rules->starts.push_back(INT64_MIN);
  if (zone[0] == '+' || zone[0] == '-') {  // a fixed offset, as Arrow reads it
    rules->offsets.push_back(epoch_offset);
  } else {
    absl::TimeZone named;
    if (!absl::LoadTimeZone(zone, &named)) {
      return arrow::Status::Invalid("the file of the time zone ", zone, " cannot be read");
    }
    ARROW_RETURN_NOT_OK(add_changes(zone, named, *rules));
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
  static auto* loaded = new std::map<std::string, std::shared_ptr<const Rules>, std::less<>>();  // never freed
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = loaded->find(zone);
    if (found != loaded->end()) return ZoneOffsets(found->second);
  }
  ARROW_ASSIGN_OR_RAISE(auto rules, load_rules(zone));
  std::lock_guard<std::mutex> lock(mutex);
  return ZoneOffsets(loaded->emplace(zone, std::move(rules)).first->second);
}

int32_t ZoneOffsets::at(int64_t second) const {
  const Rules& rules = *rules_;
  if (second >= rules.repeats_from) {
    second = rules.repeats_from - kCycleSeconds + (second - rules.repeats_from) % kCycleSeconds;
  }
  auto after = std::upper_bound(rules.starts.begin(), rules.starts.end(), second);
  return rules.offsets[static_cast<size_t>(after - rules.starts.begin() - 1)];
}

}  // namespace morvane::flight
