// The four result writers and the replace-on-success file handling; see result_files.h.
//
// CSV and JSON are written by our own code: Arrow C++'s CSV writer quotes every text value and its
// header, and it has no JSON writer, while these files quote only what needs quoting and leave null
// values out of JSON objects. Scalar values are turned into text by Arrow's cast to string.
#include "flight/result_files.h"

#include <arrow/array.h>
#include <arrow/compute/cast.h>
#include <arrow/io/file.h>
#include <arrow/util/thread_pool.h>
#include <arrow/util/align_util.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/float16.h>
#include <arrow/visit_type_inline.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <vector>

namespace morvane::flight {
namespace {

// Statuses of our writers carry their whole display text as the message.
arrow::Status failure(std::string text) { return arrow::Status::IOError(std::move(text)); }
arrow::Status io_failure(int err) { return failure(std::string("Io error: ") + std::strerror(err)); }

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

// A file descriptor that it owns, written without buffering: every write is a whole batch.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { close(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  // Writes all of `data`; the errno of a failure.
  int write_all(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<size_t>(n);
    }
    return 0;
  }
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// One column's values as text: numbers and booleans formatted here (shortest round-trip form for
// floats of every width), text as it is, binary as lower-case hex, every other type through Arrow's
// cast to string. Dictionary-encoded values have the texts of the values they stand for.
class ValueText {
 public:
  static arrow::Result<ValueText> make(const std::shared_ptr<arrow::Array>& array) {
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
    }
  }

  // The text of a value of a quotable column.
  std::string_view text(int64_t row) const { return raw_bytes(*text_, row); }

 private:
  enum class Kind { Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Half, Float, Double, Bool, Hex, Text };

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
  static void append_half(uint16_t bits, std::string& out) {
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
  const uint8_t* values_ = nullptr;
  std::shared_ptr<arrow::Array> array_;
  std::shared_ptr<arrow::Array> text_;
};

// ---------------------------------------------------------------------------------------------- CSV

void append_csv_field(std::string& out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// A writer whose batches, and rows within a batch, become text apart from one another, so that
// several slices can be formatted at once on other threads and written in order.
class TextWriter : public ResultWriter {
 public:
  explicit TextWriter(int fd) : out_(fd) {}

  // The text of one batch; touches no state of the writer, so it may run on any thread.
  virtual arrow::Result<std::string> format(const arrow::RecordBatch& batch) const = 0;
  // Writes the text of the next batch, with whatever has to come before it.
  virtual arrow::Status append(const arrow::RecordBatch& batch, const std::string& text) = 0;

  arrow::Status write_batch(const arrow::RecordBatch& batch) override {
    ARROW_ASSIGN_OR_RAISE(auto text, format(batch));
    return append(batch, text);
  }

 protected:
  arrow::Status write_out(std::string_view text) {
    int err = out_.write_all(text);
    return err == 0 ? arrow::Status::OK() : io_failure(err);
  }
  arrow::Status close() {
    int err = out_.close();
    return err == 0 ? arrow::Status::OK() : io_failure(err);
  }

 private:
  OwnedFd out_;
};

class CsvWriter : public TextWriter {
 public:
  using TextWriter::TextWriter;

  arrow::Result<std::string> format(const arrow::RecordBatch& batch) const override {
    int columns = batch.num_columns();
    std::vector<ValueText> text;
    text.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      const auto& type = *batch.column(c)->type();
      if (is_nested_type(type)) return failure("Csv error: Nested type " + type.ToString() + " is not supported in CSV");
      auto column = ValueText::make(batch.column(c));
      if (!column.ok()) {
        return failure("Csv error: Error processing row 1, col " + std::to_string(c + 1) + ": " +
                       column.status().message());
      }
      text.push_back(std::move(*column));
    }
    std::string out;
    out.reserve(static_cast<size_t>(batch.num_rows()) * (static_cast<size_t>(columns) * 8 + 1));
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      size_t start = out.size();
      for (int c = 0; c < columns; ++c) {
        if (c > 0) out.push_back(',');
        const ValueText& value = text[static_cast<size_t>(c)];
        if (value.is_null(row)) continue;
        if (value.quotable()) {
          append_csv_field(out, value.text(row));
        } else {
          value.append(row, out);
        }
      }
      if (out.size() == start) out.append("\"\"");  // a record must not be an empty line
      out.push_back('\n');
    }
    return out;
  }

  arrow::Status append(const arrow::RecordBatch& batch, const std::string& text) override {
    int columns = batch.num_columns();
    if (!header_written_) {
      header_written_ = true;
      fields_ = columns;
      std::string header;
      for (int c = 0; c < columns; ++c) {
        if (c > 0) header.push_back(',');
        append_csv_field(header, batch.schema()->field(c)->name());
      }
      if (columns == 1 && header.empty()) header.append("\"\"");
      header.push_back('\n');
      ARROW_RETURN_NOT_OK(write_out(header));
    }
    if (columns != fields_ && batch.num_rows() > 0) {
      return failure("Csv error: Encountered unequal lengths between records on CSV file. Expected " +
                     std::to_string(fields_) + " records, found " + std::to_string(columns) + " records");
    }
    return write_out(text);
  }

  arrow::Status finish() override { return close(); }

 private:
  bool header_written_ = false;
  int fields_ = 0;
};

// --------------------------------------------------------------------------------------------- JSON

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Writes one value of an array as JSON; built once per column and batch.
class JsonEncoder {
 public:
  virtual ~JsonEncoder() = default;
  virtual void encode(int64_t row, std::string& out) = 0;
};

arrow::Result<std::unique_ptr<JsonEncoder>> make_json_encoder(const std::shared_ptr<arrow::Array>& array);

arrow::Status unsupported(const arrow::DataType& type) {
  return failure("Json error: Unsupported data type for JSON encoding: " + type.ToString());
}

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

// Text, binary (as hex) and temporal values: JSON strings.
class StringEncoder : public JsonEncoder {
 public:
  explicit StringEncoder(ValueText value) : value_(std::move(value)) {}
  void encode(int64_t row, std::string& out) override { append_json_text(value_, row, out); }

 private:
  ValueText value_;
};

template <class ListArrayType>
class ListEncoder : public JsonEncoder {
 public:
  ListEncoder(std::shared_ptr<arrow::Array> array, std::shared_ptr<arrow::Array> values,
              std::unique_ptr<JsonEncoder> inner)
      : array_(std::static_pointer_cast<ListArrayType>(std::move(array))),
        values_(std::move(values)),
        inner_(std::move(inner)) {}
  void encode(int64_t row, std::string& out) override {
    out.push_back('[');
    int64_t begin = array_->value_offset(row);
    int64_t end = begin + array_->value_length(row);
    for (int64_t i = begin; i < end; ++i) {
      if (i > begin) out.push_back(',');
      if (values_->IsNull(i)) {
        out.append("null");
      } else {
        inner_->encode(i, out);
      }
    }
    out.push_back(']');
  }

 private:
  std::shared_ptr<ListArrayType> array_;
  std::shared_ptr<arrow::Array> values_;
  std::unique_ptr<JsonEncoder> inner_;
};

// An object of the non-null fields; rows of a record batch are written the same way.
class ObjectEncoder : public JsonEncoder {
 public:
  arrow::Status add(const std::string& name, const std::shared_ptr<arrow::Array>& child) {
    ARROW_ASSIGN_OR_RAISE(auto encoder, make_json_encoder(child));
    std::string key;
    append_json_string(key, name);
    key.push_back(':');
    fields_.push_back(Field{std::move(key), child, std::move(encoder)});
    return arrow::Status::OK();
  }
  void encode(int64_t row, std::string& out) override {
    out.push_back('{');
    bool first = true;
    for (auto& field : fields_) {
      if (field.array->IsNull(row)) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(field.key);
      field.encoder->encode(row, out);
    }
    out.push_back('}');
  }

 private:
  struct Field {
    std::string key;
    std::shared_ptr<arrow::Array> array;
    std::unique_ptr<JsonEncoder> encoder;
  };
  std::vector<Field> fields_;
};

// A map as an object: keys as their text, values as JSON.
class MapEncoder : public JsonEncoder {
 public:
  MapEncoder(std::shared_ptr<arrow::MapArray> array, ValueText keys, std::unique_ptr<JsonEncoder> items)
      : array_(std::move(array)), keys_(std::move(keys)), items_(std::move(items)) {}
  void encode(int64_t row, std::string& out) override {
    out.push_back('{');
    int64_t begin = array_->value_offset(row);
    int64_t end = begin + array_->value_length(row);
    for (int64_t i = begin; i < end; ++i) {
      if (i > begin) out.push_back(',');
      append_json_text(keys_, i, out);
      out.push_back(':');
      if (array_->items()->IsNull(i)) {
        out.append("null");
      } else {
        items_->encode(i, out);
      }
    }
    out.push_back('}');
  }

 private:
  std::shared_ptr<arrow::MapArray> array_;
  ValueText keys_;
  std::unique_ptr<JsonEncoder> items_;
};

arrow::Result<std::unique_ptr<JsonEncoder>> make_json_encoder(const std::shared_ptr<arrow::Array>& array) {
  const auto& type = *array->type();
  switch (type.id()) {
    case arrow::Type::NA:
      return unsupported(type);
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
      if (!text.ok()) return unsupported(type);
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
      if (!text.ok()) return unsupported(type);
      return std::make_unique<StringEncoder>(std::move(*text));
    }
    case arrow::Type::DICTIONARY: {
      auto dense = arrow::compute::Cast(*array, static_cast<const arrow::DictionaryType&>(type).value_type());
      if (!dense.ok()) return unsupported(type);
      return make_json_encoder(*dense);
    }
    case arrow::Type::LIST: {
      auto values = static_cast<const arrow::ListArray&>(*array).values();
      ARROW_ASSIGN_OR_RAISE(auto inner, make_json_encoder(values));
      return std::make_unique<ListEncoder<arrow::ListArray>>(array, values, std::move(inner));
    }
    case arrow::Type::LARGE_LIST: {
      auto values = static_cast<const arrow::LargeListArray&>(*array).values();
      ARROW_ASSIGN_OR_RAISE(auto inner, make_json_encoder(values));
      return std::make_unique<ListEncoder<arrow::LargeListArray>>(array, values, std::move(inner));
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      auto values = static_cast<const arrow::FixedSizeListArray&>(*array).values();
      ARROW_ASSIGN_OR_RAISE(auto inner, make_json_encoder(values));
      return std::make_unique<ListEncoder<arrow::FixedSizeListArray>>(array, values, std::move(inner));
    }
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
      auto keys = ValueText::make(map->keys());
      if (!keys.ok()) return unsupported(type);
      ARROW_ASSIGN_OR_RAISE(auto items, make_json_encoder(map->items()));
      return std::make_unique<MapEncoder>(map, std::move(*keys), std::move(items));
    }
    default:
      return unsupported(type);
  }
}

class JsonWriter : public TextWriter {
 public:
  JsonWriter(int fd, bool lines) : TextWriter(fd), lines_(lines) {}

  // Rows separated by "," (array) or each followed by LF (lines); nothing for a batch without rows.
  arrow::Result<std::string> format(const arrow::RecordBatch& batch) const override {
    std::string out;
    if (batch.num_rows() == 0) return out;
    ObjectEncoder rows;
    for (int c = 0; c < batch.num_columns(); ++c) {
      ARROW_RETURN_NOT_OK(rows.add(batch.schema()->field(c)->name(), batch.column(c)));
    }
    out.reserve(static_cast<size_t>(batch.num_rows()) * (static_cast<size_t>(batch.num_columns()) * 16 + 2));
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      if (!lines_ && row > 0) out.push_back(',');
      rows.encode(row, out);
      if (lines_) out.push_back('\n');
    }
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

// ------------------------------------------------------------------------------------------ Parquet

arrow::Status parquet_failure(const arrow::Status& status) {
  return failure("Parquet argument error: " + status.message());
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
      return failure("Parquet argument error: a batch's schema differs from the file's");
    }
    auto status = writer_->WriteRecordBatch(batch);
    return status.ok() ? status : parquet_failure(status);
  }

  arrow::Status finish() override {
    auto status = writer_->Close();
    auto closed = sink_->Close();
    sink_.reset();
    if (!status.ok()) return parquet_failure(status);
    return closed.ok() ? closed : failure("Io error: " + closed.message());
  }

 private:
  ParquetWriter(std::shared_ptr<arrow::io::FileOutputStream> sink, std::unique_ptr<parquet::arrow::FileWriter> writer)
      : sink_(std::move(sink)), writer_(std::move(writer)) {}

  std::shared_ptr<arrow::io::FileOutputStream> sink_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
};

// ------------------------------------------------------------------------------------- the file

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

WriteError io_error(int err) { return WriteError{std::string("Io error: ") + std::strerror(err)}; }

// Rows formatted by one task: about this much of a batch's data, so that the text in memory at
// once stays small however large a batch is.
constexpr int64_t kSliceBytes = 1 << 20;

// Reads every batch of `next` into `writer`. A failed item is returned with its own text.
//
// The text writers format slices of the batches on Arrow's CPU thread pool, a few slices ahead, and
// write the texts in order. The pool's threads live as long as the process, so their allocations
// stay in a fixed set of malloc arenas; the number of slices ahead bounds the memory: the batches
// they belong to and their texts, about one batch plus a few MiB for a single huge batch.
arrow::Status write_all_batches(ResultWriter& writer, const BatchSource& raw_next) {
  auto* text_writer = dynamic_cast<TextWriter*>(&writer);
  if (text_writer == nullptr) {  // Parquet: Arrow's writer uses the same pool itself
    while (true) {
      ARROW_ASSIGN_OR_RAISE(auto batch, raw_next());
      if (batch == nullptr) return arrow::Status::OK();
      ARROW_RETURN_NOT_OK(writer.write_batch(*batch));
    }
  }
  // Flight hands message bodies over wherever gRPC left them, so a buffer may start at any address;
  // the text writers read values as their type, so such buffers are copied to an aligned place
  // first (one batch at a time, so memory stays bounded).
  auto next = [&raw_next]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
    ARROW_ASSIGN_OR_RAISE(auto batch, raw_next());
    if (batch == nullptr) return batch;
    return arrow::util::EnsureAlignment(std::move(batch), arrow::util::kValueAlignment,
                                        arrow::default_memory_pool());
  };
  arrow::internal::ThreadPool* pool = arrow::internal::GetCpuThreadPool();
  const size_t ahead = std::clamp<size_t>(2 * static_cast<size_t>(std::max(1, pool->GetCapacity())), 2, 16);

  struct Pending {
    std::shared_ptr<arrow::RecordBatch> slice;
    arrow::Future<std::string> text;
  };
  std::deque<Pending> pending;
  // The tasks read the writer and their slices: each is waited for before this returns.
  struct WaitForAll {
    std::deque<Pending>& pending;
    ~WaitForAll() {
      for (auto& p : pending) p.text.Wait();
    }
  } wait_for_all{pending};

  auto write_front = [&]() -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(std::string text, pending.front().text.MoveResult());
    std::shared_ptr<arrow::RecordBatch> slice = std::move(pending.front().slice);
    pending.pop_front();
    return text_writer->append(*slice, text);
  };
  auto submit = [&](std::shared_ptr<arrow::RecordBatch> slice) -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(auto text, pool->Submit([text_writer, slice]() -> arrow::Result<std::string> {
      try {
        return text_writer->format(*slice);
      } catch (const std::exception& e) {  // memory exhausted
        return failure(std::string("Io error: ") + e.what());
      }
    }));
    pending.push_back(Pending{std::move(slice), std::move(text)});
    return pending.size() >= ahead ? write_front() : arrow::Status::OK();
  };
  while (true) {
    ARROW_ASSIGN_OR_RAISE(auto batch, next());
    if (batch == nullptr) break;
    int64_t rows = batch->num_rows();
    // A batch cut from larger buffers counts only what its rows use.
    auto bytes = arrow::util::ReferencedBufferSize(*batch);
    int64_t slices = std::max<int64_t>(1, (bytes.ok() ? *bytes : arrow::util::TotalBufferSize(*batch)) / kSliceBytes);
    int64_t per_slice = std::max<int64_t>(1, (rows + slices - 1) / slices);
    if (per_slice >= rows) {
      ARROW_RETURN_NOT_OK(submit(std::move(batch)));
      continue;
    }
    for (int64_t begin = 0; begin < rows; begin += per_slice) {
      ARROW_RETURN_NOT_OK(submit(batch->Slice(begin, std::min(per_slice, rows - begin))));
    }
  }
  while (!pending.empty()) ARROW_RETURN_NOT_OK(write_front());
  return arrow::Status::OK();
}

}  // namespace

arrow::Result<std::unique_ptr<ResultWriter>> make_result_writer(FileFormat format, int fd,
                                                                const std::shared_ptr<arrow::Schema>& schema) {
  switch (format) {
    case FileFormat::Csv:
      return std::make_unique<CsvWriter>(fd);
    case FileFormat::JsonArray:
      return std::make_unique<JsonWriter>(fd, false);
    case FileFormat::JsonLines:
      return std::make_unique<JsonWriter>(fd, true);
    case FileFormat::Parquet:
      return ParquetWriter::make(fd, schema);
  }
  ::close(fd);
  return arrow::Status::Invalid("unknown file format");
}

Expected<Ok, WriteError> write_result_file(FileFormat format, std::string_view path,
                                           const std::shared_ptr<arrow::Schema>& schema, const BatchSource& next) {
  if (path.find('\0') != std::string_view::npos) return WriteError{"Io error: file name contained an unexpected NUL byte"};
  if (path.empty()) return io_error(ENOENT);
  std::string target(path);
  // A link is replaced by way of its target, as writing through it would.
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved) != nullptr) target = resolved;
  }
  mode_t mode;
  bool replacing = stat(target.c_str(), &st) == 0;
  if (replacing) {
    if (S_ISDIR(st.st_mode)) return io_error(EISDIR);
    // Renaming over a device, FIFO or socket would replace the node itself.
    if (!S_ISREG(st.st_mode)) return WriteError{"Io error: not a regular file"};
    // A file the caller may not write is not replaced behind its back.
    if (access(target.c_str(), W_OK) != 0) return io_error(errno);
    mode = st.st_mode & 07777;
  } else {
    mode = 0666 & ~process_umask();
  }
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Short enough for any file-name limit, whatever the length of the target's name.
  std::string temp = folder + "/." + base.substr(0, 64) + ".part-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  if (replacing) (void)!fchown(fd, st.st_uid, st.st_gid);  // kept where the process may do so
  if (fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    unlink(temp.c_str());
    return io_error(err);
  }
  auto discard = [&](std::string text) {
    unlink(temp.c_str());
    return WriteError{std::move(text)};
  };
  auto writer = make_result_writer(format, fd, schema);
  if (!writer.ok()) return discard(writer.status().message());
  arrow::Status written;
  try {
    written = write_all_batches(**writer, next);
  } catch (const std::exception& e) {  // a thread that cannot be started, memory exhausted
    written = failure(std::string("Io error: ") + e.what());
  }
  if (!written.ok()) {
    writer->reset();
    return discard(written.message());
  }
  auto finished = (*writer)->finish();
  writer->reset();
  if (!finished.ok()) return discard(finished.message());
  if (rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return io_error(err);
  }
  return Ok{};
}

}  // namespace morvane::flight
