// Parquet through Arrow's writer, with the Arrow schema stored in the file.
#include <arrow/io/file.h>
#include <arrow/type.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <unistd.h>

#include "flight/result_writer.h"

namespace morvane::flight {
namespace {

arrow::Status parquet_failure(const arrow::Status& status) {
  return writer_failure("Parquet argument error: " + status.message());
}

class ParquetWriter : public ResultWriter {
 public:
  static arrow::Result<std::unique_ptr<ResultWriter>> make(int fd, const std::shared_ptr<arrow::Schema>& schema) {
    auto sink = arrow::io::FileOutputStream::Open(fd);
    if (!sink.ok()) {
      ::close(fd);
      return parquet_failure(sink.status());
    }
    auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->set_use_threads(true)->build();
    auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), *sink,
                                                   parquet::default_writer_properties(), arrow_properties);
    if (!writer.ok()) {
      (void)(*sink)->Close();
      return parquet_failure(writer.status());
    }
    return std::unique_ptr<ResultWriter>(new ParquetWriter(std::move(*sink), std::move(*writer)));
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
  ParquetWriter(std::shared_ptr<arrow::io::FileOutputStream> sink, std::unique_ptr<parquet::arrow::FileWriter> writer)
      : sink_(std::move(sink)), writer_(std::move(writer)) {}

  std::shared_ptr<arrow::io::FileOutputStream> sink_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
};

}  // namespace

arrow::Result<std::unique_ptr<ResultWriter>> make_parquet_writer(int fd, const std::shared_ptr<arrow::Schema>& schema) {
  return ParquetWriter::make(fd, schema);
}

}  // namespace morvane::flight
