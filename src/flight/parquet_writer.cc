// Parquet through Arrow's writer, with the Arrow schema stored in the file.
#include <arrow/io/buffered.h>
#include <arrow/io/file.h>
#include <arrow/table.h>
#include <arrow/type.h>
#include <arrow/util/byte_size.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <unistd.h>

#include <vector>

#include "flight/result_writer.h"

namespace morvane::flight {
namespace {

arrow::Status parquet_failure(const arrow::Status& status) {
  return writer_failure("Parquet argument error: " + status.message());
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
    pending_.push_back(arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), batch.column_data()));
    pending_rows_ += batch.num_rows();
    auto bytes = arrow::util::ReferencedBufferSize(batch);
    pending_bytes_ += bytes.ok() ? *bytes : arrow::util::TotalBufferSize(batch);
    return pending_bytes_ >= kParquetRowGroupBytes ? write_row_group() : arrow::Status::OK();
  }

  arrow::Status finish() override {
    auto status = write_row_group();
    if (status.ok()) status = writer_->Close();
    auto closed = sink_->Close();
    sink_.reset();
    if (!status.ok()) return parquet_failure(status);
    return closed.ok() ? closed : writer_failure("Io error: " + closed.message());
  }

 private:
  // The batches gathered so far, written as one row group and released.
  arrow::Status write_row_group() {
    if (pending_.empty()) return arrow::Status::OK();
    auto table = arrow::Table::FromRecordBatches(writer_->schema(), std::move(pending_));
    pending_.clear();
    int64_t rows = pending_rows_;
    pending_rows_ = 0;
    pending_bytes_ = 0;
    if (!table.ok()) return parquet_failure(table.status());
    auto status = writer_->WriteTable(**table, rows);
    return status.ok() ? status : parquet_failure(status);
  }

  ParquetWriter(std::shared_ptr<arrow::io::OutputStream> sink, std::unique_ptr<parquet::arrow::FileWriter> writer)
      : sink_(std::move(sink)), writer_(std::move(writer)) {}

  std::shared_ptr<arrow::io::OutputStream> sink_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> pending_;
  int64_t pending_rows_ = 0;
  int64_t pending_bytes_ = 0;
};

}  // namespace

arrow::Result<std::unique_ptr<ResultWriter>> make_parquet_writer(int fd, const std::shared_ptr<arrow::Schema>& schema) {
  return ParquetWriter::make(fd, schema);
}

}  // namespace morvane::flight
