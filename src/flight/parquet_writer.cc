// Parquet through Arrow's writer, with the Arrow schema stored in the file.
#include <arrow/io/buffered.h>
#include <arrow/io/file.h>
#include <arrow/type.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/io_util.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "flight/result_writer.h"

namespace morvane::flight {
namespace {

// The writer's text, with the system's description of the cause where the file's own write failed
// (a full disk, a file-size limit), which Arrow keeps beside its text.
arrow::Status parquet_failure(const arrow::Status& status) {
  std::string text = "Parquet argument error: " + status.message();
  if (int err = arrow::internal::ErrnoFromStatus(status); err != 0) text += std::string(": ") + std::strerror(err);
  return writer_failure(text);
}

// Small writes of the encoder (page headers, levels) gathered into one system call.
constexpr int64_t kWriteBuffer = 1 << 20;

class ParquetWriter : public ResultWriter {
 public:
  static arrow::Result<std::unique_ptr<ResultWriter>> make(int fd, const std::shared_ptr<arrow::Schema>& schema) {
    auto sink = arrow::io::FileOutputStream::Open(fd);
    if (!sink.ok()) {
      ::close(fd);
      return parquet_failure(sink.status());
    }
    auto buffered = arrow::io::BufferedOutputStream::Create(kWriteBuffer, arrow::default_memory_pool(), *sink);
    if (!buffered.ok()) {
      (void)(*sink)->Close();
      return parquet_failure(buffered.status());
    }
    auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->set_use_threads(true)->build();
    auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), *buffered,
                                                   parquet::default_writer_properties(), arrow_properties);
    if (!writer.ok()) {
      (void)(*buffered)->Close();
      return parquet_failure(writer.status());
    }
    return std::unique_ptr<ResultWriter>(new ParquetWriter(std::move(*buffered), std::move(*writer)));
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
    return closed.ok() ? closed : writer_failure("Io error: " + closed.message());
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
