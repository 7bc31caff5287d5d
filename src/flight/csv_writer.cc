// CSV: a header of the field names, then one record per row. Only what needs quoting is quoted
// (Arrow C++'s CSV writer quotes every text value and its header); null values are empty fields.
#include <string>
#include <vector>

#include "flight/text_writer.h"
#include "flight/value_text.h"

namespace morvane::flight {
namespace {

// Quotes only values holding a comma, quote, CR or LF, doubling each quote inside: a"b becomes
// "a""b", while abc and the empty value are written as they are.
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

class CsvWriter : public TextWriter {
 public:
  using TextWriter::TextWriter;

  // Prepares every column before any row, so a nested type or a failed conversion fails the batch
  // before any text is made. The error names row 1 and a 1-based column.
  arrow::Result<std::string> format(const arrow::RecordBatch& batch) const override {
    int columns = batch.num_columns();
    std::vector<ValueText> text;
    text.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      const auto& type = *batch.column(c)->type();
      if (is_nested_type(type)) return writer_failure("Csv error: Nested type " + type.ToString() + " is not supported in CSV");
      auto column = ValueText::make(batch.column(c));
      if (!column.ok()) {
        return writer_failure("Csv error: Error processing row 1, col " + std::to_string(c + 1) + ": " +
                       column.status().message());
      }
      text.push_back(std::move(*column));
    }
    // The per-row size hint is 8 bytes a column plus one for the newline: 25 for three columns.
    std::string out = text_for(batch.num_rows(), static_cast<size_t>(columns) * 8 + 1);
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      size_t start = out.size();
      for (int c = 0; c < columns; ++c) {
        if (c > 0) out.push_back(',');
        const ValueText& value = text[static_cast<size_t>(c)];
        // A null leaves the field empty, with only its separating comma.
        if (value.is_null(row)) continue;
        // Only columns whose text may need quoting go through append_csv_field; the others append
        // their text directly.
        if (value.quotable()) {
          append_csv_field(out, value.text(row));
        } else {
          value.append(row, out);
        }
      }
      // Only a one-column row can be empty here: a null becomes "". Two null columns already give
      // ",".
      if (out.size() == start) out.append("\"\"");  // a record must not be an empty line
      out.push_back('\n');
    }
    note_text(batch.num_rows(), out.size());
    return out;
  }

  arrow::Status append(const arrow::RecordBatch& batch, const std::string& text) override {
    int columns = batch.num_columns();
    // The header comes from the first batch appended, and fixes the field count for every later
    // batch.
    if (!header_written_) {
      header_written_ = true;
      fields_ = columns;
      std::string header;
      for (int c = 0; c < columns; ++c) {
        if (c > 0) header.push_back(',');
        append_csv_field(header, batch.schema()->field(c)->name());
      }
      // A single column with an empty name would otherwise leave a blank header line.
      if (columns == 1 && header.empty()) header.append("\"\"");
      header.push_back('\n');
      ARROW_RETURN_NOT_OK(write_out(header));
    }
    // A batch with another column count is refused only when it has rows; an empty one writes its
    // empty text.
    if (columns != fields_ && batch.num_rows() > 0) {
      return writer_failure("Csv error: Encountered unequal lengths between records on CSV file. Expected " +
                     std::to_string(fields_) + " records, found " + std::to_string(columns) + " records");
    }
    return write_out(text);
  }

  arrow::Status finish() override { return close(); }

 private:
  bool header_written_ = false;
  int fields_ = 0;
};

}  // namespace

// The returned writer writes to `fd`.
std::unique_ptr<ResultWriter> make_csv_writer(int fd) { return std::make_unique<CsvWriter>(fd); }

}  // namespace morvane::flight
