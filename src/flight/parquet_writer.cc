// Parquet through Arrow's writer, with the Arrow schema stored in the file.
#include <arrow/io/interfaces.h>
#include <arrow/type.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/io_util.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "flight/result_writer.h"
#include "flight/text_writer.h"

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
  static constexpr size_t kMostBehind = 8 << 20;

  explicit BackgroundFile(int fd) : out_(fd), thread_([this] { run(); }) {}
  ~BackgroundFile() override { static_cast<void>(Close()); }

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
    arrow::Status flushed = hand_over();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return behind_ == 0; });
      if (flushed.ok()) flushed = failed_;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    closed_ = true;
    int err = out_.close();
    if (!flushed.ok()) return flushed;
    return err == 0 ? arrow::Status::OK() : arrow::internal::IOErrorFromErrno(err, "Error closing file");
  }

 private:
  // Queues the chunk being filled; waits while the thread is too far behind.
  arrow::Status hand_over() {
    if (chunk_.empty()) return arrow::Status::OK();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return behind_ < kMostBehind || !failed_.ok(); });
    if (!failed_.ok()) return failed_;
    behind_ += chunk_.size();
    queue_.push_back(std::move(chunk_));
    chunk_ = std::string();
    changed_.notify_all();
    return arrow::Status::OK();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      bool write = failed_.ok();  // after a failure the rest is dropped
      lock.unlock();
      int err = write ? out_.write_all(chunk) : 0;
      lock.lock();
      if (err != 0 && failed_.ok()) failed_ = arrow::internal::IOErrorFromErrno(err, "Error writing bytes to file");
      behind_ -= chunk.size();
      changed_.notify_all();
    }
  }

  OwnedFd out_;
  std::string chunk_;     // being filled; only the writer's thread touches it
  int64_t position_ = 0;  // bytes written, as Arrow's writer counts them
  bool closed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  size_t behind_ = 0;  // bytes queued or being written
  bool stopping_ = false;
  arrow::Status failed_;
  std::thread thread_;  // last: starts once the rest is made
};

class ParquetWriter : public ResultWriter {
 public:
  static arrow::Result<std::unique_ptr<ResultWriter>> make(int fd, const std::shared_ptr<arrow::Schema>& schema) {
    std::shared_ptr<arrow::io::OutputStream> sink = std::make_shared<BackgroundFile>(fd);
    auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->set_use_threads(true)->build();
    auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink,
                                                   parquet::default_writer_properties(), arrow_properties);
    if (!writer.ok()) {
      (void)sink->Close();
      return parquet_failure(writer.status());
    }
    return std::unique_ptr<ResultWriter>(new ParquetWriter(std::move(sink), std::move(*writer)));
  }

  ~ParquetWriter() override {
    if (sink_ != nullptr) (void)sink_->Close();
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
    auto bytes = arrow::util::ReferencedBufferSize(batch);
    group_bytes_ += bytes.ok() ? *bytes : arrow::util::TotalBufferSize(batch);
    auto status = writer_->WriteRecordBatch(batch);
    return status.ok() ? status : parquet_failure(status);
  }

  arrow::Status finish() override {
    auto status = writer_->Close();
    auto closed = sink_->Close();
    sink_.reset();
    if (!status.ok()) return parquet_failure(status);
    if (closed.ok()) return closed;
    int err = arrow::internal::ErrnoFromStatus(closed);
    return err != 0 ? io_failure(err) : writer_failure("Io error: " + closed.message());
  }

 private:
  ParquetWriter(std::shared_ptr<arrow::io::OutputStream> sink, std::unique_ptr<parquet::arrow::FileWriter> writer)
      : sink_(std::move(sink)), writer_(std::move(writer)) {}

  std::shared_ptr<arrow::io::OutputStream> sink_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
  int64_t group_bytes_ = 0;  // Arrow data written into the open row group
};

}  // namespace

arrow::Result<std::unique_ptr<ResultWriter>> make_parquet_writer(int fd, const std::shared_ptr<arrow::Schema>& schema) {
  return ParquetWriter::make(fd, schema);
}

}  // namespace morvane::flight
