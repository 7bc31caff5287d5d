// The table of API error kinds and small queries on request failures.
#include "api/error.h"

namespace morvane::api {
namespace {
// T and R make a field whose name and wire key are the same, read as a text or as a catalog
// reference.
constexpr KindField T(const char* n) { return {n, n, FieldType::Text}; }
constexpr KindField R(const char* n) { return {n, n, FieldType::Ref}; }
// Read from the wire key "ref" as a catalog reference.
constexpr KindField kCatalogRef{"catalog_ref", "ref", FieldType::Ref};
// kNone fills the unused slots; readers only walk the first field_count slots, so its null
// pointers are never compared.
constexpr KindField kNone{nullptr, nullptr, FieldType::Text};
}  // namespace

// Each entry's position is its kind index, stored in ApiErrorKind::index and found by a linear
// scan of wire tags; field_count gives how many leading slots are real, e.g. SAME_REF reads
// "input_ref" and "ref", both as references.
const std::array<KindInfo, kKindCount> kKinds = {{
    {"INVALID_REF", "InvalidRef", 1, {T("input_ref"), kNone, kNone}},
    {"NOT_A_BRANCH_REF", "NotABranchRef", 1, {T("input_ref"), kNone, kNone}},
    {"NOT_A_TAG_REF", "NotATagRef", 1, {T("input_ref"), kNone, kNone}},
    {"NOT_A_WRITE_BRANCH_REF", "NotAWriteBranchRef", 1, {T("input_ref"), kNone, kNone}},
    {"SAME_REF", "SameRef", 2, {R("input_ref"), kCatalogRef, kNone}},
    {"CREATE_BRANCH_FORBIDDEN", "CreateBranchForbidden", 1, {T("branch_name"), kNone, kNone}},
    {"CREATE_NAMESPACE_FORBIDDEN", "CreateNamespaceForbidden", 1, {T("namespace_name"), kNone, kNone}},
    {"CREATE_TAG_FORBIDDEN", "CreateTagForbidden", 1, {T("tag_name"), kNone, kNone}},
    {"DELETE_BRANCH_FORBIDDEN", "DeleteBranchForbidden", 1, {T("branch_name"), kNone, kNone}},
    {"DELETE_NAMESPACE_FORBIDDEN", "DeleteNamespaceForbidden", 1, {T("namespace_name"), kNone, kNone}},
    {"DELETE_TABLE_FORBIDDEN", "DeleteTableForbidden", 1, {T("table_name"), kNone, kNone}},
    {"DELETE_TAG_FORBIDDEN", "DeleteTagForbidden", 1, {T("tag_name"), kNone, kNone}},
    {"MERGE_FORBIDDEN", "MergeForbidden", 2, {T("source_ref"), T("destination_branch"), kNone}},
    {"RENAME_BRANCH_FORBIDDEN", "RenameBranchForbidden", 2, {T("old_branch_name"), T("new_branch_name"), kNone}},
    {"RENAME_TAG_FORBIDDEN", "RenameTagForbidden", 2, {T("old_tag_name"), T("new_tag_name"), kNone}},
    {"REVERT_TABLE_FORBIDDEN", "RevertTableForbidden", 3, {T("table_name"), T("source_ref"), T("destination_branch")}},
    {"BRANCH_NOT_FOUND", "BranchNotFound", 1, {T("branch_name"), kNone, kNone}},
    {"NAMESPACE_NOT_FOUND", "NamespaceNotFound", 3, {T("namespace_name"), T("input_ref"), kCatalogRef}},
    {"REF_NOT_FOUND", "RefNotFound", 1, {T("input_ref"), kNone, kNone}},
    {"TABLE_NOT_FOUND", "TableNotFound", 3, {T("table_name"), T("input_ref"), kCatalogRef}},
    {"TAG_NOT_FOUND", "TagNotFound", 1, {T("tag_name"), kNone, kNone}},
    {"BRANCH_EXISTS", "BranchExists", 2, {T("branch_name"), kCatalogRef, kNone}},
    {"BRANCH_HEAD_CHANGED", "BranchHeadChanged", 2, {R("input_ref"), R("head_ref"), kNone}},
    {"MERGE_CONFLICT", "MergeConflict", 2, {R("source_ref"), R("destination_ref"), kNone}},
    {"NAMESPACE_EXISTS", "NamespaceExists", 2, {T("namespace_name"), kCatalogRef, kNone}},
    {"NAMESPACE_IS_NOT_EMPTY", "NamespaceIsNotEmpty", 2, {T("namespace_name"), T("branch_name"), kNone}},
    {"NAMESPACE_UNRESOLVED", "NamespaceUnresolved", 2, {T("table_name"), T("namespace_name"), kNone}},
    {"REVERT_DESTINATION_TABLE_EXISTS", "RevertDestinationTableExists", 2,
     {T("source_table_name"), T("destination_table_name"), kNone}},
    {"REVERT_IDENTICAL_TABLE", "RevertIdenticalTable", 2, {T("source_table_name"), T("destination_table_name"), kNone}},
    {"TAG_EXISTS", "TagExists", 2, {T("tag_name"), kCatalogRef, kNone}},
}};

size_t ApiRequestError::case_index() const {
  // An error response returns its kind index 0..29; the other four cases follow at 30..33 by
  // variant position, e.g. Undecodable at variant index 2 gives 30 + 2 − 1 = 31, and Transport
  // gives 33.
  if (auto* e = std::get_if<ErrorResponse>(&v)) return e->error.kind.index;
  return kKindCount + v.index() - 1;
}

std::optional<uint8_t> ApiRequestError::kind_index() const {
  // Only an error response has a kind; every other case gives nullopt.
  if (auto* e = std::get_if<ErrorResponse>(&v)) return e->error.kind.index;
  return std::nullopt;
}

}  // namespace morvane::api
