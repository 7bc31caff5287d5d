// The row source behind BatchStreamRowIterator: yields one dict per result row.
#pragma once

#include <memory>

#include "python/error.h"

namespace morvane::py {

class RowSource {
 public:
  virtual ~RowSource() = default;
  // The next row as a new dict, an empty Object at the end, or the failure.
  virtual Result<Object> next_row() = 0;
};

Result<Object> create_row_iterator_object(std::unique_ptr<RowSource> rows);

}  // namespace morvane::py
