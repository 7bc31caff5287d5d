// The offset from UTC of a zoned timestamp's time zone at any instant, by the zone's full rules.
#pragma once

#include <arrow/result.h>

#include <cstdint>
#include <memory>
#include <string>

namespace morvane::flight {

// A time zone's offsets. A named zone follows its zone file in every year: its transitions, and
// after the last one the rule the file ends with (as Python's zoneinfo, and so pyarrow's to_pylist,
// apply it), read through Abseil's time-zone library; before its first transition it keeps its
// first offset (a local mean time, with seconds). A fixed offset ("+05:30") is that offset. Which
// names are zones is Arrow's to say, as for every other use of the column's type: a zone that
// Arrow's time zone database does not know fails with Arrow's own error.
class ZoneOffsets {
 public:
  ZoneOffsets() = default;
  // Loaded once a process for each zone; later calls share it.
  static arrow::Result<ZoneOffsets> make(const std::string& zone);

  // Seconds east of UTC at `second` seconds since the epoch, for any value; of a made zone only.
  int32_t at(int64_t second) const;

  struct Rules;  // defined in zone_offsets.cc

 private:
  explicit ZoneOffsets(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}

  std::shared_ptr<const Rules> rules_;
};

}  // namespace morvane::flight
