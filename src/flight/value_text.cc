#include "flight/value_text.h"

#include <arrow/compute/cast.h>

namespace morvane::flight {

bool is_nested_type(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::STRUCT:
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
    case arrow::Type::MAP:
      return true;
    case arrow::Type::DICTIONARY:
      return is_nested_type(*static_cast<const arrow::DictionaryType&>(type).value_type());
    case arrow::Type::RUN_END_ENCODED:
      return is_nested_type(*static_cast<const arrow::RunEndEncodedType&>(type).value_type());
    default:
      return false;
  }
}

arrow::Result<ValueText> ValueText::make(const std::shared_ptr<arrow::Array>& array) {
  if (array->type_id() == arrow::Type::DICTIONARY) {
    const auto& type = static_cast<const arrow::DictionaryType&>(*array->type());
    ARROW_ASSIGN_OR_RAISE(auto plain, arrow::compute::Cast(*array, type.value_type()));
    return make(plain);
  }
  ValueText column;
  column.array_ = array;
  const auto& data = *array->data();
  auto values_of = [&](size_t width) {
    return data.buffers[1] == nullptr ? nullptr : data.buffers[1]->data() + data.offset * static_cast<int64_t>(width);
  };
  switch (array->type_id()) {
    case arrow::Type::INT8: column.kind_ = Kind::Int8; column.values_ = values_of(1); return column;
    case arrow::Type::INT16: column.kind_ = Kind::Int16; column.values_ = values_of(2); return column;
    case arrow::Type::INT32: column.kind_ = Kind::Int32; column.values_ = values_of(4); return column;
    case arrow::Type::INT64: column.kind_ = Kind::Int64; column.values_ = values_of(8); return column;
    case arrow::Type::UINT8: column.kind_ = Kind::UInt8; column.values_ = values_of(1); return column;
    case arrow::Type::UINT16: column.kind_ = Kind::UInt16; column.values_ = values_of(2); return column;
    case arrow::Type::UINT32: column.kind_ = Kind::UInt32; column.values_ = values_of(4); return column;
    case arrow::Type::UINT64: column.kind_ = Kind::UInt64; column.values_ = values_of(8); return column;
    case arrow::Type::HALF_FLOAT: column.kind_ = Kind::Half; column.values_ = values_of(2); return column;
    case arrow::Type::FLOAT: column.kind_ = Kind::Float; column.values_ = values_of(4); return column;
    case arrow::Type::DOUBLE: column.kind_ = Kind::Double; column.values_ = values_of(8); return column;
    case arrow::Type::BOOL: column.kind_ = Kind::Bool; return column;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
      column.kind_ = Kind::Text;
      column.text_ = array;
      column.quotable_ = true;
      return column;
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::FIXED_SIZE_BINARY:
      column.kind_ = Kind::Hex;
      return column;
    default:
      break;
  }
  ARROW_ASSIGN_OR_RAISE(auto cast, arrow::compute::Cast(*array, arrow::large_utf8()));
  column.kind_ = Kind::Text;
  column.text_ = std::move(cast);
  // Dates, times, timestamps, durations and decimals never hold a delimiter or a quote.
  column.quotable_ = !(arrow::is_temporal(array->type_id()) || arrow::is_decimal(array->type_id()));
  return column;
}

void ValueText::append_half(uint16_t bits, std::string& out) {
  float value = arrow::util::Float16::FromBits(bits).ToFloat();
  if (std::isfinite(value)) {
    char digits[64];
    for (int precision = 1; precision <= 9; ++precision) {
      auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, precision).ptr;
      float back = 0;
      std::from_chars(digits, end, back);
      if (arrow::util::Float16::FromFloat(back).bits() == bits) return append_number(back, out);
    }
  }
  append_number(value, out);
}

}  // namespace morvane::flight
