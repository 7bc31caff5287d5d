// Parquet through Arrow's writer, with the Arrow schema stored in the file.
#include <arrow/io/interfaces.h>
#include <arrow/type.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/io_util.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "flight/result_writer.h"
#include "flight/text_writer.h"
#include "flight/write_behind.h"

namespace morvane::flight {
namespace {

// The writer's text, with the system's description of the cause where the file's own write failed
// (a full disk, a file-size limit), which Arrow keeps beside its text.
arrow::Status parquet_failure(const arrow::Status& status) {
  std::string text = "Parquet argument error: " + status.message();
  if (int err = arrow::internal::ErrnoFromStatus(status); err != 0) text += std::string(": ") + std::strerror(err);
  return writer_failure(text);
}

// The file as Arrow's writer sees it: its writes are gathered into chunks of 1 MiB, which a thread
// of their own hands to the system, at most 8 MiB behind. Closing a row group writes all its
// encoded pages at once, and encoding goes on meanwhile instead of waiting for the page cache.
class BackgroundFile final : public arrow::io::OutputStream {
 public:
  static constexpr size_t kChunk = 1 << 20;
  static constexpr int64_t kMostBehind = 8 << 20;

  // `poll` runs while a write waits for the thread, and ends the wait with its failure.
  BackgroundFile(int fd, Poll poll) : out_(fd), poll_(std::move(poll)) {}
  ~BackgroundFile() override { abandon(); }

  arrow::Status Write(const void* data, int64_t nbytes) override {
    if (closed_) return arrow::Status::Invalid("the file is closed");
    const auto* bytes = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(nbytes);
    while (left > 0) {
      if (chunk_.capacity() < kChunk) chunk_.reserve(kChunk);
      size_t take = std::min(left, kChunk - chunk_.size());
      chunk_.append(bytes, take);
      bytes += take;
      left -= take;
      if (chunk_.size() == kChunk) ARROW_RETURN_NOT_OK(hand_over());
    }
    position_ += nbytes;
    return arrow::Status::OK();
  }

  arrow::Result<int64_t> Tell() const override { return position_; }
  bool closed() const override { return closed_; }

  // Hands what was written to the thread, as a buffered stream hands it to its file; Close() waits
  // until the system has it all.
  arrow::Status Flush() override { return hand_over(); }

  arrow::Status Close() override {
    if (closed_) return arrow::Status::OK();
    closed_ = true;
    arrow::Status flushed = hand_over();
    arrow::Status written = behind_.finish(poll_);
    if (!written.ok()) behind_.give_up();  // a write still going on must end before the file goes
    int err = out_.close();
    if (!flushed.ok()) return flushed;
    if (!written.ok()) return written;
    return err == 0 ? arrow::Status::OK() : arrow::internal::IOErrorFromErrno(err, "Error closing file");
  }

  // Closes the file without writing what is still pending (a write already under way ends first).
  void abandon() {
    closed_ = true;
    behind_.give_up();
    (void)out_.close();
  }

 private:
  // Queues the chunk being filled; waits while the thread is too far behind.
  arrow::Status hand_over() {
    if (chunk_.empty()) return arrow::Status::OK();
    ARROW_RETURN_NOT_OK(behind_.wait_for_room(poll_));
    int64_t size = static_cast<int64_t>(chunk_.size());
    behind_.push(size, [out = &out_, chunk = std::move(chunk_)](bool write) {
      int err = write ? out->write_all(chunk) : 0;
      return err == 0 ? arrow::Status::OK() : arrow::internal::IOErrorFromErrno(err, "Error writing bytes to file");
    });
    chunk_ = std::string();
    return arrow::Status::OK();
  }

  OwnedFd out_;
  std::string chunk_;     // being filled, by the thread that calls Write
  int64_t position_ = 0;  // bytes written, as Arrow's writer counts them
  bool closed_ = false;
  Poll poll_;
  WriteBehind behind_{SIZE_MAX, kMostBehind};  // last: its thread ends before the rest goes
};

// Rows handed to Arrow's writer at once from a long batch: about this much of its data.
constexpr int64_t kParquetSliceBytes = 8 << 20;

class ParquetWriter : public ResultWriter {
 public:
  static arrow::Result<std::unique_ptr<ResultWriter>> make(int fd, const std::shared_ptr<arrow::Schema>& schema,
                                                           Poll poll) {
    auto sink = std::make_shared<BackgroundFile>(fd, poll);
    auto properties = parquet::default_writer_properties();
    auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->set_use_threads(true)->build();
    auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink, properties,
                                                   arrow_properties);
    if (!writer.ok()) {
      sink->abandon();
      return parquet_failure(writer.status());
    }
    return std::unique_ptr<ResultWriter>(
        new ParquetWriter(std::move(sink), std::move(*writer), *properties, std::move(poll)));
  }

  // Discarded unfinished: nothing more is written (Arrow's writer, going next, finds the file closed).
  ~ParquetWriter() override {
    if (sink_ != nullptr) sink_->abandon();
  }

  arrow::Status write_batch(const arrow::RecordBatch& batch) override {
    if (batch.num_rows() == 0) return arrow::Status::OK();
    // Arrow's writer would take a batch whose columns merely fit the file's, whatever their names.
    if (!batch.schema()->Equals(*writer_->schema(), false)) {
      return writer_failure("Parquet argument error: a batch's schema differs from the file's");
    }
    // A row group is closed once the data written into it reaches the bound, before the batch that
    // would go over it. Arrow's writer encodes each batch at once, its columns side by side, and keeps
    // only the encoded pages of the open row group.
    if (group_bytes_ >= kParquetRowGroupBytes) {
      group_bytes_ = 0;
      auto closed = writer_->NewBufferedRowGroup();
      if (!closed.ok()) return parquet_failure(closed);
    }
    auto referenced = arrow::util::ReferencedBufferSize(batch);
    int64_t bytes = referenced.ok() ? *referenced : arrow::util::TotalBufferSize(batch);
    group_bytes_ += bytes;
    return write_in_slices(batch, bytes);
  }

  arrow::Status finish() override {
    // Arrow's Close() runs the poll only where it writes to the file; a stop seen before it leaves
    // the file unfinished (the destructor abandons it).
    if (poll_ != nullptr) ARROW_RETURN_NOT_OK(poll_());
    auto status = writer_->Close();
    auto closed = sink_->Close();
    sink_.reset();
    if (!status.ok()) return parquet_failure(status);
    if (closed.ok()) return closed;
    int err = arrow::internal::ErrnoFromStatus(closed);
    return err != 0 ? io_failure(err) : writer_failure("Io error: " + closed.message());
  }

 private:
  ParquetWriter(std::shared_ptr<BackgroundFile> sink, std::unique_ptr<parquet::arrow::FileWriter> writer,
                const parquet::WriterProperties& properties, Poll poll)
      : sink_(std::move(sink)),
        writer_(std::move(writer)),
        mini_batch_(std::max<int64_t>(1, properties.write_batch_size())),
        poll_(std::move(poll)) {}

  // Hands the batch to Arrow's writer a slice of rows at a time, with the poll after each slice, so
  // a long batch (a null column declares any number of rows at no cost) ends at a deadline or an
  // interrupt, and a stop that came while Arrow's writer worked on a batch that is not cut (a few
  // rows of huge values) is seen as soon as it returns. Arrow's writer ends its row groups by
  // counting rows, wherever a call begins, so the slices make the row groups that the whole batch
  // makes (and, as the tests check, the same bytes); each holds a whole number of the writer's
  // mini-batches, as the whole batch is encoded.
  arrow::Status write_in_slices(const arrow::RecordBatch& batch, int64_t bytes) {
    const int64_t rows = batch.num_rows();
    int64_t per_slice = slice_rows(batch, bytes, kParquetSliceBytes);
    if (per_slice >= mini_batch_) per_slice -= per_slice % mini_batch_;
    auto write = [&](const arrow::RecordBatch& slice) -> arrow::Status {
      auto status = writer_->WriteRecordBatch(slice);
      if (!status.ok()) return parquet_failure(status);
      return poll_ != nullptr ? poll_() : arrow::Status::OK();
    };
    if (per_slice >= rows) return write(batch);
    for (int64_t offset = 0; offset < rows; offset += std::min(per_slice, rows - offset)) {
      ARROW_RETURN_NOT_OK(write(*batch.Slice(offset, std::min(per_slice, rows - offset))));
    }
    return arrow::Status::OK();
  }

  std::shared_ptr<BackgroundFile> sink_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
  const int64_t mini_batch_;  // the rows Arrow's writer encodes at a time
  Poll poll_;
  int64_t group_bytes_ = 0;  // Arrow data written into the open row group
};

}  // namespace

arrow::Result<std::unique_ptr<ResultWriter>> make_parquet_writer(int fd, const std::shared_ptr<arrow::Schema>& schema,
                                                                 Poll poll) {
  return ParquetWriter::make(fd, schema, std::move(poll));
}

}  // namespace morvane::flight
