// The check of received record batches; see batch_check.h.
//
// Arrow's full validation does the work: it walks every offset, view, run end and union code, and
// checks text for UTF-8. It does that one value at a time, so string and large_string arrays are
// validated as their binary twins and their text afterwards, a buffer at once (string_view values
// can lie anywhere in their buffers and are left to Arrow). For 10 million values of 12 letters
// the rest of the check takes about 11 ms; their text adds 47 ms one value at a time, 24 ms in one
// pass of Arrow's UTF-8 check with a look at each value's first byte, and 11 ms as a scan that
// finds only ASCII (text that is not: 83 ms in one pass, against 121 ms). Full validation would
// also check each batch's dictionaries again, so dictionary-encoded columns are validated as
// their indices, and the indices and dictionaries apart.
#include "flight/batch_check.h"

#include <arrow/array/validate.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/int_util.h>
#include <arrow/util/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace morvane::flight {
namespace {

// Indices of a dictionary-encoded array (already a plain integer view) and what they point into.
struct DictionaryUse {
  std::shared_ptr<arrow::ArrayData> indices;
  std::shared_ptr<arrow::ArrayData> dictionary;
  std::shared_ptr<arrow::DataType> value_type;
};

arrow::FieldVector fields_with_types(const arrow::DataType& type,
                                     const std::vector<std::shared_ptr<arrow::ArrayData>>& children) {
  arrow::FieldVector fields;
  fields.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) fields.push_back(type.field(static_cast<int>(i))->WithType(children[i]->type));
  return fields;
}

// The same layout under the type that `children` (already viewed) now have.
arrow::Result<std::shared_ptr<arrow::DataType>> nested_type(const arrow::DataType& type,
                                                            const std::vector<std::shared_ptr<arrow::ArrayData>>& children) {
  switch (type.id()) {
    case arrow::Type::LIST:
      return arrow::list(fields_with_types(type, children)[0]);
    case arrow::Type::LARGE_LIST:
      return arrow::large_list(fields_with_types(type, children)[0]);
    case arrow::Type::LIST_VIEW:
      return arrow::list_view(fields_with_types(type, children)[0]);
    case arrow::Type::LARGE_LIST_VIEW:
      return arrow::large_list_view(fields_with_types(type, children)[0]);
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(fields_with_types(type, children)[0],
                                    static_cast<const arrow::FixedSizeListType&>(type).list_size());
    case arrow::Type::MAP: {
      ARROW_ASSIGN_OR_RAISE(auto map, arrow::MapType::Make(fields_with_types(type, children)[0],
                                                           static_cast<const arrow::MapType&>(type).keys_sorted()));
      return map;
    }
    case arrow::Type::STRUCT:
      return arrow::struct_(fields_with_types(type, children));
    case arrow::Type::SPARSE_UNION:
      return arrow::sparse_union(fields_with_types(type, children),
                                 static_cast<const arrow::UnionType&>(type).type_codes());
    case arrow::Type::DENSE_UNION:
      return arrow::dense_union(fields_with_types(type, children),
                                static_cast<const arrow::UnionType&>(type).type_codes());
    case arrow::Type::RUN_END_ENCODED:
      return arrow::run_end_encoded(children[0]->type, children[1]->type);
    default:
      return arrow::Status::Invalid("unexpected children of type ", type.ToString());
  }
}

// What a validation view set aside for later checks.
struct SetAside {
  std::vector<DictionaryUse> uses;                       // dictionary-encoded values
  std::vector<std::shared_ptr<arrow::ArrayData>> texts;  // string and large_string arrays seen as binary
};

// `data` as Arrow's full validation should see it: string and large_string as binary (collected in
// `aside.texts`) unless `keep_text`, dictionary-encoded values as their indices (collected in
// `aside.uses`), extension values as their storage. Buffers are shared, and a part that needs no
// change is `data` itself.
arrow::Result<std::shared_ptr<arrow::ArrayData>> validation_view(const std::shared_ptr<arrow::ArrayData>& data,
                                                                 SetAside& aside, bool keep_text) {
  const arrow::DataType* type = data->type.get();
  std::shared_ptr<arrow::DataType> storage;
  if (type->id() == arrow::Type::EXTENSION) {
    storage = static_cast<const arrow::ExtensionType&>(*type).storage_type();
    type = storage.get();
  }
  auto retyped = [&](std::shared_ptr<arrow::DataType> to) {
    auto out = data->Copy();
    out->type = std::move(to);
    return out;
  };
  switch (type->id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
      if (keep_text) return storage != nullptr ? retyped(storage) : data;
      aside.texts.push_back(retyped(type->id() == arrow::Type::STRING ? arrow::binary() : arrow::large_binary()));
      return aside.texts.back();
    case arrow::Type::DICTIONARY: {
      const auto& dictionary_type = static_cast<const arrow::DictionaryType&>(*type);
      auto indices = retyped(dictionary_type.index_type());
      indices->dictionary = nullptr;
      aside.uses.push_back(DictionaryUse{indices, data->dictionary, dictionary_type.value_type()});
      return indices;
    }
    default:
      break;
  }
  if (data->child_data.size() != static_cast<size_t>(type->num_fields())) {
    return arrow::Status::Invalid("expected ", type->num_fields(), " child arrays for type ", type->ToString(),
                                  ", got ", data->child_data.size());
  }
  bool changed = storage != nullptr;
  std::vector<std::shared_ptr<arrow::ArrayData>> children;
  children.reserve(data->child_data.size());
  for (const auto& child : data->child_data) {
    if (child == nullptr) return arrow::Status::Invalid("a child array is missing");
    ARROW_ASSIGN_OR_RAISE(auto viewed, validation_view(child, aside, keep_text));
    changed = changed || viewed != child;
    children.push_back(std::move(viewed));
  }
  if (!changed) return data;
  std::shared_ptr<arrow::DataType> view_type = storage;
  if (!children.empty()) {
    ARROW_ASSIGN_OR_RAISE(view_type, nested_type(*type, children));
  }
  auto out = retyped(std::move(view_type));
  out->child_data = std::move(children);
  return out;
}

// Whether `size` bytes are all ASCII, 64 at a time. Arrow's UTF-8 check passes ASCII more slowly
// and cannot tell that it saw only ASCII, which could be split anywhere.
bool all_ascii(const uint8_t* bytes, int64_t size) {
  int64_t i = 0;
  for (; i + 64 <= size; i += 64) {
    uint64_t any = 0;
    for (int k = 0; k < 64; k += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i + k, 8);
      any |= word;
    }
    if ((any & 0x8080808080808080ull) != 0) return false;
  }
  uint8_t tail = 0;
  for (; i < size; ++i) tail |= bytes[i];
  return (tail & 0x80) == 0;
}

// Whether every value of a string or large_string array (seen as binary, its offsets already
// checked) is UTF-8, nulls included. The data between the first and the last offset is checked in
// one pass: well-formed as a whole, it splits into well-formed values where no value begins
// inside a character, that is with a continuation byte; ASCII splits anywhere.
template <class Offset>
bool all_utf8(const arrow::ArrayData& data) {
  if (data.length == 0) return true;
  // Flight leaves a buffer wherever its message put it, so an offset may lie at any address.
  const uint8_t* offsets = data.buffers[1]->data() + data.offset * static_cast<int64_t>(sizeof(Offset));
  auto offset_at = [offsets](int64_t i) {
    Offset value;
    std::memcpy(&value, offsets + i * static_cast<int64_t>(sizeof(Offset)), sizeof(Offset));
    return value;
  };
  Offset first = offset_at(0);
  Offset last = offset_at(data.length);
  if (first == last) return true;
  if (data.buffers.size() < 3 || data.buffers[2] == nullptr) return false;
  const uint8_t* bytes = data.buffers[2]->data();
  if (all_ascii(bytes + first, static_cast<int64_t>(last - first))) return true;
  if (!arrow::util::ValidateUTF8(bytes + first, static_cast<int64_t>(last - first))) return false;
  bool split = false;
  for (int64_t i = 1; i < data.length; ++i) {
    Offset at = offset_at(i);
    split |= (at < last) & ((bytes[std::min(at, last - 1)] & 0xC0) == 0x80);
  }
  return !split;
}

// Full validation of `data` as its view, its text included; its dictionaries are added to `uses`.
arrow::Status validate(const std::shared_ptr<arrow::ArrayData>& data, std::vector<DictionaryUse>& uses) {
  SetAside aside;
  ARROW_ASSIGN_OR_RAISE(auto view, validation_view(data, aside, false));
  ARROW_RETURN_NOT_OK(arrow::internal::ValidateArrayFull(*view));
  uses.insert(uses.end(), aside.uses.begin(), aside.uses.end());
  for (const auto& text : aside.texts) {
    bool sound = text->type->id() == arrow::Type::BINARY ? all_utf8<int32_t>(*text) : all_utf8<int64_t>(*text);
    if (!sound) {
      // Arrow's own check of every text in `data`, one value at a time, decides: it passes nulls
      // whatever their bytes, and names the value that is not UTF-8 and the array it lies in.
      SetAside again;
      ARROW_ASSIGN_OR_RAISE(auto with_text, validation_view(data, again, true));
      return arrow::internal::ValidateArrayFull(*with_text);
    }
  }
  return arrow::Status::OK();
}

std::string column_where(const arrow::Field& field) {
  return "column \"" + field.name() + "\" (" + field.type()->ToString() + "): ";
}

// The first field within `type` (nested in it at any depth) whose name is not UTF-8, or nullptr.
const arrow::Field* nested_name_fault(const arrow::DataType& type) {
  if (type.id() == arrow::Type::EXTENSION) {
    return nested_name_fault(*static_cast<const arrow::ExtensionType&>(type).storage_type());
  }
  if (type.id() == arrow::Type::DICTIONARY) {
    return nested_name_fault(*static_cast<const arrow::DictionaryType&>(type).value_type());
  }
  for (const auto& child : type.fields()) {
    if (!arrow::util::ValidateUTF8(child->name())) return child.get();
    if (const arrow::Field* inner = nested_name_fault(*child->type())) return inner;
  }
  return nullptr;
}

arrow::Status name_fault(const arrow::Schema& schema) {
  for (const auto& field : schema.fields()) {
    if (!arrow::util::ValidateUTF8(field->name())) {
      return arrow::Status::Invalid(column_where(*field), "the field name is not UTF-8");
    }
    if (const arrow::Field* nested = nested_name_fault(*field->type())) {
      return arrow::Status::Invalid(column_where(*field), "the name of its nested field \"", nested->name(),
                                    "\" is not UTF-8");
    }
  }
  return arrow::Status::OK();
}

struct Utf8Tables {
  Utf8Tables() { arrow::util::InitializeUTF8(); }
};

}  // namespace

std::string printable(std::string_view text) {
  static const Utf8Tables tables;
  if (arrow::util::ValidateUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    uint32_t code_point = 0;
    size_t length = decode_utf8(text, i, code_point);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
    out += escape;
    ++i;
  }
  return out;
}

arrow::Status check_field_names(const arrow::Schema& schema) {
  static const Utf8Tables tables;
  auto fault = name_fault(schema);
  return fault.ok() ? fault : arrow::Status::Invalid(printable(fault.message()));
}

arrow::Status BatchCheck::check(const arrow::RecordBatch& batch) {
  static const Utf8Tables tables;
  auto fault = [](const std::string& where, const arrow::Status& status) {
    return arrow::Status::Invalid(
        printable("the Flight server sent a malformed record batch: " + where + status.message()));
  };
  const arrow::Schema& schema = *batch.schema();
  if (batch.num_rows() < 0) return fault("", arrow::Status::Invalid("negative row count ", batch.num_rows()));
  if (batch.column_data().size() != static_cast<size_t>(schema.num_fields())) {
    return fault("", arrow::Status::Invalid(batch.column_data().size(), " columns for ", schema.num_fields(), " fields"));
  }
  // The batches of one endpoint share their schema.
  if (batch.schema() != checked_schema_) {
    if (auto names = name_fault(schema); !names.ok()) return fault("", names);
    checked_schema_ = batch.schema();
  }

  std::vector<std::shared_ptr<arrow::ArrayData>> checked;  // the dictionaries of this batch, all checked
  auto among = [](const std::vector<std::shared_ptr<arrow::ArrayData>>& list,
                  const std::shared_ptr<arrow::ArrayData>& dictionary) {
    return std::find(list.begin(), list.end(), dictionary) != list.end();
  };
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& field = *schema.field(c);
    const auto& column = batch.column_data(c);
    std::string where = column_where(field);
    if (column == nullptr || !column->type->Equals(*field.type())) {
      return fault(where, arrow::Status::Invalid("the column's data is not of its field's type"));
    }
    if (column->length != batch.num_rows()) {
      return fault(where, arrow::Status::Invalid(column->length, " rows in a batch of ", batch.num_rows()));
    }
    std::vector<DictionaryUse> uses;
    if (auto status = validate(column, uses); !status.ok()) return fault(where, status);
    // Validating a dictionary may find further dictionaries inside it.
    for (size_t u = 0; u < uses.size(); ++u) {
      DictionaryUse use = uses[u];
      if (use.dictionary == nullptr) return fault(where, arrow::Status::Invalid("a dictionary is missing"));
      if (!use.dictionary->type->Equals(*use.value_type)) {
        return fault(where, arrow::Status::Invalid("a dictionary of type ", use.dictionary->type->ToString(),
                                                   " where ", use.value_type->ToString(), " was declared"));
      }
      if (!among(checked, use.dictionary)) {
        if (!among(checked_dictionaries_, use.dictionary)) {
          if (auto status = validate(use.dictionary, uses); !status.ok()) return fault(where + "dictionary: ", status);
        }
        checked.push_back(use.dictionary);
      }
      auto bounds = arrow::internal::CheckIndexBounds(arrow::ArraySpan(*use.indices),
                                                      static_cast<uint64_t>(use.dictionary->length));
      if (!bounds.ok()) return fault(where + "dictionary index out of range: ", bounds);
    }
  }
  checked_dictionaries_ = std::move(checked);
  return arrow::Status::OK();
}

}  // namespace morvane::flight
