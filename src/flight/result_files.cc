// The replace-on-success result file and the pipeline that feeds a writer; see result_files.h.
#include "flight/result_files.h"

#include <arrow/util/align_util.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/thread_pool.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "flight/text_writer.h"
#include "flight/write_behind.h"

namespace morvane::flight {
namespace {

WriteError io_error(int err) { return WriteError{std::string("Io error: ") + std::strerror(err)}; }

// The access ACL of a file, as the kernel stores it in an extended attribute (no libacl needed:
// the blob is copied as it is).
constexpr const char kAccessAcl[] = "system.posix_acl_access";

constexpr const char kTimedOut[] = "query execution timed out";

// Whether the file system of `folder` keeps POSIX ACLs: there the kernel applies the umask (or the
// folder's default ACL) to every new file itself.
bool keeps_acls(const std::string& folder) {
  return ::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 || errno != ENOTSUP;
}

// The process's umask as the kernel reports it, read without changing it (umask(2) would, for a
// moment, for every thread); none where the kernel does not report it.
std::optional<mode_t> reported_umask() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[4096];
  ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return std::nullopt;
  text[size] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return std::nullopt;
  char* end = nullptr;
  unsigned long mask = std::strtoul(line + 7, &end, 8);
  if (end == line + 7 || mask > 0777) return std::nullopt;
  return static_cast<mode_t>(mask);
}

// The deadline of the batch being written and the caller's interrupt check. Once either has stopped
// the write it keeps failing, so every wait still going on ends as well.
class WriteChecks {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteChecks(const WriteLimits& limits) : interrupted_(limits.interrupted), caller_(std::this_thread::get_id()) {
    // Longer than a process runs (and than the clock holds once added to now): no bound.
    constexpr double kMostSeconds = 1e9;
    if (limits.batch_timeout_seconds > 0 && limits.batch_timeout_seconds < kMostSeconds) {
      timeout_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.batch_timeout_seconds));
    }
    start_batch();
  }

  // An item was taken from the source: the time its writing may take starts now.
  void start_batch() {
    Clock::time_point deadline = timeout_ ? Clock::now() + *timeout_ : Clock::time_point::max();
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // OK, or the failure that stops the write. The interrupt check runs on the caller's thread only
  // (it runs the interpreter's signal handlers); the deadline is seen from any thread.
  arrow::Status check() {
    if (!stopped_.load(std::memory_order_acquire)) {
      if (interrupted_ != nullptr && std::this_thread::get_id() == caller_ && interrupted_() != 0) {
        stop(Stop::Interrupted);
      } else if (Clock::now().time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed)) {
        stop(Stop::TimedOut);
      }
    }
    if (!stopped_.load(std::memory_order_acquire)) return arrow::Status::OK();
    return reason_ == Stop::Interrupted ? arrow::Status::Cancelled("interrupted") : arrow::Status::IOError(kTimedOut);
  }

  Poll poll() {
    return [this] { return check(); };
  }

  // What the write ends with when a check stopped it, whatever failure the stop then caused on
  // its way out (Arrow's writer wraps the failure of its file in its own text).
  std::optional<WriteError> stopped() const {
    if (!stopped_.load(std::memory_order_acquire)) return std::nullopt;
    if (reason_ == Stop::Interrupted) return WriteError{"interrupted", true};
    return WriteError{kTimedOut};
  }

 private:
  enum class Stop { TimedOut, Interrupted };
  void stop(Stop reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_.load(std::memory_order_relaxed)) return;
    reason_ = reason;
    stopped_.store(true, std::memory_order_release);
  }

  int (*interrupted_)();
  std::thread::id caller_;
  std::optional<Clock::duration> timeout_;
  std::atomic<Clock::rep> deadline_{0};
  std::mutex mutex_;
  Stop reason_ = Stop::TimedOut;  // set once, before stopped_
  std::atomic<bool> stopped_{false};
};

// Rows formatted by one task: about this much of a batch's data, so that the text in memory at
// once stays small however large a batch is.
constexpr int64_t kSliceBytes = 256 << 10;
// The slices waiting for their text hold at most about this much of the result.
constexpr int64_t kSlicesAheadBytes = 4 << 20;

// Reads every batch of `next` into `writer`. A failed item is returned with its own text.
//
// The text writers format slices of the batches on Arrow's CPU thread pool, a few slices ahead,
// and write the texts in order on a thread of their own. The pool's threads live as long as the
// process, so their allocations stay in a fixed set of malloc arenas; the slices ahead bound the
// memory: the batches they belong to and their texts, about one batch plus a few MiB for a single
// huge batch. The checks run between slices and in every wait of this thread.
arrow::Status write_all_batches(ResultWriter& writer, const BatchSource& raw_next, WriteChecks& checks) {
  // The next batch that holds values. A batch without columns holds none, whatever number of rows
  // it declares: nothing of it is written (pyarrow's writers write nothing for it either).
  auto next_with_columns = [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
    while (true) {
      ARROW_ASSIGN_OR_RAISE(auto batch, raw_next());
      checks.start_batch();
      if (batch == nullptr || batch->num_columns() > 0) return batch;
      ARROW_RETURN_NOT_OK(checks.check());
    }
  };
  auto* text_writer = dynamic_cast<TextWriter*>(&writer);
  if (text_writer == nullptr) {  // Parquet: Arrow's writer uses the same pool itself, and slices a batch itself
    while (true) {
      ARROW_ASSIGN_OR_RAISE(auto batch, next_with_columns());
      if (batch == nullptr) return arrow::Status::OK();
      ARROW_RETURN_NOT_OK(checks.check());
      ARROW_RETURN_NOT_OK(writer.write_batch(*batch));
    }
  }
  // Flight hands message bodies over wherever gRPC left them, so a buffer may start at any address;
  // the text writers read values as their type, so such buffers are copied to an aligned place
  // first (one batch at a time, so memory stays bounded).
  auto next = [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
    ARROW_ASSIGN_OR_RAISE(auto batch, next_with_columns());
    if (batch == nullptr) return batch;
    return arrow::util::EnsureAlignment(std::move(batch), arrow::util::kValueAlignment,
                                        arrow::default_memory_pool());
  };
  arrow::internal::ThreadPool* pool = arrow::internal::GetCpuThreadPool();
  const size_t ahead = std::clamp<size_t>(2 * static_cast<size_t>(std::max(1, pool->GetCapacity())), 2, 16);
  // The texts are written in order by a thread of their own: writing the file (mostly the kernel's
  // copy into the page cache) is the longest single task of a text writer, and goes on while the
  // next batches arrive and are formatted. A slice counts until its text is written.
  WriteBehind texts(ahead, kSlicesAheadBytes);
  const Poll poll = checks.poll();

  auto submit = [&](std::shared_ptr<arrow::RecordBatch> slice, int64_t bytes) -> arrow::Status {
    ARROW_RETURN_NOT_OK(checks.check());
    ARROW_RETURN_NOT_OK(texts.wait_for_room(poll));
    ARROW_ASSIGN_OR_RAISE(auto text, pool->Submit([text_writer, slice]() -> arrow::Result<std::string> {
      try {
        return text_writer->format(*slice);
      } catch (const std::exception& e) {  // memory exhausted
        return writer_failure(std::string("Io error: ") + e.what());
      }
    }));
    // Waited for even when nothing more is written: the task reads the writer and its slice.
    texts.push(bytes, [text_writer, slice = std::move(slice), text = std::move(text)](bool write) mutable {
      arrow::Result<std::string> made = text.MoveResult();
      if (!made.ok() || !write) return made.status();
      return text_writer->append(*slice, *made);
    });
    return arrow::Status::OK();
  };
  while (true) {
    ARROW_ASSIGN_OR_RAISE(auto batch, next());
    if (batch == nullptr) break;
    int64_t rows = batch->num_rows();
    // A batch cut from larger buffers counts only what its rows use.
    auto referenced = arrow::util::ReferencedBufferSize(*batch);
    int64_t bytes = referenced.ok() ? *referenced : arrow::util::TotalBufferSize(*batch);
    int64_t per_slice = slice_rows(*batch, bytes, kSliceBytes);
    if (per_slice >= rows) {
      ARROW_RETURN_NOT_OK(submit(std::move(batch), bytes));
      continue;
    }
    for (int64_t begin = 0; begin < rows; begin += std::min(per_slice, rows - begin)) {
      int64_t count = std::min(per_slice, rows - begin);
      ARROW_RETURN_NOT_OK(submit(batch->Slice(begin, count), bytes / rows * count));
    }
  }
  return texts.finish(poll);
}

// The file being written: without a name in the target's folder where the file system can make
// one (O_TMPFILE), so that nothing is left when the process dies on the way; elsewhere a hidden
// named file beside the target, removed on failure.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // Creates it in `folder`, for a target named `base`. A new file gets what open(path, "w") would
  // make there: the kernel applies the umask or the folder's default ACL. A file that replaces
  // `replaced` (the stat of `target`) starts open to its owner alone and then takes the target's
  // permission bits and ACL (and its owner and group where the process may set them).
  Expected<Ok, WriteError> create(const std::string& folder, const std::string& base, const std::string& target,
                                  const struct stat* replaced) {
    const mode_t mode = replaced != nullptr ? 0600 : 0666;
    // Short enough for any file-name limit, whatever the length of the target's name.
    prefix_ = folder + "/." + base.substr(0, 64) + ".part-";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      // It gets its name through /proc at the end; a process without /proc writes a named file.
      unnamed_ = fd;
      // Kernels before 6.0 left the umask out of such a file on a file system without ACLs: there
      // it is applied here, and where the umask cannot be read the file is made by name instead.
      bool applied = replaced != nullptr || keeps_acls(folder);
      std::optional<mode_t> umask = applied ? std::nullopt : reported_umask();
      if (umask && fchmod(fd, 0666 & ~*umask) != 0) return io_error(errno);
      if (::access(proc_path().c_str(), F_OK) != 0 || !(applied || umask)) {
        ::close(fd);
        unnamed_ = -1;
        fd = -1;
        errno = EOPNOTSUPP;
      }
    }
    if (fd < 0) {
      // EISDIR: a kernel that takes O_TMPFILE for O_DIRECTORY; the others: a file system without it.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return io_error(errno);
      if (auto named = create_named(mode); !named) return named;
    } else {
      // The writer closes the one it is given; this one stays open to link the file in.
      fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (fd_ < 0) return io_error(errno);
    }
    if (replaced == nullptr) return Ok{};
    (void)!fchown(fd_, replaced->st_uid, replaced->st_gid);  // kept where the process may
    if (auto acl = copy_access_acl(target); !acl) return acl;
    if (fchmod(fd_, replaced->st_mode & 07777) != 0) return io_error(errno);
    return Ok{};
  }

  // The descriptor for the writer, which owns it from then on.
  int take_fd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Gives the written file the target's name (after the writer closed its descriptor).
  Expected<Ok, WriteError> publish(const std::string& target) {
    if (unnamed_ >= 0) {
      std::mt19937_64 random{std::random_device{}()};
      for (int attempt = 0; named_.empty(); ++attempt) {
        std::string name = random_name(random);
        if (::linkat(AT_FDCWD, proc_path().c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          named_ = std::move(name);
        } else if (errno != EEXIST || attempt == 100) {
          return io_error(errno);
        }
      }
      ::close(unnamed_);
      unnamed_ = -1;
    }
    if (::rename(named_.c_str(), target.c_str()) != 0) return io_error(errno);
    named_.clear();
    return Ok{};
  }

  // Removes what was written, if it is still there.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    if (unnamed_ >= 0) ::close(unnamed_);
    if (!named_.empty()) ::unlink(named_.c_str());
    fd_ = unnamed_ = -1;
    named_.clear();
  }

 private:
  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(unnamed_); }

  // A hidden file beside the target, made as open() makes a file (mkstemp would force 0600).
  Expected<Ok, WriteError> create_named(mode_t mode) {
    std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
      std::string name = random_name(random);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        named_ = std::move(name);
        fd_ = fd;
        return Ok{};
      }
      if (errno != EEXIST || attempt == 100) return io_error(errno);
    }
  }

  std::string random_name(std::mt19937_64& random) const {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = prefix_;
    for (int i = 0; i < 6; ++i) name.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    return name;
  }

  // Gives the file the access ACL of `target`, or none when the target has none (a default ACL of
  // the folder gave it one): a lost entry could widen what the file's group bits let through.
  Expected<Ok, WriteError> copy_access_acl(const std::string& target) {
    std::string acl;
    for (int attempt = 0;; ++attempt) {
      ssize_t size = ::getxattr(target.c_str(), kAccessAcl, nullptr, 0);
      if (size < 0) {
        if (errno != ENODATA && errno != ENOTSUP) return io_error(errno);
        if (::fremovexattr(fd_, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return io_error(errno);
        return Ok{};
      }
      acl.resize(static_cast<size_t>(size));
      size = ::getxattr(target.c_str(), kAccessAcl, acl.data(), acl.size());
      if (size >= 0) {
        acl.resize(static_cast<size_t>(size));
        break;
      }
      if (errno != ERANGE || attempt == 3) return io_error(errno);  // ERANGE: it grew meanwhile
    }
    if (::fsetxattr(fd_, kAccessAcl, acl.data(), acl.size(), 0) != 0 && errno != ENOTSUP) return io_error(errno);
    return Ok{};
  }

  std::string prefix_;
  int fd_ = -1;       // for the writer, until it takes it
  int unnamed_ = -1;  // the file without a name, until it has one
  std::string named_;  // the file's name while it has one
};

// The file that opening `path` for writing reaches: a link is followed to the file it names,
// which need not exist yet (it is the one made), a relative link text taken from the link's
// folder, as the kernel does. The folders on the way are the kernel's to resolve.
Expected<std::string, WriteError> file_written_through(const std::string& path) {
  // The kernel's bound on the links followed for one path.
  constexpr int kMostLinks = 40;
  auto loop = [&path] {
    WriteError error = io_error(ELOOP);
    error.text += ": " + path;
    return error;
  };
  std::string target = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0) {
      if (errno == ELOOP) return loop();
      return target;  // a missing file is made; any other failure is met again when it is written
    }
    if (!S_ISLNK(st.st_mode)) return target;
    if (links == kMostLinks) return loop();
    std::string text(PATH_MAX, '\0');
    ssize_t size = readlink(target.c_str(), text.data(), text.size());
    if (size < 0) return io_error(errno);
    if (static_cast<size_t>(size) == text.size()) return io_error(ENAMETOOLONG);
    text.resize(static_cast<size_t>(size));
    size_t slash = target.rfind('/');
    bool from_folder = !text.empty() && text.front() != '/' && slash != std::string::npos;
    target = from_folder ? target.substr(0, slash + 1) + text : text;
  }
}

}  // namespace

arrow::Result<std::unique_ptr<ResultWriter>> make_result_writer(FileFormat format, int fd,
                                                                const std::shared_ptr<arrow::Schema>& schema,
                                                                Poll poll) {
  switch (format) {
    case FileFormat::Csv:
      return make_csv_writer(fd);
    case FileFormat::JsonArray:
      return make_json_writer(fd, false);
    case FileFormat::JsonLines:
      return make_json_writer(fd, true);
    case FileFormat::Parquet:
      return make_parquet_writer(fd, schema, std::move(poll));
  }
  ::close(fd);
  return arrow::Status::Invalid("unknown file format");
}

Expected<Ok, WriteError> write_result_file(FileFormat format, std::string_view path,
                                           const std::shared_ptr<arrow::Schema>& schema, const BatchSource& next,
                                           const WriteLimits& limits) {
  if (path.find('\0') != std::string_view::npos) return WriteError{"Io error: file name contained an unexpected NUL byte"};
  if (path.empty()) return io_error(ENOENT);
  auto resolved = file_written_through(std::string(path));
  if (!resolved) return resolved.error();
  const std::string& target = *resolved;
  struct stat st {};
  bool replacing = stat(target.c_str(), &st) == 0;
  if (replacing) {
    if (S_ISDIR(st.st_mode)) return io_error(EISDIR);
    // Renaming over a device, FIFO or socket would replace the node itself.
    if (!S_ISREG(st.st_mode)) return WriteError{"Io error: not a regular file"};
    // A file the caller may not write is not replaced behind its back.
    if (access(target.c_str(), W_OK) != 0) return io_error(errno);
  }
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  TempFile temp;
  if (auto created = temp.create(folder, base, target, replacing ? &st : nullptr); !created) return created;

  WriteChecks checks(limits);
  // A check that stopped the write names the failure, whatever the stop caused on its way out.
  auto failed = [&](std::string text) -> WriteError {
    temp.discard();
    if (auto stopped = checks.stopped()) return *stopped;
    return WriteError{std::move(text)};
  };
  auto writer = make_result_writer(format, temp.take_fd(), schema, checks.poll());
  if (!writer.ok()) return failed(writer.status().message());
  arrow::Status written;
  try {
    written = write_all_batches(**writer, next, checks);
  } catch (const std::exception& e) {  // a thread that cannot be started, memory exhausted
    written = writer_failure(std::string("Io error: ") + e.what());
  }
  if (!written.ok()) {
    writer->reset();
    return failed(written.message());
  }
  auto finished = (*writer)->finish();
  writer->reset();
  if (!finished.ok()) return failed(finished.message());
  // The last moment a stop can keep the old target: the check runs here, not only its flag is read
  // (a signal may have come while the writer closed its file, where nothing polls). One that comes
  // during the rename itself is seen only after it.
  if (arrow::Status stop = checks.check(); !stop.ok()) return failed(stop.message());
  if (auto published = temp.publish(target); !published) {
    temp.discard();
    return published;
  }
  return Ok{};
}

}  // namespace morvane::flight
