// The code snapshot of a job context: a zip archive read into a map of file names to file texts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace morvane::jobs {

// File name -> text. Ordered: the names are the archive writer's, who could choose them to share one
// std::hash (its seed is fixed and public) and make a hash table one chain that every entry walks.
using SnapshotMap = std::map<std::string, std::string, std::less<>>;

// Bound on the inflated bytes of all snapshots of one answer together.
inline constexpr uint64_t kSnapshotInflatedLimit = uint64_t{256} << 20;

// The bytes that the snapshots of one answer may still inflate. Every byte inflated counts, also
// those of an entry or snapshot that then fails, so an answer never costs more inflation work or
// memory than the bound, whatever its archives declare or repeat.
class InflateBudget {
 public:
  explicit InflateBudget(uint64_t bytes = kSnapshotInflatedLimit) : left_(bytes) {}
  uint64_t left() const { return left_; }
  void spend(uint64_t bytes) { left_ -= bytes < left_ ? bytes : left_; }

 private:
  uint64_t left_;
};

// Reads every file entry of the archive (central-directory order) into name -> text; a later
// entry of the same name replaces an earlier one; directory entries (names ending in "/" or "\")
// are skipped. Names are UTF-8 when the entry says so, else code page 437. Any problem gives an
// empty map, never a failure: an archive that cannot be opened, an encrypted entry, a method
// other than stored or Deflate, a read or CRC failure, a name or content that is not UTF-8, an
// entry whose inflated data is longer or shorter than the size it declares, or an entry that would
// inflate past what `budget` has left. No entry is inflated past its declared size, and memory
// grows with the bytes that actually arrive, never with the size an entry declares.
SnapshotMap unpack_code_snapshot(std::string_view archive, InflateBudget& budget);

// One snapshot with a budget of its own.
SnapshotMap unpack_code_snapshot(std::string_view archive, uint64_t inflated_limit = kSnapshotInflatedLimit);

}  // namespace morvane::jobs
