// JSON: one array of row objects, or one row object per line. Arrow C++ has no JSON writer; null
// values are left out of objects, and NaN and infinities are written as null.
#include <arrow/array.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flight/text_writer.h"
#include "flight/value_text.h"
#include "util/json_string.h"

namespace morvane::flight {
namespace {

// Writes one value of an array as JSON; built once per column and batch.
class JsonEncoder {
 public:
  virtual ~JsonEncoder() = default;
  virtual void encode(int64_t row, std::string& out) = 0;
};

// An array as JSON: the array whose values and nulls are written (plain_values, so that a null
// inside a dictionary is a null) and its encoder.
struct JsonColumn {
  std::shared_ptr<arrow::Array> values;
  std::unique_ptr<JsonEncoder> encoder;
};

arrow::Result<JsonColumn> json_column(const std::shared_ptr<arrow::Array>& array);

arrow::Status unsupported(const arrow::DataType& type) {
  return writer_failure("Json error: Unsupported data type for JSON encoding: " + type.ToString());
}

// A column of a supported type whose values still have no text (a time zone Arrow does not know).
arrow::Status no_text(const arrow::Status& cause) { return writer_failure("Json error: " + cause.message()); }

// A value as a JSON string.
void append_json_text(const ValueText& value, int64_t row, std::string& out) {
  if (value.quotable()) {
    append_json_string(out, value.text(row));
  } else {  // digits, hex or a date-time: nothing to escape
    out.push_back('"');
    value.append(row, out);
    out.push_back('"');
  }
}

// Numbers, booleans and decimals: their text is a JSON literal; NaN and infinities become null.
class LiteralEncoder : public JsonEncoder {
 public:
  explicit LiteralEncoder(ValueText value) : value_(std::move(value)) {}
  void encode(int64_t row, std::string& out) override {
    if (value_.is_float() && !value_.is_finite(row)) {
      out.append("null");
    } else {
      value_.append(row, out);
    }
  }

 private:
  ValueText value_;
};

// A column of the null type: every value is null, left out of objects and null as a list item.
class NullEncoder : public JsonEncoder {
 public:
  void encode(int64_t, std::string& out) override { out.append("null"); }
};

// Text, binary (as hex) and temporal values: JSON strings.
class StringEncoder : public JsonEncoder {
 public:
  explicit StringEncoder(ValueText value) : value_(std::move(value)) {}
  void encode(int64_t row, std::string& out) override { append_json_text(value_, row, out); }

 private:
  ValueText value_;
};

// The items that the valid rows of a list-like array hold: [first, end) of its child. A slice of a
// batch shares its column's whole child, so each slice's encoder is built over these items alone
// (over the whole child, every slice would look up zones and decode dictionaries for every item of
// the batch). A null row's items are never written and its offsets may point anywhere: they count
// for nothing.
struct HeldItems {
  int64_t first = 0;
  int64_t end = 0;
};

template <class ListArrayType>
HeldItems held_items(const ListArrayType& lists) {
  HeldItems held;
  bool any = false;
  for (int64_t row = 0; row < lists.length(); ++row) {
    int64_t length = lists.value_length(row);
    if (length <= 0 || lists.IsNull(row)) continue;
    int64_t begin = lists.value_offset(row);
    held.first = any ? std::min(held.first, begin) : begin;
    held.end = any ? std::max(held.end, begin + length) : begin + length;
    any = true;
  }
  return held;
}

std::shared_ptr<arrow::Array> slice_of(const std::shared_ptr<arrow::Array>& child, HeldItems held) {
  return child->Slice(held.first, held.end - held.first);
}

// Items of row `row` are those at value_offset(row) - first in `items`, the slice of the child that
// held_items gave.
template <class ListArrayType>
class ListEncoder : public JsonEncoder {
 public:
  ListEncoder(std::shared_ptr<arrow::Array> array, int64_t first, JsonColumn items)
      : array_(std::static_pointer_cast<ListArrayType>(std::move(array))), first_(first), items_(std::move(items)) {}
  void encode(int64_t row, std::string& out) override {
    out.push_back('[');
    int64_t begin = array_->value_offset(row) - first_;
    int64_t end = begin + array_->value_length(row);
    for (int64_t i = begin; i < end; ++i) {
      if (i > begin) out.push_back(',');
      if (items_.values->IsNull(i)) {
        out.append("null");
      } else {
        items_.encoder->encode(i, out);
      }
    }
    out.push_back(']');
  }

 private:
  std::shared_ptr<ListArrayType> array_;
  int64_t first_;
  JsonColumn items_;
};

template <class ListArrayType>
arrow::Result<std::unique_ptr<JsonEncoder>> list_encoder(const std::shared_ptr<arrow::Array>& array) {
  const auto& lists = static_cast<const ListArrayType&>(*array);
  HeldItems held = held_items(lists);
  ARROW_ASSIGN_OR_RAISE(auto items, json_column(slice_of(lists.values(), held)));
  return std::make_unique<ListEncoder<ListArrayType>>(array, held.first, std::move(items));
}

// An object of the non-null fields; rows of a record batch are written the same way.
class ObjectEncoder : public JsonEncoder {
 public:
  arrow::Status add(const std::string& name, const std::shared_ptr<arrow::Array>& child) {
    ARROW_ASSIGN_OR_RAISE(auto column, json_column(child));
    std::string key;
    append_json_string(key, name);
    key.push_back(':');
    fields_.push_back(Field{std::move(key), std::move(column)});
    return arrow::Status::OK();
  }
  void encode(int64_t row, std::string& out) override {
    out.push_back('{');
    bool first = true;
    for (auto& field : fields_) {
      if (field.column.values->IsNull(row)) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(field.key);
      field.column.encoder->encode(row, out);
    }
    out.push_back('}');
  }

 private:
  struct Field {
    std::string key;
    JsonColumn column;
  };
  std::vector<Field> fields_;
};

// A map as an object: keys as their text, values as JSON; its entries are held as a list's items are.
class MapEncoder : public JsonEncoder {
 public:
  MapEncoder(std::shared_ptr<arrow::MapArray> array, int64_t first, ValueText keys, JsonColumn items)
      : array_(std::move(array)), first_(first), keys_(std::move(keys)), items_(std::move(items)) {}
  void encode(int64_t row, std::string& out) override {
    out.push_back('{');
    int64_t begin = array_->value_offset(row) - first_;
    int64_t end = begin + array_->value_length(row);
    for (int64_t i = begin; i < end; ++i) {
      if (i > begin) out.push_back(',');
      append_json_text(keys_, i, out);
      out.push_back(':');
      if (items_.values->IsNull(i)) {
        out.append("null");
      } else {
        items_.encoder->encode(i, out);
      }
    }
    out.push_back('}');
  }

 private:
  std::shared_ptr<arrow::MapArray> array_;
  int64_t first_;
  ValueText keys_;
  JsonColumn items_;
};

// The encoder of a plain array (no dictionary or extension layer on top).
arrow::Result<std::unique_ptr<JsonEncoder>> make_json_encoder(const std::shared_ptr<arrow::Array>& array) {
  const auto& type = *array->type();
  switch (type.id()) {
    case arrow::Type::NA:
      return std::make_unique<NullEncoder>();
    case arrow::Type::BOOL:
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::DECIMAL32:
    case arrow::Type::DECIMAL64:
    case arrow::Type::DECIMAL128:
    case arrow::Type::DECIMAL256: {
      auto text = ValueText::make(array);
      if (!text.ok()) return no_text(text.status());
      return std::make_unique<LiteralEncoder>(std::move(*text));
    }
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::FIXED_SIZE_BINARY:
    case arrow::Type::DATE32:
    case arrow::Type::DATE64:
    case arrow::Type::TIME32:
    case arrow::Type::TIME64:
    case arrow::Type::TIMESTAMP:
    case arrow::Type::DURATION: {
      auto text = ValueText::make(array);
      if (!text.ok()) return no_text(text.status());
      return std::make_unique<StringEncoder>(std::move(*text));
    }
    case arrow::Type::LIST:
      return list_encoder<arrow::ListArray>(array);
    case arrow::Type::LARGE_LIST:
      return list_encoder<arrow::LargeListArray>(array);
    case arrow::Type::FIXED_SIZE_LIST:
      return list_encoder<arrow::FixedSizeListArray>(array);
    case arrow::Type::STRUCT: {
      const auto& structs = static_cast<const arrow::StructArray&>(*array);
      auto object = std::make_unique<ObjectEncoder>();
      for (int i = 0; i < structs.num_fields(); ++i) {
        ARROW_ASSIGN_OR_RAISE(auto child, structs.GetFlattenedField(i));
        ARROW_RETURN_NOT_OK(object->add(type.field(i)->name(), child));
      }
      return object;
    }
    case arrow::Type::MAP: {
      auto map = std::static_pointer_cast<arrow::MapArray>(array);
      HeldItems held = held_items(*map);
      auto keys = plain_values(slice_of(map->keys(), held));
      if (!keys.ok()) return unsupported(type);
      // A key is a JSON string: a null one (from a dictionary) has no faithful text.
      if ((*keys)->null_count() != 0) return writer_failure("Json error: a map key is null");
      auto key_text = ValueText::make(*keys);
      if (!key_text.ok()) return unsupported(type);
      ARROW_ASSIGN_OR_RAISE(auto items, json_column(slice_of(map->items(), held)));
      return std::make_unique<MapEncoder>(map, held.first, std::move(*key_text), std::move(items));
    }
    default:
      return unsupported(type);
  }
}

arrow::Result<JsonColumn> json_column(const std::shared_ptr<arrow::Array>& array) {
  auto values = plain_values(array);
  if (!values.ok()) return unsupported(*array->type());
  ARROW_ASSIGN_OR_RAISE(auto encoder, make_json_encoder(*values));
  return JsonColumn{std::move(*values), std::move(encoder)};
}

class JsonWriter : public TextWriter {
 public:
  JsonWriter(int fd, bool lines) : TextWriter(fd), lines_(lines) {}

  // Rows separated by "," (array) or each followed by LF (lines); nothing for a batch without rows.
  arrow::Result<std::string> format(const arrow::RecordBatch& batch) const override {
    if (batch.num_rows() == 0) return std::string();
    ObjectEncoder rows;
    for (int c = 0; c < batch.num_columns(); ++c) {
      ARROW_RETURN_NOT_OK(rows.add(batch.schema()->field(c)->name(), batch.column(c)));
    }
    std::string out = text_for(batch.num_rows(), static_cast<size_t>(batch.num_columns()) * 16 + 2);
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      if (!lines_ && row > 0) out.push_back(',');
      rows.encode(row, out);
      if (lines_) out.push_back('\n');
    }
    note_text(batch.num_rows(), out.size());
    return out;
  }

  arrow::Status append(const arrow::RecordBatch&, const std::string& text) override {
    if (text.empty()) return arrow::Status::OK();
    if (!lines_) ARROW_RETURN_NOT_OK(write_out(started_ ? "," : "["));
    started_ = true;
    return write_out(text);
  }

  arrow::Status finish() override {
    arrow::Status written = lines_ ? arrow::Status::OK() : write_out(started_ ? "]" : "[]");
    started_ = true;
    arrow::Status closed = close();
    return written.ok() ? closed : written;
  }

 private:
  bool lines_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<ResultWriter> make_json_writer(int fd, bool lines) { return std::make_unique<JsonWriter>(fd, lines); }

}  // namespace morvane::flight
