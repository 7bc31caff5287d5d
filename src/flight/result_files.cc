// The pipeline that feeds a writer and the write that replaces the target on success; see result_files.h.
#include "flight/result_files.h"

#include <arrow/util/align_util.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/thread_pool.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "flight/placed_file.h"
#include "flight/text_writer.h"
#include "flight/write_behind.h"

namespace morvane::flight {
namespace {

constexpr const char kTimedOut[] = "query execution timed out";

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
  PlacedFile file;
  // The deadline counts from the call, which may wait for a leased target before anything is read.
  WriteChecks checks(limits);
  // A check that stopped the write names the failure, whatever the stop caused on its way out.
  auto failed = [&](std::string text) -> WriteError {
    file.discard();
    if (auto stopped = checks.stopped()) return *stopped;
    return WriteError{std::move(text)};
  };
  auto keep_waiting = [&checks] { return checks.check().ok(); };
  if (auto placed = file.create(path, keep_waiting); !placed) return failed(std::move(placed.error()));
  auto writer = make_result_writer(format, file.take_fd(), schema, checks.poll());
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
  // while the file is put in place is seen only after that.
  if (arrow::Status stop = checks.check(); !stop.ok()) return failed(stop.message());
  if (auto published = file.publish(); !published) return failed(std::move(published.error()));
  return Ok{};
}

}  // namespace morvane::flight
