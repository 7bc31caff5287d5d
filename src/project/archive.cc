// Zipping a project folder in memory with libzip.
#include "project/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/utf8.h"

namespace morvane::project {
namespace {

constexpr uint16_t kDosDate1980 = 33;  // 1980-01-01
constexpr uint32_t kEntryMode = 0100644;
constexpr uint64_t kMaxEntrySize = 0xFFFFFFFFull;  // no zip64 entries

ProjectError read_error(std::string cause) { return ProjectError{ProjectError::Read{std::move(cause)}}; }
ProjectError archive_error(std::string cause) { return ProjectError{ProjectError::Archive{std::move(cause)}}; }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// One kept file, checked in the listing pass and read when libzip asks for its content.
struct EntrySource {
  std::filesystem::path path;  // the resolved regular file
  uint64_t size = 0;
  int fd = -1;
  // The first failure while reading, reported after zip_close fails.
  std::optional<ProjectError>* failure = nullptr;
  zip_error_t error;

  EntrySource() { zip_error_init(&error); }
  ~EntrySource() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }

  void fail(std::string cause) {
    if (!failure->has_value()) *failure = read_error(std::move(cause));
    zip_error_set(&error, ZIP_ER_READ, 0);
  }
};

// libzip's read callback for one entry: opens the file on ZIP_SOURCE_OPEN (not blocking, and
// refusing anything but a regular file), streams it, closes it.
zip_int64_t entry_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* e = static_cast<EntrySource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      e->fd = ::open(e->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      struct stat st;
      if (e->fd < 0 || ::fstat(e->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        e->fail(e->fd < 0 ? std::strerror(errno) : "not a regular file");
        return -1;
      }
      return 0;
    }
    case ZIP_SOURCE_READ: {
      for (;;) {
        ssize_t n = ::read(e->fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          e->fail(std::strerror(errno));
          return -1;
        }
        return n;
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (e->fd >= 0) ::close(e->fd);
      e->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = e->size;
      st->mtime = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Where libzip writes the archive: an in-memory source that refuses to grow past `limit` bytes,
// so a project whose archive could never be sent stops packing there instead of at its end. The
// finished bytes are moved out, not copied.
struct ArchiveOutput {
  explicit ArchiveOutput(uint64_t max_bytes) : limit(max_bytes) { zip_error_init(&error); }
  ~ArchiveOutput() { zip_error_fini(&error); }
  ArchiveOutput(const ArchiveOutput&) = delete;
  ArchiveOutput& operator=(const ArchiveOutput&) = delete;

  uint64_t limit;
  bool too_large = false;
  std::string committed;  // what reads see: the archive once libzip has finished it
  std::string pending;    // being written, between BEGIN_WRITE and COMMIT_WRITE
  uint64_t read_at = 0;
  uint64_t write_at = 0;
  zip_error_t error;

  zip_int64_t write(const void* data, uint64_t len) {
    if (len > limit || write_at > limit - len) {
      too_large = true;
      zip_error_set(&error, ZIP_ER_WRITE, EFBIG);
      return -1;
    }
    const uint64_t end = write_at + len;
    if (end > pending.size()) {
      if (end > pending.capacity()) {
        // Doubling keeps appends cheap; the limit caps what is ever reserved.
        const uint64_t grown = std::max<uint64_t>(end, uint64_t{2} * pending.capacity());
        pending.reserve(static_cast<size_t>(std::min(grown, limit)));
      }
      pending.resize(static_cast<size_t>(end));
    }
    std::memcpy(pending.data() + write_at, data, static_cast<size_t>(len));
    write_at = end;
    return static_cast<zip_int64_t>(len);
  }
};

zip_int64_t output_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* o = static_cast<ArchiveOutput*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      o->read_at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const uint64_t n = std::min<uint64_t>(len, o->committed.size() - o->read_at);
      std::memcpy(data, o->committed.data() + o->read_at, static_cast<size_t>(n));
      o->read_at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &o->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = o->committed.size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&o->error, data, len);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t at = zip_source_seek_compute_offset(o->read_at, o->committed.size(), data, len, &o->error);
      if (at < 0) return -1;
      o->read_at = static_cast<uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(o->read_at);
    case ZIP_SOURCE_BEGIN_WRITE:
      o->pending.clear();
      o->write_at = 0;
      return 0;
    case ZIP_SOURCE_WRITE:
      return o->write(data, len);
    case ZIP_SOURCE_SEEK_WRITE: {
      const zip_int64_t at = zip_source_seek_compute_offset(o->write_at, o->pending.size(), data, len, &o->error);
      if (at < 0) return -1;
      o->write_at = static_cast<uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(o->write_at);
    case ZIP_SOURCE_COMMIT_WRITE:
      o->committed = std::move(o->pending);
      o->pending = std::string();
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      o->pending = std::string();
      return 0;
    case ZIP_SOURCE_REMOVE:
      o->committed = std::string();
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
          ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
          ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, -1);
    default:
      zip_error_set(&o->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

bool inside(const std::filesystem::path& root, const std::filesystem::path& target) {
  const std::string r = root.string();
  const std::string t = target.string();
  if (r == "/") return true;
  return t.size() > r.size() && t.compare(0, r.size(), r) == 0 && t[r.size()] == '/';
}

// Checks one kept name of the root: a regular file, or a link to one inside the root. Returns the
// path to read and its size.
ProjectResult<std::pair<std::filesystem::path, uint64_t>> check_entry(const std::filesystem::path& root,
                                                                      const std::string& name) {
  std::filesystem::path path = root / name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return unexpected(read_error(std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec) return unexpected(read_error(ec.message()));  // dangling or looping
    if (!inside(root, target)) return unexpected(ProjectError{ProjectError::LinkOutside{name}});
    path = std::move(target);
    if (::stat(path.c_str(), &st) != 0) return unexpected(read_error(std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return unexpected(read_error("is a directory"));
  if (!S_ISREG(st.st_mode)) return unexpected(archive_error(name + " is not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > kMaxEntrySize) return unexpected(read_error("file too large"));
  return std::pair{std::move(path), static_cast<uint64_t>(st.st_size)};
}

std::string zip_error_text(zip_t* z) { return zip_strerror(z); }

}  // namespace

bool is_kept_name(std::string_view name) {
  return ends_with(name, ".py") || ends_with(name, ".sql") || name == "morvane_project.yaml" ||
         name == "morvane_project.yml" || name == "requirements.txt";
}

ProjectResult<std::string> pack_project(const std::filesystem::path& project_file, uint64_t max_bytes) {
  if (!project_file.has_parent_path() || project_file.parent_path() == project_file) {
    return unexpected(read_error("invalid project file path"));
  }
  const std::filesystem::path root = project_file.parent_path();

  // The listing pass: names and checks, before anything is compressed.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
  if (!dir) return unexpected(read_error(std::strerror(errno)));
  std::vector<std::pair<std::string, std::pair<std::filesystem::path, uint64_t>>> kept;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return unexpected(read_error(std::strerror(errno)));
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == ".." || !is_utf8(name) || !is_kept_name(name)) continue;
    auto checked = check_entry(root, name);
    if (!checked) return unexpected(std::move(checked).error());
    kept.emplace_back(std::move(name), std::move(*checked));
  }
  dir.reset();

  if (kept.empty()) {
    // libzip removes an archive without entries; an empty zip is its end record alone.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }

  // Declared before the archive: libzip frees the entry sources and the output (calling back into
  // them) when the archive is closed or discarded.
  std::optional<ProjectError> read_failure;
  std::vector<std::unique_ptr<EntrySource>> sources;
  sources.reserve(kept.size());
  ArchiveOutput output(max_bytes);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_function_create(output_callback, &output, &error);
  if (!target) {
    zip_error_fini(&error);
    return unexpected(archive_error("cannot create the archive buffer"));
  }
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(target, ZIP_TRUNCATE, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(target);
    return unexpected(archive_error("cannot open the archive"));
  }

  for (auto& [name, file] : kept) {
    auto source = std::make_unique<EntrySource>();
    source->path = std::move(file.first);
    source->size = file.second;
    source->failure = &read_failure;
    zip_source_t* src = zip_source_function(archive.get(), entry_callback, source.get());
    if (!src) return unexpected(archive_error(zip_error_text(archive.get())));
    sources.push_back(std::move(source));
    zip_int64_t index = zip_file_add(archive.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      return unexpected(archive_error(zip_error_text(archive.get())));
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive.get(), i, 0, kDosDate1980, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), i, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0) {
      return unexpected(archive_error(zip_error_text(archive.get())));
    }
  }
  if (zip_close(archive.get()) != 0) {
    if (read_failure) return unexpected(std::move(*read_failure));
    if (output.too_large) return unexpected(ProjectError{ProjectError::RequestTooLarge{}});
    return unexpected(archive_error(zip_error_text(archive.get())));
  }
  archive.release();  // closed and freed by zip_close
  return std::move(output.committed);
}

}  // namespace morvane::project
