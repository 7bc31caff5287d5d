// Query results across the Arrow C stream interface: the lazy result stream handed out by the
// fetch, and the reading side used by the table collection and the file writers.
#pragma once

#include <arrow/c/abi.h>
#include <errno.h>
#include <arrow/record_batch.h>
#include <arrow/result.h>

#include <memory>
#include <string>
#include <vector>

#include "flight/fetch.h"

namespace morvane::flight {

// get_next codes of the streams made here (see abi.h).
inline constexpr int kItemFailed = EIO;        // a failed item; reading may go on
inline constexpr int kInterrupted = EINTR;       // the interrupt check stopped the wait; reading may go on

// Whether two schemas have the same fields in number, name and type (nullability and metadata
// aside).
bool same_fields(const arrow::Schema& a, const arrow::Schema& b);

// Moves `stream` into `out`. A batch whose fields differ from the result schema keeps its own
// schema, which get_schema answers once get_next has handed the batch out; every other batch is
// presented under the result schema. Whether such a batch is refused is its consumer's matter.
void export_result_stream(std::unique_ptr<ResultStream> stream, ArrowArrayStream* out);

// Reads a C stream that it takes over (the source is marked released).
class StreamSource {
 public:
  static arrow::Result<std::unique_ptr<StreamSource>> open(ArrowArrayStream* source);
  ~StreamSource();

  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }
  // The next batch (under its own schema, which may differ from schema()), nullptr at the end, or
  // a failure; *code is the producer's get_next code.
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> next(int* code);

 private:
  ArrowArrayStream stream_{};
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace morvane::flight
