// The check of received record batches: batches built by hand, buffer by buffer, the way a hostile
// or broken Flight server could send them.
#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/buffer.h>
#include <arrow/extension/json.h>
#include <arrow/json/from_string.h>
#include <arrow/record_batch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flight/batch_check.h"

namespace morvane::flight {
namespace {

std::shared_ptr<arrow::Buffer> bytes_of(const std::string& text) { return arrow::Buffer::FromString(text); }

// Copies the values' in-memory bytes into a buffer, so offsets and indices arrive exactly as
// given, even when they are impossible. memcpy is skipped for an empty vector, whose data() may be
// null.
template <class T>
std::shared_ptr<arrow::Buffer> values_of(std::vector<T> values) {
  std::string raw(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  return arrow::Buffer::FromString(std::move(raw));
}

// A validity bitmap of the given bits, first row in the lowest bit.
std::shared_ptr<arrow::Buffer> valid_bits(uint8_t bits) { return bytes_of(std::string(1, static_cast<char>(bits))); }

// Builds an array with Arrow's own JSON reader, so these parts of a case are always well formed.
// Malformed JSON aborts through ValueOrDie.
std::shared_ptr<arrow::ArrayData> json_data(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie()->data();
}

// Assembles a string array from the given buffers with no validation. A sound array needs length +
// 1 offsets, and `nulls` must agree with the bits in `validity`. For example, text(2, {0, 2, 3},
// "\xc3\xa9a") holds "é" and "a".
std::shared_ptr<arrow::ArrayData> text(int64_t length, std::vector<int32_t> offsets, const std::string& data,
                                       std::shared_ptr<arrow::Buffer> validity = nullptr, int64_t nulls = 0) {
  return arrow::ArrayData::Make(arrow::utf8(), length, {std::move(validity), values_of(offsets), bytes_of(data)}, nulls);
}

// Values as raw bytes, under a text type of the builder's layout: nothing checks them.
template <class Builder>
std::shared_ptr<arrow::ArrayData> raw(std::shared_ptr<arrow::DataType> type, const std::vector<std::string>& values) {
  // Each value goes in as raw binary, and the builder accepts any bytes.
  Builder builder;
  for (const auto& value : values) EXPECT_TRUE(builder.Append(value).ok());
  // Copy gives a separate ArrayData, so the retyping below leaves the array returned by Finish
  // unchanged.
  auto data = builder.Finish().ValueOrDie()->data()->Copy();
  data->type = std::move(type);
  return data;
}

// Builds a dictionary column whose int32 indices are taken as given, with no bound check, over a
// sound utf8 dictionary read from JSON. Its length is the number of indices.
std::shared_ptr<arrow::ArrayData> dictionary(std::vector<int32_t> indices, const std::string& values_json,
                                             std::shared_ptr<arrow::Buffer> validity = nullptr, int64_t nulls = 0) {
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto data = arrow::ArrayData::Make(type, static_cast<int64_t>(indices.size()),
                                     {std::move(validity), values_of(indices)}, nulls);
  data->dictionary = json_data(arrow::utf8(), values_json);
  return data;
}

// Builds a one-column batch whose row count is the column's own length, so the column and the
// batch always agree here.
std::shared_ptr<arrow::RecordBatch> batch_of(std::shared_ptr<arrow::ArrayData> column, const std::string& name = "c") {
  auto schema = arrow::schema({arrow::field(name, column->type)});
  return arrow::RecordBatch::Make(schema, column->length, {arrow::MakeArray(column)});
}

// A named column paired with the exact message the check must give, or an empty one when it must
// pass.
struct Case {
  const char* name;
  std::shared_ptr<arrow::ArrayData> column;
  std::string fault;  // "" when the batch is sound
};

std::vector<Case> cases() {
  auto list_of_text = arrow::list(arrow::utf8());
  auto point = arrow::struct_({arrow::field("x", arrow::int64()), arrow::field("s", arrow::utf8())});
  auto union_type = arrow::dense_union({arrow::field("i", arrow::int64()), arrow::field("s", arrow::utf8())}, {0, 1});
  auto runs = arrow::run_end_encoded(arrow::int32(), arrow::utf8());
  auto json_text = arrow::extension::json(arrow::utf8());
  // Every expected message is this prefix, then the column's type in parentheses, then Arrow's own
  // validation text.
  const std::string fault = "the Flight server sent a malformed record batch: column \"c\" ";
  // `index` is the position, within the array being reported, of the value that holds the bad
  // sequence.
  auto not_utf8 = [&](const std::string& type_and_where, int index) {
    return fault + type_and_where + "Invalid UTF8 sequence at string index " + std::to_string(index);
  };
  // Texts that are not UTF-8, each wherever text can lie.
  std::vector<Case> text_cases = {
      {"sound text in two-byte characters", text(2, {0, 2, 3}, "\xc3\xa9" "a"), ""},
      {"broken UTF-8", text(2, {0, 1, 3}, "a\xff\xfe"), not_utf8("(string): ", 1)},
      {"a broken byte inside a long run of ASCII", text(2, {0, 100, 140}, std::string(100, 'a') + "\xff" + std::string(39, 'b')),
       not_utf8("(string): ", 1)},
      {"a broken byte after the last whole 64 bytes", text(2, {0, 64, 130}, std::string(129, 'a') + "\xff"),
       not_utf8("(string): ", 1)},
      {"a character split between two values", text(2, {0, 1, 2}, "\xc3\xa9"), not_utf8("(string): ", 0)},
      {"an overlong form", text(1, {0, 2}, "\xc0\xaf"), not_utf8("(string): ", 0)},
      {"a null's bytes are not text", text(2, {0, 1, 3}, "a\xff\xfe", valid_bits(0b01), 1), ""},
      {"a null that ends inside a character", text(2, {0, 2, 3}, "a\xc3\xa9", valid_bits(0b10), 1),
       not_utf8("(string): ", 1)},
      {"large_string", raw<arrow::LargeBinaryBuilder>(arrow::large_utf8(), {"ok", "\xe2\x82"}),
       not_utf8("(large_string): ", 1)},
      {"string_view held inline", raw<arrow::BinaryViewBuilder>(arrow::utf8_view(), {"ok", "\xed\xa0\x80"}),
       not_utf8("(string_view): ", 1)},
      {"string_view held in a data buffer",
       raw<arrow::BinaryViewBuilder>(arrow::utf8_view(), {"more than twelve bytes \xf4\x90\x80\x80"}),
       not_utf8("(string_view): ", 0)},
      {"text inside a list", arrow::ArrayData::Make(list_of_text, 1, {nullptr, values_of<int32_t>({0, 2})}, {text(2, {0, 1, 2}, "a\xff")}, 0),
       not_utf8("(list<item: string>): List child array invalid: Invalid: ", 1)},
      {"text inside a struct", arrow::ArrayData::Make(point, 1, {nullptr}, {json_data(arrow::int64(), "[1]"), text(1, {0, 1}, "\x80")}, 0),
       not_utf8("(struct<x: int64, s: string>): Struct child array #1 invalid: Invalid: ", 0)},
      {"a map's keys", arrow::ArrayData::Make(arrow::map(arrow::utf8(), arrow::int64()), 1, {nullptr, values_of<int32_t>({0, 1})},
                                                {arrow::ArrayData::Make(arrow::struct_({arrow::field("key", arrow::utf8(), false),
                                                                                        arrow::field("value", arrow::int64())}),
                                                                        1, {nullptr}, {text(1, {0, 1}, "\xfe"), json_data(arrow::int64(), "[1]")}, 0)}, 0),
       not_utf8("(map<string, int64>): List child array invalid: Invalid: Struct child array #0 invalid: Invalid: ", 0)},
      {"a dictionary's values", [] {
         // The dictionary is built sound and then its values are replaced, so only the dictionary
         // carries the fault.
         auto data = dictionary({0, 0}, R"(["a"])");
         data->dictionary = text(1, {0, 1}, "\xff");
         return data;
       }(),
       not_utf8("(dictionary<values=string, indices=int32, ordered=0>): dictionary: ", 0)},
      {"run-end encoded values", arrow::ArrayData::Make(runs, 3, {nullptr}, {json_data(arrow::int32(), "[1, 3]"), text(2, {0, 1, 2}, "a\xff")}, 0),
       not_utf8("(run_end_encoded<run_ends: int32, values: string>): Values array invalid: ", 1)},
      {"extension storage", [&] {
         // A JSON extension type over utf8 storage. The storage bytes are checked, and the fault
         // is reported under the extension's name.
         auto data = text(1, {0, 1}, "\xff");
         data->type = json_text;
         return data;
       }(),
       not_utf8("(extension<arrow.json>): ", 0)},
  };
  // Offsets and indices are checked even where the row is null. In the second case, slot 1 is
  // null, yet its offset 4096 lies beyond the 5 data bytes and is refused. A null's bytes, by
  // contrast, are not checked as text (see the text cases).
  std::vector<Case> bounds_cases = {
      {"sound text", text(3, {0, 1, 3, 3}, "abc"), ""},
      {"null slot with a wild offset between sound ends", text(2, {0, 4096, 5}, "hello", valid_bits(0b01), 1),
       "the Flight server sent a malformed record batch: column \"c\" (string): "
       "Offset invariant failure: offset for slot 1 out of bounds: 4096 > 5"},
      {"offset past the data", text(3, {0, 2, 100, 3}, "abc"),
       "the Flight server sent a malformed record batch: column \"c\" (string): "
       "Offset invariant failure: offset for slot 2 out of bounds: 100 > 3"},
      {"negative offset", text(3, {0, -50, 2, 3}, "abc"),
       "the Flight server sent a malformed record batch: column \"c\" (string): "
       "Offset invariant failure: non-monotonic offset at slot 1: -50 < 0"},
      {"last offset past the data", text(1, {0, 9}, "abc"),
       "the Flight server sent a malformed record batch: column \"c\" (string): "
       "Offset invariant failure: offset for slot 1 out of bounds: 9 > 3"},
      {"sound dictionary", dictionary({1, 0, 1}, R"(["a", "b"])"), ""},
      {"dictionary index past the dictionary", dictionary({0, 1, 7}, R"(["a", "b"])"),
       "the Flight server sent a malformed record batch: column \"c\" (dictionary<values=string, indices=int32, "
       "ordered=0>): dictionary index out of range: Index 7 out of bounds"},
      {"negative dictionary index", dictionary({-1}, R"(["a"])"),
       "the Flight server sent a malformed record batch: column \"c\" (dictionary<values=string, indices=int32, "
       "ordered=0>): dictionary index out of range: Index -1 out of bounds"},
      {"a null dictionary index may hold anything", dictionary({0, 99}, R"(["a"])", valid_bits(0b01), 1), ""},
      {"dictionary with broken offsets", [] {
         auto data = dictionary({0}, R"(["a"])");
         data->dictionary = text(2, {0, 50, 1}, "a");
         return data;
       }(),
       "the Flight server sent a malformed record batch: column \"c\" (dictionary<values=string, indices=int32, "
       "ordered=0>): dictionary: Offset invariant failure: offset for slot 1 out of bounds: 50 > 1"},
      {"text inside a list", arrow::ArrayData::Make(list_of_text, 1, {nullptr, values_of<int32_t>({0, 2})}, {text(2, {0, 1000, 1}, "a")}, 0),
       "the Flight server sent a malformed record batch: column \"c\" (list<item: string>): "
       "List child array invalid: Invalid: Offset invariant failure: offset for slot 1 out of bounds: 1000 > 1"},
      {"list offsets past the child", arrow::ArrayData::Make(list_of_text, 2, {nullptr, values_of<int32_t>({0, 5, 1})}, {text(1, {0, 1}, "a")}, 0),
       "the Flight server sent a malformed record batch: column \"c\" (list<item: string>): "
       "Offset invariant failure: offset for slot 1 out of bounds: 5 > 1"},
      {"text inside a struct", arrow::ArrayData::Make(point, 1, {nullptr}, {json_data(arrow::int64(), "[1]"), text(1, {-4, 1}, "a")}, 0),
       "the Flight server sent a malformed record batch: column \"c\" (struct<x: int64, s: string>): "
       "Struct child array #1 invalid: Invalid: Offset invariant failure: array starts at negative offset -4"},
      {"union code of no member", arrow::ArrayData::Make(union_type, 1, {nullptr, values_of<int8_t>({5}), values_of<int32_t>({0})},
                                                          {json_data(arrow::int64(), "[1]"), json_data(arrow::utf8(), R"(["a"])")}, 0),
       "the Flight server sent a malformed record batch: column \"c\" (dense_union<i: int64=0, s: string=1>): "
       "Union value at position 0 has invalid type id 5"},
      {"union offset past its member", arrow::ArrayData::Make(union_type, 1, {nullptr, values_of<int8_t>({1}), values_of<int32_t>({3})},
                                                               {json_data(arrow::int64(), "[1]"), json_data(arrow::utf8(), R"(["a"])")}, 0),
       "the Flight server sent a malformed record batch: column \"c\" (dense_union<i: int64=0, s: string=1>): "
       "Union value at position 0 has offset larger than child length (3 >= 1)"},
  };
  // The bounds cases come first and the text cases follow, in one list.
  bounds_cases.insert(bounds_cases.end(), text_cases.begin(), text_cases.end());
  return bounds_cases;
}

// Each case gets a new BatchCheck, because a check keeps state between batches (see the dictionary
// test below). A faulty case must give exactly its message with an Invalid status.
TEST(BatchCheck, EveryOffsetAndIndexLiesWithinTheBatch) {
  for (const Case& c : cases()) {
    BatchCheck check;
    auto status = check.check(*batch_of(c.column));
    if (c.fault.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.ToString();
    } else {
      EXPECT_EQ(status.message(), c.fault) << c.name;
      EXPECT_TRUE(status.IsInvalid()) << c.name;
    }
  }
}

TEST(BatchCheck, FieldNamesAreUtf8NestedOnesToo) {
  const std::string fault = "the Flight server sent a malformed record batch: ";
  // Puts a bad name in a column or in a nested field, paired with the message expected; names in
  // messages are shown through printable's escapes.
  struct NameCase {
    const char* name;
    std::string column_name;
    std::shared_ptr<arrow::ArrayData> column;
    std::string fault;  // "" when the names are sound
  };
  // A one-row struct with a single int64 member that has the given name.
  auto int_struct = [](const std::string& name) {
    return arrow::ArrayData::Make(arrow::struct_({arrow::field(name, arrow::int64())}), 1, {nullptr},
                                  {json_data(arrow::int64(), "[1]")}, 0);
  };
  // A one-row list whose item field has the given name.
  auto list_item = [](const std::string& name) {
    return arrow::ArrayData::Make(arrow::list(arrow::field(name, arrow::int64())), 1,
                                  {nullptr, values_of<int32_t>({0, 1})}, {json_data(arrow::int64(), "[1]")}, 0);
  };
  // The name lies in the value type of a dictionary, whose values are that struct.
  auto dictionary_of_structs = [&](const std::string& name) {
    auto values = int_struct(name);
    auto data = arrow::ArrayData::Make(arrow::dictionary(arrow::int32(), values->type), 1, {nullptr, values_of<int32_t>({0})}, 0);
    data->dictionary = values;
    return data;
  };
  std::vector<NameCase> cases = {
      {"sound names", "caf\xc3\xa9", int_struct("\xe2\x82\xac"), ""},
      {"a column's name", "c\xff", json_data(arrow::int64(), "[1]"),
       fault + "column \"c\\xff\" (int64): the field name is not UTF-8"},
      {"a struct member's name", "c", int_struct("x\xc3"),
       fault + "column \"c\" (struct<x\\xc3: int64>): the name of its nested field \"x\\xc3\" is not UTF-8"},
      {"a list item's name", "c", list_item("\xed\xa0\x80"),
       fault + "column \"c\" (list<\\xed\\xa0\\x80: int64>): the name of its nested field \"\\xed\\xa0\\x80\" is not UTF-8"},
      {"inside a dictionary's value type", "c", dictionary_of_structs("\xff"),
       fault + "column \"c\" (dictionary<values=struct<\\xff: int64>, indices=int32, ordered=0>): "
               "the name of its nested field \"\\xff\" is not UTF-8"},
  };
  for (const NameCase& c : cases) {
    BatchCheck check;
    auto batch = batch_of(c.column, c.column_name);
    auto status = check.check(*batch);
    if (c.fault.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.ToString();
    } else {
      EXPECT_EQ(status.message(), c.fault) << c.name;
      // Checking a refused batch a second time with the same object must fail again, so a refusal
      // is not remembered as a pass.
      EXPECT_FALSE(check.check(*batch).ok()) << c.name << ": refused again";
      // check_field_names on the schema alone gives the same text, without the batch prefix.
      EXPECT_EQ(check_field_names(*batch->schema()).message(), c.fault.substr(fault.size())) << c.name;
    }
  }
}

// Python's "backslashreplace" gives the same texts.
TEST(BatchCheck, PrintableWritesEachByteOutsideAWellFormedSequenceAsAnEscape) {
  // Well-formed multibyte characters are kept. Each byte of a broken, overlong, surrogate or
  // out-of-range sequence is escaped on its own. In the last case the input already contains the
  // four characters "\x41", which stay as they are, and only the 0x80 byte is escaped.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff", "a\\xff"},
      {"\xe2\x82(", "\\xe2\\x82("},        // a character cut short
      {"\xc0\xaf", "\\xc0\\xaf"},          // an overlong form
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\\x41\x80", "\\x41\\x80"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(printable(raw), shown) << shown;
}

TEST(BatchCheck, ABatchWhoseColumnsDoNotMatchItsRowCount) {
  auto schema = arrow::schema({arrow::field("c", arrow::int64())});
  // RecordBatch::Make accepts a row count of 5 over a 2-row column, so only BatchCheck reports the
  // mismatch.
  auto batch = arrow::RecordBatch::Make(schema, 5, {arrow::MakeArray(json_data(arrow::int64(), "[1, 2]"))});
  BatchCheck check;
  EXPECT_EQ(check.check(*batch).message(),
            "the Flight server sent a malformed record batch: column \"c\" (int64): 2 rows in a batch of 5");
}

// The dictionary of an endpoint comes with every batch; it is checked once, its indices every time.
TEST(BatchCheck, ADictionaryIsCheckedOnceAndItsIndicesAlways) {
  // Offsets {0, 50, 1} over the single byte "a" put slot 1 out of bounds (50 > 1).
  auto shared = text(2, {0, 50, 1}, "a");  // broken, so that checking it again would show
  // The lambda captures `shared` by reference, so each batch uses whatever dictionary `shared`
  // holds at that moment.
  auto with = [&](std::vector<int32_t> indices) {
    auto data = dictionary(std::move(indices), R"(["a"])");
    data->dictionary = shared;
    return batch_of(data);
  };
  BatchCheck check;
  // A dictionary that failed its check is checked again in the next batch.
  EXPECT_FALSE(check.check(*with({0})).ok());  // not passed: checked again next time
  EXPECT_FALSE(check.check(*with({0})).ok());
  // Offsets {0, 1, 1} make a sound two-value dictionary: "a" and "".
  shared = text(2, {0, 1, 1}, "a");
  EXPECT_TRUE(check.check(*with({0})).ok());
  // The buffer is broken in place, in the dictionary that already passed. The next batches still
  // pass, so that dictionary is not checked again; index 1 lies within its two values.
  shared->buffers[1] = values_of<int32_t>({0, 50, 1});  // broken after its check: not seen again
  EXPECT_TRUE(check.check(*with({1})).ok());
  EXPECT_TRUE(check.check(*with({1})).ok());
  // Index 2 lies beyond the two values and is refused, so the indices are checked in every batch.
  EXPECT_EQ(check.check(*with({2})).message(),
            "the Flight server sent a malformed record batch: column \"c\" (dictionary<values=string, "
            "indices=int32, ordered=0>): dictionary index out of range: Index 2 out of bounds");
}

}  // namespace
}  // namespace morvane::flight
