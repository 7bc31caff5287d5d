// The text of a column's values, shared by the CSV and JSON writers.
#pragma once

#include <arrow/array.h>
#include <arrow/result.h>
#include <arrow/util/float16.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "flight/date_time_text.h"
#include "flight/decimal_text.h"
#include "flight/zone_offsets.h"

namespace morvane::flight {

// Lists, structs, unions and maps (also behind a dictionary, run-end encoding or an extension type):
// no CSV field.
bool is_nested_type(const arrow::DataType& type);

// The array whose values a column shows: a dictionary-encoded column decoded and an extension
// column's storage, through every such layer. Its nulls are the column's nulls, so a null inside a
// dictionary is a null like any other.
arrow::Result<std::shared_ptr<arrow::Array>> plain_values(const std::shared_ptr<arrow::Array>& array);

// One column's values as text, all formatted here, none by Arrow (whose formatters write
// placeholders such as "<value out of range: ...>" for values they cannot show): numbers and
// booleans (shortest round-trip form for floats of every width), text as it is, binary as
// lower-case hex, dates, times and timestamps of every value their types hold (date_time_text.h),
// decimals of every scale (decimal_text.h), durations as their count of units. Dictionary-encoded
// and extension values have the texts of the values they stand for (plain_values).
class ValueText {
 public:
  // Fails for a type without a text form (intervals, run-end encoded and nested values) and for a
  // timestamp whose time zone Arrow's time zone database does not know.
  static arrow::Result<ValueText> make(const std::shared_ptr<arrow::Array>& array);

  bool is_null(int64_t row) const { return array_->IsNull(row); }
  // Whether a value's text may hold a delimiter, a double quote, CR or LF.
  bool quotable() const { return quotable_; }
  bool is_float() const { return kind_ == Kind::Half || kind_ == Kind::Float || kind_ == Kind::Double; }
  bool is_finite(int64_t row) const {
    switch (kind_) {
      case Kind::Half: return arrow::util::Float16::FromBits(load<uint16_t>(row)).is_finite();
      case Kind::Float: return std::isfinite(load<float>(row));
      default: return std::isfinite(load<double>(row));
    }
  }

  // Appends the text of the (non-null) value at `row`.
  void append(int64_t row, std::string& out) const {
    switch (kind_) {
      case Kind::Int8: return append_number(load<int8_t>(row), out);
      case Kind::Int16: return append_number(load<int16_t>(row), out);
      case Kind::Int32: return append_number(load<int32_t>(row), out);
      case Kind::Int64: return append_number(load<int64_t>(row), out);
      case Kind::UInt8: return append_number(load<uint8_t>(row), out);
      case Kind::UInt16: return append_number(load<uint16_t>(row), out);
      case Kind::UInt32: return append_number(load<uint32_t>(row), out);
      case Kind::UInt64: return append_number(load<uint64_t>(row), out);
      case Kind::Half: return append_half(load<uint16_t>(row), out);
      case Kind::Float: return append_number(load<float>(row), out);
      case Kind::Double: return append_number(load<double>(row), out);
      case Kind::Bool:
        out.append(static_cast<const arrow::BooleanArray&>(*array_).Value(row) ? "true" : "false");
        return;
      case Kind::Hex: {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (unsigned char c : raw_bytes(*array_, row)) {
          out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 15]);
        }
        return;
      }
      case Kind::Text:
        out.append(raw_bytes(*text_, row));
        return;
      case Kind::Date32: return append_date(load<int32_t>(row), out);
      case Kind::Date64: return append_date(floor_divide(load<int64_t>(row), 86'400'000).quotient, out);
      case Kind::Time32: return append_time_of_day(load<int32_t>(row), scale_, out);
      case Kind::Time64: return append_time_of_day(load<int64_t>(row), scale_, out);
      case Kind::Timestamp: {
        int64_t value = load<int64_t>(row);
        int32_t offset = zone_ == ZoneForm::Offset ? offsets_.at(floor_divide(value, scale_.per_second).quotient) : 0;
        return append_timestamp(value, scale_, zone_, offset, out);
      }
      case Kind::Decimal: return append_decimal(values_ + row * decimal_width_, decimal_width_, decimal_scale_, out);
      case Kind::Null: return;  // every value is null
    }
  }

  // The text of a value of a quotable column.
  std::string_view text(int64_t row) const { return raw_bytes(*text_, row); }

 private:
  enum class Kind {
    Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Half, Float, Double, Bool, Hex, Text,
    Date32, Date64, Time32, Time64, Timestamp, Decimal, Null
  };

  template <class T>
  T load(int64_t row) const {
    T value;
    std::memcpy(&value, values_ + row * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return value;
  }

  template <class T>
  static void append_number(T value, std::string& out) {
    char digits[64];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
  }

  // A half-precision value as the shortest decimal that reads back as the same value, written the
  // way a float of that decimal value is (so 0.1 is "0.1" in every width).
  static void append_half(uint16_t bits, std::string& out);

  static std::string_view raw_bytes(const arrow::Array& array, int64_t row) {
    switch (array.type_id()) {
      case arrow::Type::STRING:
      case arrow::Type::BINARY:
        return static_cast<const arrow::BinaryArray&>(array).GetView(row);
      case arrow::Type::LARGE_STRING:
      case arrow::Type::LARGE_BINARY:
        return static_cast<const arrow::LargeBinaryArray&>(array).GetView(row);
      case arrow::Type::STRING_VIEW:
      case arrow::Type::BINARY_VIEW:
        return static_cast<const arrow::BinaryViewArray&>(array).GetView(row);
      case arrow::Type::FIXED_SIZE_BINARY:
        return static_cast<const arrow::FixedSizeBinaryArray&>(array).GetView(row);
      default:
        return {};
    }
  }

  Kind kind_ = Kind::Text;
  bool quotable_ = false;
  TimeScale scale_;
  ZoneForm zone_ = ZoneForm::None;
  ZoneOffsets offsets_;  // ZoneForm::Offset
  int decimal_width_ = 0;
  int32_t decimal_scale_ = 0;
  const uint8_t* values_ = nullptr;
  std::shared_ptr<arrow::Array> array_;
  std::shared_ptr<arrow::Array> text_;
};

}  // namespace morvane::flight
