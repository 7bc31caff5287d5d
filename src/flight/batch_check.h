// The check that every record batch received over Flight passes before anything reads its values.
#pragma once

#include <arrow/array/data.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>

#include <memory>
#include <vector>

namespace morvane::flight {

// Arrow's IPC reader checks only what it needs to build a batch (buffer sizes, the first and last
// offset), so a server can send offsets that point anywhere between them, negative ones, or
// dictionary indices past the dictionary. This check makes sure that every length, offset, view and
// index of a batch, its nested children and its dictionaries lies within the batch's own buffers.
//
// Text is not checked for valid UTF-8: a broken sequence is no fault of memory (the writers copy
// bytes, pyarrow's conversion to str raises), and checking it would make the check about six times
// as costly on a result with a short text column (10 ms against 58 ms for 10 million rows).
//
// A dictionary is shared by the batches of one endpoint; one already checked with the previous
// batch is not checked again (its indices always are).
class BatchCheck {
 public:
  // OK, or Invalid naming the column and the fault.
  arrow::Status check(const arrow::RecordBatch& batch);

 private:
  // The dictionaries checked with the previous batch, held so that their addresses stay theirs.
  std::vector<std::shared_ptr<arrow::ArrayData>> checked_dictionaries_;
};

}  // namespace morvane::flight
