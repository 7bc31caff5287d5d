// Readers of the catalog records in the "data" member of REST answers: Tag, Branch, Namespace,
// Table and Commit, one record or a page of them, in object or sequence form.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "api/record_reader.h"
#include "api/records.h"
#include "json/json.h"

namespace morvane::api {

// Each reader consumes the "data" value: texts, lists and maps move into the records.
ReadResult<Tag> read_tag(json::Value data);
ReadResult<Branch> read_branch(json::Value data);
ReadResult<Namespace> read_namespace(json::Value data);
ReadResult<Table> read_table(json::Value data);

ReadResult<std::vector<Tag>> read_tag_page(json::Value data);
ReadResult<std::vector<Branch>> read_branch_page(json::Value data);
ReadResult<std::vector<Namespace>> read_namespace_page(json::Value data);
ReadResult<std::vector<Table>> read_table_page(json::Value data);
ReadResult<std::vector<Commit>> read_commit_page(json::Value data);

// One record inside a larger value (a page element, a member).
ReadResult<Table> read_table_record(json::Value& v);
ReadResult<Commit> read_commit(json::Value& v);
ReadResult<Actor> read_actor(json::Value& v);
ReadResult<TableField> read_table_field(json::Value& v);
ReadResult<PartitionField> read_partition_field(json::Value& v);
ReadResult<TableKind> read_table_kind(json::Value& v);
// A CatalogRef inside "data": tag texts only; a bad tag adds the step "type" (or [0]).
ReadResult<CatalogRef> read_data_catalog_ref(const json::Value& v);

// A commit message's subject: the message trimmed of white space (Unicode's, at both ends), its
// first line without a trailing CR, trimmed again; none when there is no message or the line is
// empty.
std::optional<std::string_view> commit_subject(const Commit& commit);
// What follows the trimmed message's first line, trimmed; none when nothing does.
std::optional<std::string_view> commit_body(const Commit& commit);

}  // namespace morvane::api
