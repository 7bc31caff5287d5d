// A writer of one result file format, and the factories of the four formats; the file handling
// around them is in result_files.h.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "flight/write_behind.h"

namespace morvane::flight {

// Writes one format into an open file descriptor. The file is closed by finish() or by the
// destructor. A failure's message is its whole text, with its kind's prefix ("Io error: ", ...).
class ResultWriter {
 public:
  virtual ~ResultWriter() = default;
  virtual arrow::Status write_batch(const arrow::RecordBatch& batch) = 0;
  virtual arrow::Status finish() = 0;
};

// Statuses of our writers carry their whole display text as the message.
inline arrow::Status writer_failure(std::string text) { return arrow::Status::IOError(std::move(text)); }
arrow::Status io_failure(int err);

// A Parquet row group holds the batches that arrive until their Arrow data reaches this size (or the
// end): the Parquet writer keeps the open row group's encoded pages, so this bounds its window.
inline constexpr int64_t kParquetRowGroupBytes = 32 << 20;

// Each takes over `fd`. Only the Parquet writer can fail to be created. The Parquet writer hands
// Arrow's writer a long batch in slices of rows and runs `poll` after each of them, before it
// finishes the file and in its waits for the file, so that a deadline or an interrupt ends it inside
// a batch; the text writers are fed in slices by their caller.
std::unique_ptr<ResultWriter> make_csv_writer(int fd);
std::unique_ptr<ResultWriter> make_json_writer(int fd, bool lines);  // lines: JSON lines, else one array
arrow::Result<std::unique_ptr<ResultWriter>> make_parquet_writer(int fd, const std::shared_ptr<arrow::Schema>& schema,
                                                                 Poll poll = nullptr);

// The most values (rows times columns) that one slice of a batch holds, for every writer: a batch of
// many cheap rows (a null column costs no bytes) is still written a bounded piece at a time.
inline constexpr int64_t kSliceValues = 1 << 20;

// The rows of one slice of a batch whose buffers hold `bytes`: about `slice_bytes` of its data, and
// at most kSliceValues values.
inline int64_t slice_rows(const arrow::RecordBatch& batch, int64_t bytes, int64_t slice_bytes) {
  int64_t rows = batch.num_rows();
  int64_t slices = std::max<int64_t>(1, bytes / slice_bytes);
  int64_t per_slice = std::max<int64_t>(1, rows / slices + (rows % slices != 0 ? 1 : 0));
  return std::min(per_slice, std::max<int64_t>(1, kSliceValues / std::max(1, batch.num_columns())));
}

}  // namespace morvane::flight
