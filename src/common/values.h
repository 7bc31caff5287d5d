// Value types shared by the catalog and the job-service roads.
#pragma once

#include <array>
#include <cstdint>

namespace morvane::common {

// An instant in UTC: seconds since the Unix epoch and nanoseconds within the second. A nanosecond
// value of 1'000'000'000 or more marks an instant inside a leap second.
struct DateTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  bool operator==(const DateTime&) const = default;
};

// 128-bit UUID, most significant byte first.
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
};

}  // namespace morvane::common
