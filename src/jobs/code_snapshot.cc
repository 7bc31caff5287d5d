// Reading code snapshots with libzip, bounded per entry and in all.
#include "jobs/code_snapshot.h"

#include <zip.h>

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

// Reads exactly `size` bytes and then the end of the entry's data; fails when the data ends
// early, goes on past `size`, or fails libzip's checks (CRC, inflation) at its end.
std::optional<std::string> read_exactly(zip_file_t* file, uint64_t size) {
  std::string text(size, '\0');
  uint64_t have = 0;
  while (have < size) {
    const zip_int64_t n = zip_fread(file, text.data() + have, size - have);
    if (n <= 0) return std::nullopt;
    have += static_cast<uint64_t>(n);
  }
  char extra;
  if (zip_fread(file, &extra, 1) != 0) return std::nullopt;
  return text;
}

}  // namespace

SnapshotMap unpack_code_snapshot(std::string_view bytes, uint64_t inflated_limit) {
  if (bytes.empty()) return {};
  Archive archive = open_archive(bytes);
  if (!archive) return {};
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return {};
  SnapshotMap files;
  uint64_t budget = inflated_limit;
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
    if (stat.size > budget) return {};
    budget -= stat.size;
    std::optional<std::string> text = read_exactly(file.get(), stat.size);
    if (!text || invalid_utf8_offset(*text) != std::string_view::npos) return {};
    files.insert_or_assign(std::string(name), std::move(*text));
  }
  return files;
}

}  // namespace morvane::jobs
