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
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "project/below_folder.h"
#include "util/interrupt.h"
#include "util/utf8.h"

namespace morvane::project {
namespace {

constexpr uint16_t kDosDate1980 = 33;  // 1980-01-01
constexpr uint32_t kEntryMode = 0100644;

ProjectError read_error(std::string cause) { return ProjectError{ProjectError::Read{std::move(cause)}}; }
ProjectError archive_error(std::string cause) { return ProjectError{ProjectError::Archive{std::move(cause)}}; }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

ProjectError changed_error(const std::string& name) { return ProjectError{ProjectError::Changed{name}}; }

// An entry's file that cannot be opened below the folder: it changed since the listing (gone, or
// a link or a file where the listing found a file or a folder), or it cannot be read.
ProjectError open_error(int code, const std::string& name) {
  if (code == ELOOP || code == ENOENT || code == ENOTDIR) return changed_error(name);
  return read_error(std::strerror(code));
}

// A kept file as the listing checked it: the regular file's path below the folder (its name, or
// the target of an inside link) and its stamp; for the project file, the bytes parsed, which are
// packed instead of reading it again.
struct ListedFile {
  std::string relative;
  FileStamp stamp;
  const std::string* parsed = nullptr;
};

// Whether `st` still describes the listed file, with its listed size and times.
bool as_listed(const struct stat& st, const ListedFile& file) {
  return S_ISREG(st.st_mode) && stamp_of(st) == file.stamp;
}

// How often the caller's interrupt check runs while packing: between entries, after this many
// names listed, and after kBytesPerInterruptCheck bytes read inside a large entry.
constexpr uint64_t kNamesPerCheck = 1024;

// What the entry sources share while zip_close reads them.
struct Packing {
  // The first failure while reading, reported after zip_close fails.
  std::optional<ProjectError> failure;
  uint64_t unchecked = 0;  // bytes read since the interrupt check last ran
  UniqueFd descriptors;    // open_descriptor_folder(), through which entries are opened
};

// One kept file, read when libzip asks for its content.
struct EntrySource {
  int folder = -1;  // the project folder, open while the archive is written
  std::string name;
  ListedFile file;
  Packing* packing = nullptr;
  int fd = -1;
  uint64_t done = 0;  // bytes read so far
  zip_error_t error;

  EntrySource() { zip_error_init(&error); }
  ~EntrySource() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }

  zip_int64_t fail(ProjectError failure) {
    const bool stopped = std::holds_alternative<ProjectError::Interrupted>(failure.v);
    if (!packing->failure.has_value()) packing->failure = std::move(failure);
    zip_error_set(&error, stopped ? ZIP_ER_CANCELLED : ZIP_ER_READ, 0);
    return -1;
  }
  zip_int64_t stop() { return fail(ProjectError{ProjectError::Interrupted{}}); }

  // Opens the file the listing checked, and nothing else: looked at first (O_PATH, links refused
  // on the way, an inside link's target by its own path) and opened for reading, not blocking,
  // only once it is the regular file the listing found; then it must be that file still.
  zip_int64_t open() {
    done = 0;
    if (file.parsed != nullptr) return 0;
    UniqueFd at(open_below(folder, file.relative, O_PATH));
    if (at.get() < 0) return fail(open_error(errno, name));
    struct stat st;
    if (::fstat(at.get(), &st) != 0) return fail(read_error(std::strerror(errno)));
    if (!as_listed(st, file)) return fail(changed_error(name));
    fd = open_to_read(packing->descriptors.get(), at.get(), folder, file.relative);
    if (fd < 0) return fail(open_error(errno, name));
    if (auto failed = check_as_listed()) return *failed;
    return 0;
  }

  uint64_t size() const { return file.parsed != nullptr ? file.parsed->size() : file.stamp.size; }

  std::optional<zip_int64_t> check_as_listed() {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(read_error(std::strerror(errno)));
    if (!as_listed(st, file)) return fail(changed_error(name));
    return std::nullopt;
  }

  // Reads on to the end of the file, which must come at the listed size: an entry is never a
  // prefix of a file that shrank, nor cut from one that grew; once its last byte is read, the file
  // must still be as listed, or what was read may mix two of its contents.
  zip_int64_t read(void* data, zip_uint64_t len) {
    if (packing->unchecked >= kBytesPerInterruptCheck) {
      packing->unchecked = 0;
      if (interrupt::requested()) return stop();
    }
    if (file.parsed != nullptr) {
      const uint64_t n = std::min<uint64_t>(len, file.parsed->size() - done);
      std::memcpy(data, file.parsed->data() + done, static_cast<size_t>(n));
      done += n;
      packing->unchecked += n;
      return static_cast<zip_int64_t>(n);
    }
    for (;;) {
      ssize_t n = ::read(fd, data, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(read_error(std::strerror(errno)));
      const auto got = static_cast<uint64_t>(n);
      const uint64_t size = file.stamp.size;
      if (got > size - done || (got == 0 && done != size)) return fail(changed_error(name));
      if (got == 0) return 0;
      done += got;
      packing->unchecked += got;
      if (done == size) {
        if (auto failed = check_as_listed()) return *failed;
      }
      return n;
    }
  }
};

// libzip's read callback for one entry: opens the file on ZIP_SOURCE_OPEN, after the interrupt
// check, streams it, closes it. A failure here makes zip_close fail; packing->failure says why.
zip_int64_t entry_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* e = static_cast<EntrySource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      e->packing->unchecked = 0;
      if (interrupt::requested()) return e->stop();
      return e->open();
    case ZIP_SOURCE_READ:
      return e->read(data, len);
    case ZIP_SOURCE_CLOSE:
      if (e->fd >= 0) ::close(e->fd);
      e->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = e->size();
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

// Checks one kept name of the project folder (open as `folder`): a regular file, or a link to one
// inside the folder. Says which file to read.
ProjectResult<ListedFile> check_entry(int folder, const std::string& name) {
  ListedFile file{name};
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since the listing returned its name.
    if (errno == ENOENT) return unexpected(changed_error(name));
    return unexpected(read_error(std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    auto end = follow_link(folder, name);
    if (!end) return unexpected(read_error(std::strerror(end.error())));  // dangling or looping
    if (!end->below) return unexpected(ProjectError{ProjectError::LinkOutside{name}});
    // The target as it will be read: by its own path, with no link on the way.
    file.relative = std::move(*end->below);
    st = end->st;
  }
  if (S_ISDIR(st.st_mode)) return unexpected(read_error("is a directory"));
  if (!S_ISREG(st.st_mode)) return unexpected(archive_error(name + " is not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > kMaxEntrySize) return unexpected(read_error("file too large"));
  file.stamp = stamp_of(st);
  return file;
}

std::string zip_error_text(zip_t* z) { return zip_strerror(z); }

// Whether the listing packs a name it returns.
bool is_packed_name(const std::string& name) { return is_utf8(name) && is_kept_name(name); }

bool is_project_file_name(const std::string& name) {
  return name == "morvane_project.yml" || name == "morvane_project.yaml";
}

// Whether two stamps are of one file, whatever its size and times.
bool is_same_file(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }

}  // namespace

bool is_kept_name(std::string_view name) {
  return ends_with(name, ".py") || ends_with(name, ".sql") || name == "morvane_project.yaml" ||
         name == "morvane_project.yml" || name == "requirements.txt";
}

ProjectResult<std::string> pack_project(const FoundProject& project, uint64_t max_bytes) {
  // The listing pass: names and checks, before anything is compressed. The folder stays open
  // until the archive is written: every entry is read below it. Reopened through the project's
  // own descriptor, never by path, for a listing position of its own.
  const int folder_fd = ::openat(project.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return unexpected(read_error(std::strerror(errno)));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder_fd));
  if (!dir) {
    const int code = errno;
    ::close(folder_fd);
    return unexpected(read_error(std::strerror(code)));
  }
  std::vector<std::pair<std::string, ListedFile>> kept;
  // The project file is packed as it was parsed, by the entry that carries it: the name it was
  // found by when its folder is the one packed, else its own name when that is packed (a target
  // whose name is not packed is left out). That entry, and any other kept name that leads to the
  // file parsed, must be that file still, and get the bytes parsed.
  const std::string& parsed = project.file_name;
  std::optional<std::string> carrier;
  if (project.in_folder_given) {
    carrier = project.found_name;
  } else if (is_packed_name(parsed)) {
    carrier = parsed;
  }
  bool carrier_listed = false;
  bool project_file_listed = false;  // a project-file name that leads to the file parsed
  // Both project-file names in the folder packed fail as they fail a run of that folder, whatever
  // they lead to; one made meanwhile is caught by the listing.
  const auto ambiguous = [&] {
    return unexpected(ProjectError{ProjectError::AmbiguousProjectFile{project.folder_text, project.found_name}});
  };
  if (project_file_names(folder_fd).both()) return ambiguous();
  for (uint64_t listed = 1;; ++listed) {
    if (listed % kNamesPerCheck == 0 && interrupt::requested()) {
      return unexpected(ProjectError{ProjectError::Interrupted{}});
    }
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return unexpected(read_error(std::strerror(errno)));
      break;
    }
    std::string name = entry->d_name;
    if (!is_packed_name(name)) continue;
    auto checked = check_entry(folder_fd, name);
    if (name == carrier) {
      // Anything but the file parsed (a file put in its place, a link to another, nothing) is a
      // change, whatever it is.
      if (!checked || checked->stamp != project.file) return unexpected(changed_error(name));
      carrier_listed = true;
    }
    if (!checked) return unexpected(std::move(checked).error());
    const FileStamp& stamp = checked->stamp;
    const bool is_parsed_file = checked->relative == parsed || is_same_file(stamp, project.file);
    if (is_project_file_name(name)) {
      // One archive, at most one project file. A project-file name that leads to the file parsed (a
      // link or a hard link) is that file; one that leads to another is a second project file, and
      // a second name is both names, as in a folder run directly.
      if (project_file_listed) return ambiguous();
      if (!is_parsed_file) {
        return unexpected(ProjectError{ProjectError::SecondProjectFile{
            project.folder_text, project.found_name, project.in_folder_given ? project.found_name : parsed, name}});
      }
      project_file_listed = true;
    }
    if (is_parsed_file && stamp != project.file) return unexpected(changed_error(name));
    if (stamp == project.file) checked->parsed = &project.text;
    kept.emplace_back(std::move(name), std::move(*checked));
  }
  // Removed before the listing came to it, or saved anew under its name at a place in the listing
  // already passed.
  if (carrier && !carrier_listed) return unexpected(changed_error(*carrier));

  if (kept.empty()) {
    // libzip removes an archive without entries; an empty zip is its end record alone.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }

  // Declared before the archive: libzip frees the entry sources and the output (calling back into
  // them) when the archive is closed or discarded.
  Packing packing;
  packing.descriptors = open_descriptor_folder();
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
    source->folder = folder_fd;
    source->name = name;
    source->file = std::move(file);
    source->packing = &packing;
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
    if (packing.failure) return unexpected(std::move(*packing.failure));
    if (output.too_large) return unexpected(ProjectError{ProjectError::RequestTooLarge{}});
    return unexpected(archive_error(zip_error_text(archive.get())));
  }
  archive.release();  // closed and freed by zip_close
  return std::move(output.committed);
}

}  // namespace morvane::project
