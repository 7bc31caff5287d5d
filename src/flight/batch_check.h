// The check that every record batch received over Flight passes before anything reads its values.
#pragma once

#include <arrow/array/data.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::flight {

// Arrow's IPC reader checks only what it needs to build a batch (buffer sizes, the first and last
// offset), so a server can send offsets that point anywhere between them, negative ones, or
// dictionary indices past the dictionary. This check makes sure that every length, offset, view and
// index of a batch, its nested children and its dictionaries lies within the batch's own buffers.
//
// Text must be UTF-8 as well, in every string, large_string and string_view value (nested, in a
// dictionary, as run-end encoded values or as extension storage) and in every field name, nested
// ones too: the writers would otherwise put bytes in a CSV or JSON file that is not UTF-8, and
// pyarrow would hand out a table that fails its own validation. A null's bytes are not text.
//
// A dictionary is shared by the batches of one endpoint; one already checked with the previous
// batch is not checked again (its indices always are). So are the field names of a schema shared
// by the batches.
class BatchCheck {
 public:
  // OK, or Invalid naming the column and the fault (a printable() text).
  arrow::Status check(const arrow::RecordBatch& batch);

 private:
  // The dictionaries checked with the previous batch, held so that their addresses stay theirs.
  std::vector<std::shared_ptr<arrow::ArrayData>> checked_dictionaries_;
  std::shared_ptr<arrow::Schema> checked_schema_;  // whose field names are UTF-8
};

// OK when every field name of `schema`, nested ones too, is UTF-8; Invalid naming the column
// otherwise (a printable() text).
arrow::Status check_field_names(const arrow::Schema& schema);

// `text` itself when it is UTF-8; otherwise each byte that is no part of a well-formed sequence
// is written as \xNN (lower-case hex), as Python's "backslashreplace" reads it, so that an error
// text can name a column whose name is not UTF-8.
std::string printable(std::string_view text);

}  // namespace morvane::flight
