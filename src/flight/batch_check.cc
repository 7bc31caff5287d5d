// The check of received record batches; see batch_check.h.
//
// Arrow's full validation does the work: it walks every offset, view, run end and union code. It
// would also check text for UTF-8, so text columns are validated as their binary twins, and it
// would check each batch's dictionaries again, so dictionary-encoded columns are validated as
// their indices, and the indices and dictionaries apart.
#include "flight/batch_check.h"

#include <arrow/array/validate.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/int_util.h>

#include <algorithm>
#include <string>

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

// `data` as Arrow's full validation should see it: text as binary, dictionary-encoded values as
// their indices (collected in `uses`), extension values as their storage. Buffers are shared, and
// a part that needs no change is `data` itself.
arrow::Result<std::shared_ptr<arrow::ArrayData>> validation_view(const std::shared_ptr<arrow::ArrayData>& data,
                                                                 std::vector<DictionaryUse>& uses) {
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
      return retyped(arrow::binary());
    case arrow::Type::LARGE_STRING:
      return retyped(arrow::large_binary());
    case arrow::Type::STRING_VIEW:
      return retyped(arrow::binary_view());
    case arrow::Type::DICTIONARY: {
      const auto& dictionary_type = static_cast<const arrow::DictionaryType&>(*type);
      auto indices = retyped(dictionary_type.index_type());
      indices->dictionary = nullptr;
      uses.push_back(DictionaryUse{indices, data->dictionary, dictionary_type.value_type()});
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
    ARROW_ASSIGN_OR_RAISE(auto viewed, validation_view(child, uses));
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

}  // namespace

arrow::Status BatchCheck::check(const arrow::RecordBatch& batch) {
  auto fault = [](const std::string& where, const arrow::Status& status) {
    return arrow::Status::Invalid("the Flight server sent a malformed record batch: ", where, status.message());
  };
  const arrow::Schema& schema = *batch.schema();
  if (batch.num_rows() < 0) return fault("", arrow::Status::Invalid("negative row count ", batch.num_rows()));
  if (batch.column_data().size() != static_cast<size_t>(schema.num_fields())) {
    return fault("", arrow::Status::Invalid(batch.column_data().size(), " columns for ", schema.num_fields(), " fields"));
  }

  std::vector<std::shared_ptr<arrow::ArrayData>> checked;  // the dictionaries of this batch, all checked
  auto among = [](const std::vector<std::shared_ptr<arrow::ArrayData>>& list,
                  const std::shared_ptr<arrow::ArrayData>& dictionary) {
    return std::find(list.begin(), list.end(), dictionary) != list.end();
  };
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& field = *schema.field(c);
    const auto& column = batch.column_data(c);
    std::string where = "column \"" + field.name() + "\" (" + field.type()->ToString() + "): ";
    if (column == nullptr || !column->type->Equals(*field.type())) {
      return fault(where, arrow::Status::Invalid("the column's data is not of its field's type"));
    }
    if (column->length != batch.num_rows()) {
      return fault(where, arrow::Status::Invalid(column->length, " rows in a batch of ", batch.num_rows()));
    }
    std::vector<DictionaryUse> uses;
    auto validate = [&](const std::shared_ptr<arrow::ArrayData>& data) {
      auto view = validation_view(data, uses);
      return view.ok() ? arrow::internal::ValidateArrayFull(**view) : view.status();
    };
    if (auto status = validate(column); !status.ok()) return fault(where, status);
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
          if (auto status = validate(use.dictionary); !status.ok()) return fault(where + "dictionary: ", status);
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
