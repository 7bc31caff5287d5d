// The replace-on-success result file and the pipeline that feeds a writer; see result_files.h.
#include "flight/result_files.h"

#include <arrow/util/align_util.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/thread_pool.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "flight/text_writer.h"
#include "flight/write_behind.h"

namespace morvane::flight {
namespace {

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

WriteError io_error(int err) { return WriteError{std::string("Io error: ") + std::strerror(err)}; }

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
// huge batch.
arrow::Status write_all_batches(ResultWriter& writer, const BatchSource& raw_next) {
  auto* text_writer = dynamic_cast<TextWriter*>(&writer);
  if (text_writer == nullptr) {  // Parquet: Arrow's writer uses the same pool itself
    while (true) {
      ARROW_ASSIGN_OR_RAISE(auto batch, raw_next());
      if (batch == nullptr) return arrow::Status::OK();
      ARROW_RETURN_NOT_OK(writer.write_batch(*batch));
    }
  }
  // Flight hands message bodies over wherever gRPC left them, so a buffer may start at any address;
  // the text writers read values as their type, so such buffers are copied to an aligned place
  // first (one batch at a time, so memory stays bounded).
  auto next = [&raw_next]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
    ARROW_ASSIGN_OR_RAISE(auto batch, raw_next());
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

  auto submit = [&](std::shared_ptr<arrow::RecordBatch> slice, int64_t bytes) -> arrow::Status {
    ARROW_RETURN_NOT_OK(texts.wait_for_room());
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
    int64_t slices = std::max<int64_t>(1, bytes / kSliceBytes);
    int64_t per_slice = std::max<int64_t>(1, (rows + slices - 1) / slices);
    if (per_slice >= rows) {
      ARROW_RETURN_NOT_OK(submit(std::move(batch), bytes));
      continue;
    }
    for (int64_t begin = 0; begin < rows; begin += per_slice) {
      int64_t count = std::min(per_slice, rows - begin);
      ARROW_RETURN_NOT_OK(submit(batch->Slice(begin, count), bytes / rows * count));
    }
  }
  return texts.finish();
}

}  // namespace

arrow::Result<std::unique_ptr<ResultWriter>> make_result_writer(FileFormat format, int fd,
                                                                const std::shared_ptr<arrow::Schema>& schema) {
  switch (format) {
    case FileFormat::Csv:
      return make_csv_writer(fd);
    case FileFormat::JsonArray:
      return make_json_writer(fd, false);
    case FileFormat::JsonLines:
      return make_json_writer(fd, true);
    case FileFormat::Parquet:
      return make_parquet_writer(fd, schema);
  }
  ::close(fd);
  return arrow::Status::Invalid("unknown file format");
}

Expected<Ok, WriteError> write_result_file(FileFormat format, std::string_view path,
                                           const std::shared_ptr<arrow::Schema>& schema, const BatchSource& next) {
  if (path.find('\0') != std::string_view::npos) return WriteError{"Io error: file name contained an unexpected NUL byte"};
  if (path.empty()) return io_error(ENOENT);
  std::string target(path);
  // A link is replaced by way of its target, as writing through it would.
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved) != nullptr) target = resolved;
  }
  mode_t mode;
  bool replacing = stat(target.c_str(), &st) == 0;
  if (replacing) {
    if (S_ISDIR(st.st_mode)) return io_error(EISDIR);
    // Renaming over a device, FIFO or socket would replace the node itself.
    if (!S_ISREG(st.st_mode)) return WriteError{"Io error: not a regular file"};
    // A file the caller may not write is not replaced behind its back.
    if (access(target.c_str(), W_OK) != 0) return io_error(errno);
    mode = st.st_mode & 07777;
  } else {
    mode = 0666 & ~process_umask();
  }
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Short enough for any file-name limit, whatever the length of the target's name.
  std::string temp = folder + "/." + base.substr(0, 64) + ".part-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  if (replacing) (void)!fchown(fd, st.st_uid, st.st_gid);  // kept where the process may do so
  if (fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    unlink(temp.c_str());
    return io_error(err);
  }
  auto discard = [&](std::string text) {
    unlink(temp.c_str());
    return WriteError{std::move(text)};
  };
  auto writer = make_result_writer(format, fd, schema);
  if (!writer.ok()) return discard(writer.status().message());
  arrow::Status written;
  try {
    written = write_all_batches(**writer, next);
  } catch (const std::exception& e) {  // a thread that cannot be started, memory exhausted
    written = writer_failure(std::string("Io error: ") + e.what());
  }
  if (!written.ok()) {
    writer->reset();
    return discard(written.message());
  }
  auto finished = (*writer)->finish();
  writer->reset();
  if (!finished.ok()) return discard(finished.message());
  if (rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return io_error(err);
  }
  return Ok{};
}

}  // namespace morvane::flight

