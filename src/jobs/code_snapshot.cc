// Reading code snapshots with libzip, bounded per entry and per answer.
#include "jobs/code_snapshot.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "util/utf8.h"

namespace morvane::jobs {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Opens the bytes in place (libzip reads from the caller's buffer; nothing is copied).
Archive open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return nullptr;
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return nullptr;
  }
  return Archive(archive);  // the archive owns the source now
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

constexpr size_t kReadChunk = size_t{64} << 10;

// Reads the entry's data, which must be exactly `declared` bytes, then its end (where libzip checks
// the CRC and the end of the Deflate stream). The text grows as data arrives, by doubling but
// never past `declared`, so an entry that declares much and holds little costs little.
std::optional<std::string> read_entry(zip_file_t* file, uint64_t declared, InflateBudget& budget) {
  std::string text;
  while (text.size() < declared) {
    const uint64_t want = std::min<uint64_t>(kReadChunk, declared - text.size());
    if (text.capacity() - text.size() < want) {
      const uint64_t grown = std::max<uint64_t>(uint64_t{2} * text.capacity(), text.size() + want);
      text.reserve(static_cast<size_t>(std::min(grown, declared)));
    }
    const size_t have = text.size();
    text.resize(have + static_cast<size_t>(want));
    const zip_int64_t n = zip_fread(file, text.data() + have, want);
    if (n <= 0) {
      budget.spend(have);
      return std::nullopt;
    }
    text.resize(have + static_cast<size_t>(n));
  }
  budget.spend(text.size());
  char extra;
  if (zip_fread(file, &extra, 1) != 0) return std::nullopt;
  return text;
}

}  // namespace

SnapshotMap unpack_code_snapshot(std::string_view bytes, InflateBudget& budget) {
  if (bytes.empty()) return {};
  Archive archive = open_archive(bytes);
  if (!archive) return {};
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return {};
  SnapshotMap files;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_STRICT, &stat) != 0) return {};
    constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((stat.valid & kNeeded) != kNeeded) return {};
    if (stat.encryption_method != ZIP_EM_NONE) return {};
    if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) return {};
    Entry file(zip_fopen_index(archive.get(), index, 0));
    if (!file) return {};
    const std::string_view name(stat.name);
    if (is_directory_name(name)) continue;
    if (invalid_utf8_offset(name) != std::string_view::npos) return {};
    // An entry that declares more than is left either inflates past the bound or is damaged.
    if (stat.size > budget.left()) return {};
    std::optional<std::string> text = read_entry(file.get(), stat.size, budget);
    if (!text || invalid_utf8_offset(*text) != std::string_view::npos) return {};
    files.insert_or_assign(std::string(name), std::move(*text));
  }
  return files;
}

SnapshotMap unpack_code_snapshot(std::string_view bytes, uint64_t inflated_limit) {
  InflateBudget budget(inflated_limit);
  return unpack_code_snapshot(bytes, budget);
}

}  // namespace morvane::jobs
