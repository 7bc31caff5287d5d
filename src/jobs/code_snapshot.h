// The code snapshot of a job context: a zip archive read into a map of file names to file texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvane::jobs {

using SnapshotMap = std::unordered_map<std::string, std::string>;

// Bound on the inflated bytes of one snapshot, all entries together.
inline constexpr uint64_t kSnapshotInflatedLimit = uint64_t{256} << 20;

// Reads every file entry of the archive (central-directory order) into name -> text; a later
// entry of the same name replaces an earlier one; directory entries (names ending in "/" or "\")
// are skipped. Names are UTF-8 when the entry says so, else code page 437. Any problem gives an
// empty map, never a failure: an archive that cannot be opened, an encrypted entry, a method
// other than stored or Deflate, a read or CRC failure, a name or content that is not UTF-8, an
// entry whose inflated data is longer or shorter than the size it declares, or more than
// `inflated_limit` bytes in all. No entry is inflated past its declared size.
SnapshotMap unpack_code_snapshot(std::string_view archive, uint64_t inflated_limit = kSnapshotInflatedLimit);

}  // namespace morvane::jobs
