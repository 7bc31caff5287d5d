/*
 * Prepares one Arrow column for text output: plain_values strips dictionary and extension layers,
 * then ValueText::make maps the plain type to a Kind with a pointer to its fixed-width values and
 * any unit, zone or decimal details, which the header's inline append reads row by row.
 * is_nested_type tells the writers which columns have no CSV field, looking through the same
 * wrappers and run-end encoding.
 */
#include "flight/value_text.h"

#include <arrow/compute/cast.h>

namespace morvane::flight {

// Wrapped types are judged by what they wrap, so a dictionary of lists or an extension over a
// struct counts as nested; a run-end encoded column of plain values does not.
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
    case arrow::Type::EXTENSION:
      return is_nested_type(*static_cast<const arrow::ExtensionType&>(type).storage_type());
    default:
      return false;
  }
}

// Unwraps one layer per pass until the type is neither, so an extension whose storage is
// dictionary-encoded loses both; a failed cast ends it with Arrow's error.
arrow::Result<std::shared_ptr<arrow::Array>> plain_values(const std::shared_ptr<arrow::Array>& array) {
  std::shared_ptr<arrow::Array> plain = array;
  for (;;) {
    switch (plain->type_id()) {
      case arrow::Type::DICTIONARY: {
        const auto& type = static_cast<const arrow::DictionaryType&>(*plain->type());
        // Casting to the value type decodes the dictionary: each index becomes its value and a
        // null index stays null.
        ARROW_ASSIGN_OR_RAISE(plain, arrow::compute::Cast(*plain, type.value_type()));
        break;
      }
      case arrow::Type::EXTENSION:
        plain = static_cast<const arrow::ExtensionArray&>(*plain).storage();
        break;
      default:
        return plain;
    }
  }
}

namespace {

// Units per second and the count of fraction digits the time texts show; the default case is
// nanoseconds.
TimeScale scale_of(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return {1, 0};
    case arrow::TimeUnit::MILLI: return {1'000, 3};
    case arrow::TimeUnit::MICRO: return {1'000'000, 6};
    default: return {1'000'000'000, 9};
  }
}

}  // namespace

arrow::Result<ValueText> ValueText::make(const std::shared_ptr<arrow::Array>& array) {
  ValueText column;
  ARROW_ASSIGN_OR_RAISE(column.array_, plain_values(array));
  const arrow::Array& plain = *column.array_;
  const auto& data = *plain.data();
  // Start of the column's values in buffer 1, past the array's offset: an int32 slice at offset 3
  // starts 12 bytes in; a missing buffer gives a null pointer.
  auto values_of = [&](size_t width) {
    return data.buffers[1] == nullptr ? nullptr : data.buffers[1]->data() + data.offset * static_cast<int64_t>(width);
  };
  switch (plain.type_id()) {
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
    case arrow::Type::DURATION: column.kind_ = Kind::Int64; column.values_ = values_of(8); return column;
    case arrow::Type::DATE32: column.kind_ = Kind::Date32; column.values_ = values_of(4); return column;
    case arrow::Type::DATE64: column.kind_ = Kind::Date64; column.values_ = values_of(8); return column;
    case arrow::Type::BOOL: column.kind_ = Kind::Bool; return column;
    case arrow::Type::NA: column.kind_ = Kind::Null; return column;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
      // Only text columns are quotable and set text_, which text() reads; binary becomes hex
      // digits that never need quoting.
      column.kind_ = Kind::Text;
      column.text_ = column.array_;
      column.quotable_ = true;
      return column;
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::FIXED_SIZE_BINARY:
      column.kind_ = Kind::Hex;
      return column;
    case arrow::Type::TIME32:
    case arrow::Type::TIME64: {
      bool narrow = plain.type_id() == arrow::Type::TIME32;
      column.kind_ = narrow ? Kind::Time32 : Kind::Time64;
      column.values_ = values_of(narrow ? 4 : 8);
      column.scale_ = scale_of(static_cast<const arrow::TimeType&>(*plain.type()).unit());
      return column;
    }
    case arrow::Type::TIMESTAMP: {
      const auto& type = static_cast<const arrow::TimestampType&>(*plain.type());
      column.kind_ = Kind::Timestamp;
      column.values_ = values_of(8);
      column.scale_ = scale_of(type.unit());
      // Only the exact name "UTC" is shown as UTC; another named zone takes its offsets from
      // ZoneOffsets, whose make can fail, and an empty zone keeps ZoneForm::None.
      if (type.timezone() == "UTC") {
        column.zone_ = ZoneForm::Utc;
      } else if (!type.timezone().empty()) {
        column.zone_ = ZoneForm::Offset;
        ARROW_ASSIGN_OR_RAISE(column.offsets_, ZoneOffsets::make(type.timezone()));
      }
      return column;
    }
    case arrow::Type::DECIMAL32:
    case arrow::Type::DECIMAL64:
    case arrow::Type::DECIMAL128:
    case arrow::Type::DECIMAL256: {
      const auto& type = static_cast<const arrow::DecimalType&>(*plain.type());
      column.kind_ = Kind::Decimal;
      column.decimal_width_ = type.byte_width();
      column.decimal_scale_ = type.scale();
      column.values_ = values_of(static_cast<size_t>(type.byte_width()));
      return column;
    }
    default:
      return arrow::Status::NotImplemented("Unsupported data type: ", plain.type()->ToString());
  }
}

void ValueText::append_half(uint16_t bits, std::string& out) {
  float value = arrow::util::Float16::FromBits(bits).ToFloat();
  if (std::isfinite(value)) {
    char digits[64];
    // Tries 1 to 9 significant digits and keeps the first that reads back to the same half bits; 9
    // digits reproduce any float exactly, so a finite value always returns here.
    for (int precision = 1; precision <= 9; ++precision) {
      auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, precision).ptr;
      float back = 0;
      std::from_chars(digits, end, back);
      // The read-back float is appended rather than value, so the text is that decimal's shortest
      // float form: a half nearest 0.1 reads back as 0.1f, written "0.1".
      if (arrow::util::Float16::FromFloat(back).bits() == bits) return append_number(back, out);
    }
  }
  // Infinities and NaN skip the search and are written as to_chars writes the float.
  append_number(value, out);
}

}  // namespace morvane::flight
