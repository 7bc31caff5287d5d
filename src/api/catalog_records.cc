// The catalog record rules: members, positions, presence and member types of each record.
#include "api/catalog_records.h"

#include "api/catalog_ref.h"
#include "common/datetime_text.h"
#include "common/uuid_text.h"
#include "log/log.h"
#include "util/utf8.h"

namespace morvane::api {
namespace {

using reader::assign;
using Req = Presence;

// out is written only after a successful parse, so on failure the member keeps its prior value;
// parser errors keep their text behind a fixed prefix.
ReadStatus uuid_member(json::Value& v, Uuid& out) {
  if (!v.is_string()) return unexpected(reader::invalid_type(v, "a UUID string"));
  auto id = common::parse_uuid(v.as_string());
  if (!id) return unexpected(reader::failure("UUID parsing failed: " + id.error()));
  out = *id;
  return Ok{};
}

// Milliseconds are read as a signed 64-bit integer; the reader's own error is kept for
// non-numbers, and a count datetime_from_millis cannot turn into a time becomes "invalid
// timestamp".
ReadStatus millis_member(json::Value& v, DateTime& out) {
  auto ms = reader::i64(v);
  if (!ms) return unexpected(std::move(ms).error());
  auto at = common::datetime_from_millis(*ms);
  if (!at) return unexpected(reader::failure("invalid timestamp"));
  out = *at;
  return Ok{};
}

// A non-string is a type error naming the expected form; the parser's error text is passed through
// as it stands.
ReadStatus rfc3339_member(json::Value& v, DateTime& out) {
  if (!v.is_string()) return unexpected(reader::invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto at = common::parse_rfc3339(v.as_string());
  if (!at) return unexpected(reader::failure(std::move(at).error()));
  out = *at;
  return Ok{};
}

// References inside records are read with the Data source, so their failures get the tag path
// added by read_data_catalog_ref.
ReadStatus ref_member(json::Value& v, CatalogRef& out) { return assign(read_data_catalog_ref(v), out); }

// Each element is read with read_actor, the same rule used for a single committer.
ReadStatus actor_list(json::Value& v, std::vector<Actor>& out) {
  return assign(reader::list<Actor>(v, read_actor), out);
}

// Tags and branches are read alike: a name and the hash the reference points at.
template <class R>
constexpr RecordRule<R, 2> name_and_hash_rule(std::string_view expected, std::string_view sequence_text) {
  // Each row gives the wire name, the position when the record comes as a sequence, the presence
  // rule and the member reader; 2 is the expected sequence length.
  return {expected, sequence_text, 2,
          {{
              {"name", 0, Req::Required, [](json::Value& v, R& r) { return assign(reader::text(v), r.name); }},
              {"hash", 1, Req::Required, [](json::Value& v, R& r) { return assign(reader::text(v), r.hash); }},
          }}};
}

// Tags and branches differ only in their descriptions, which appear in error messages.
const RecordRule<Tag, 2> kTagRule = name_and_hash_rule<Tag>("struct Tag", "struct Tag with 2 elements");
const RecordRule<Branch, 2> kBranchRule = name_and_hash_rule<Branch>("struct Branch", "struct Branch with 2 elements");

// One required text member; a namespace answer with any other shape fails to read.
const RecordRule<Namespace, 1> kNamespaceRule{
    "struct Namespace", "struct Namespace with 1 element", 1,
    {{
        {"name", 0, Req::Required, [](json::Value& v, Namespace& r) { return assign(reader::text(v), r.name); }},
    }}};

const RecordRule<TableField, 4> kTableFieldRule{
    "struct TableField", "struct TableField with 4 elements", 4,
    {{
        {"id", 0, Req::Required, [](json::Value& v, TableField& r) { return assign(reader::i32(v), r.id); }},
        {"name", 1, Req::Required, [](json::Value& v, TableField& r) { return assign(reader::text(v), r.name); }},
        {"required", 2, Req::Required,
         [](json::Value& v, TableField& r) { return assign(reader::boolean(v), r.required); }},
        {"type", 3, Req::Required, [](json::Value& v, TableField& r) { return assign(reader::text(v), r.type); }},
    }}};

const RecordRule<PartitionField, 2> kPartitionFieldRule{
    "struct PartitionField", "struct PartitionField with 2 elements", 2,
    {{
        {"name", 0, Req::Required,
         [](json::Value& v, PartitionField& r) { return assign(reader::text(v), r.name); }},
        {"transform", 1, Req::Required,
         [](json::Value& v, PartitionField& r) { return assign(reader::text(v), r.transform); }},
    }}};

// email may be null; name may not.
const RecordRule<Actor, 2> kActorRule{
    "struct Actor", "struct Actor with 2 elements", 2,
    {{
        {"name", 0, Req::Required, [](json::Value& v, Actor& r) { return assign(reader::text(v), r.name); }},
        {"email", 1, Req::Nullable,
         [](json::Value& v, Actor& r) { return assign(reader::nullable<std::string>(v, reader::text), r.email); }},
    }}};

// Rows 0..13 in sequence order; "last_updated_ms" is another name of row 6.
const RecordRule<Table, 15> kTableRule{
    "struct Table", "struct Table with 14 elements", 14,
    {{
        {"id", 0, Req::Required, [](json::Value& v, Table& r) { return uuid_member(v, r.id); }},
        {"name", 1, Req::Required, [](json::Value& v, Table& r) { return assign(reader::text(v), r.name); }},
        {"namespace", 2, Req::Required,
         [](json::Value& v, Table& r) { return assign(reader::text(v), r.namespace_); }},
        {"kind", 3, Req::Defaulted, [](json::Value& v, Table& r) { return assign(read_table_kind(v), r.kind); }},
        {"records", 4, Req::Nullable,
         [](json::Value& v, Table& r) { return assign(reader::nullable<uint64_t>(v, reader::u64), r.records); }},
        {"size", 5, Req::Nullable,
         [](json::Value& v, Table& r) { return assign(reader::nullable<uint64_t>(v, reader::u64), r.size); }},
        {"last_updated_at", 6, Req::Required,
         [](json::Value& v, Table& r) { return millis_member(v, r.last_updated_at); }},
        {"fields", 7, Req::Required,
         [](json::Value& v, Table& r) {
           // Every field element is read with read_table_field, so a bad field fails under the
           // fields member.
           return assign(reader::list<TableField>(v, read_table_field), r.fields);
         }},
        {"snapshots", 8, Req::Nullable,
         [](json::Value& v, Table& r) { return assign(reader::nullable<uint32_t>(v, reader::u32), r.snapshots); }},
        {"partitions", 9, Req::Defaulted,
         [](json::Value& v, Table& r) {
           // partitions is Defaulted, like kind and properties, unlike the required fields list.
           return assign(reader::list<PartitionField>(v, read_partition_field), r.partitions);
         }},
        {"metadata_location", 10, Req::Required,
         [](json::Value& v, Table& r) { return assign(reader::text(v), r.metadata_location); }},
        {"current_snapshot_id", 11, Req::Nullable,
         [](json::Value& v, Table& r) {
           // The snapshot id is signed 64-bit while the schema id below is signed 32-bit.
           return assign(reader::nullable<int64_t>(v, reader::i64), r.current_snapshot_id);
         }},
        {"current_schema_id", 12, Req::Nullable,
         [](json::Value& v, Table& r) {
           return assign(reader::nullable<int32_t>(v, reader::i32), r.current_schema_id);
         }},
        {"properties", 13, Req::Defaulted,
         [](json::Value& v, Table& r) { return assign(reader::text_map(v), r.properties); }},
        {"last_updated_ms", 6, Req::Required,
         [](json::Value& v, Table& r) { return millis_member(v, r.last_updated_at); }},
    }}};

// ref and parent_ref both go through ref_member; properties and signed_off_by are Defaulted.
const RecordRule<Commit, 10> kCommitRule{
    "struct Commit", "struct Commit with 10 elements", 10,
    {{
        {"ref", 0, Req::Required, [](json::Value& v, Commit& r) { return ref_member(v, r.ref); }},
        {"message", 1, Req::Nullable,
         [](json::Value& v, Commit& r) { return assign(reader::nullable<std::string>(v, reader::text), r.message); }},
        {"authors", 2, Req::Required, [](json::Value& v, Commit& r) { return actor_list(v, r.authors); }},
        {"authored_date", 3, Req::Required,
         [](json::Value& v, Commit& r) { return rfc3339_member(v, r.authored_date); }},
        {"committer", 4, Req::Required, [](json::Value& v, Commit& r) { return assign(read_actor(v), r.committer); }},
        {"committed_date", 5, Req::Required,
         [](json::Value& v, Commit& r) { return rfc3339_member(v, r.committed_date); }},
        {"parent_ref", 6, Req::Required, [](json::Value& v, Commit& r) { return ref_member(v, r.parent_ref); }},
        {"parent_hashes", 7, Req::Required,
         [](json::Value& v, Commit& r) { return assign(reader::text_list(v), r.parent_hashes); }},
        {"properties", 8, Req::Defaulted,
         [](json::Value& v, Commit& r) { return assign(reader::text_map(v), r.properties); }},
        {"signed_off_by", 9, Req::Defaulted, [](json::Value& v, Commit& r) { return actor_list(v, r.signed_off_by); }},
    }}};

// A page's data is read as a list whose elements all go through read_one.
template <class T>
ReadResult<std::vector<T>> page_of(json::Value& data, ReadResult<T> (*read_one)(json::Value&)) {
  return reader::list<T>(data, read_one);
}

// These take the value by reference; the read_* wrappers further down take it by value and pass
// their own copy.
ReadResult<Tag> tag_record(json::Value& v) { return read_record(v, kTagRule); }
ReadResult<Branch> branch_record(json::Value& v) { return read_record(v, kBranchRule); }
ReadResult<Namespace> namespace_record(json::Value& v) { return read_record(v, kNamespaceRule); }

// Unicode's White_Space property, as the message trimming uses it.
bool is_trim_space(char32_t c) {
  // For example, U+00A0 no-break space is trimmed, while U+200B lies just past 0x200A and is kept.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// decode_utf8_lossy yields each code point and its byte length, so begin always advances by whole
// code points.
std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    char32_t c = decode_utf8_lossy(s, begin, len);
    if (!is_trim_space(c)) break;
    begin += len;
  }
  size_t end = s.size();
  // Stopping at begin means an all-space string gives an empty view. For example,
  // "\xC2\xA0ab\xC2\xA0" (6 bytes): begin becomes 2, then end steps back from 6 to 4 over the
  // trailing no-break space and stops at 'b', giving "ab".
  while (end > begin) {
    // Step back to the start of the previous code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    char32_t c = decode_utf8_lossy(s, start, len);
    if (!is_trim_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

// Accepts a plain string or a map with a single key whose value is null, e.g. "TABLE" or {"TABLE":
// null}; {"TABLE": 1} fails with a type error under the variant path "TABLE".
ReadResult<TableKind> read_table_kind(json::Value& v) {
  auto by_name = [](std::string_view name) -> ReadResult<TableKind> {
    if (name == "TABLE") return TableKind::Table;
    if (name == "EXTERNAL_TABLE") return TableKind::ExternalTable;
    std::string cause = "unknown variant `";
    cause += log::quoted_value(name);
    cause += "`, expected `TABLE` or `EXTERNAL_TABLE`";
    return unexpected(reader::failure(std::move(cause)));
  };
  if (v.is_string()) return by_name(v.as_string());
  if (v.is_object()) {
    auto members = reader::sorted_members(v.as_object());
    // Zero or several keys is an invalid value before any name is looked at.
    if (members.size() != 1) return unexpected(reader::invalid_value(v, "map with a single key"));
    auto kind = by_name(members[0]->name);
    // The name is checked before the value, so an unknown name is reported even when its value is
    // not null.
    if (!kind) return kind;
    if (!members[0]->value.is_null()) {
      return unexpected(
          reader::within(reader::invalid_type(members[0]->value, "unit"), PathSegment::variant(members[0]->name)));
    }
    return kind;
  }
  return unexpected(reader::invalid_type(v, "string or map"));
}

ReadResult<CatalogRef> read_data_catalog_ref(const json::Value& v) {
  // On failure only the text is kept; when in_tag is set the path points at the tag: element 0 of
  // an array form, otherwise the "type" key.
  auto ref = read_catalog_ref_value(v, RefSource::Data);
  if (ref) return std::move(ref).value();
  RefReadFailure f = std::move(ref).error();
  RecordReadError e = reader::failure(std::move(f.text));
  if (f.in_tag) e = reader::within(std::move(e), v.is_array() ? PathSegment::at(0) : PathSegment::key("type"));
  return unexpected(std::move(e));
}

ReadResult<Actor> read_actor(json::Value& v) { return read_record(v, kActorRule); }
ReadResult<TableField> read_table_field(json::Value& v) { return read_record(v, kTableFieldRule); }
ReadResult<PartitionField> read_partition_field(json::Value& v) { return read_record(v, kPartitionFieldRule); }
ReadResult<Table> read_table_record(json::Value& v) { return read_record(v, kTableRule); }
ReadResult<Commit> read_commit(json::Value& v) { return read_record(v, kCommitRule); }

// The by-value wrappers own their JSON and read it through the reference-taking record readers.
ReadResult<Tag> read_tag(json::Value data) { return tag_record(data); }
ReadResult<Branch> read_branch(json::Value data) { return branch_record(data); }
ReadResult<Namespace> read_namespace(json::Value data) { return namespace_record(data); }
ReadResult<Table> read_table(json::Value data) { return read_table_record(data); }

// Page readers use the same element readers as the single-record readers.
ReadResult<std::vector<Tag>> read_tag_page(json::Value data) { return page_of<Tag>(data, tag_record); }
ReadResult<std::vector<Branch>> read_branch_page(json::Value data) { return page_of<Branch>(data, branch_record); }
ReadResult<std::vector<Namespace>> read_namespace_page(json::Value data) {
  return page_of<Namespace>(data, namespace_record);
}
ReadResult<std::vector<Table>> read_table_page(json::Value data) { return page_of<Table>(data, read_table_record); }
ReadResult<std::vector<Commit>> read_commit_page(json::Value data) { return page_of<Commit>(data, read_commit); }

// For example, "  Fix x\r\nmore" trims to "Fix x\r\nmore", the first line is "Fix x\r", the '\r'
// is dropped, and "Fix x" is returned; a message of only white space gives nullopt.
std::optional<std::string_view> commit_subject(const Commit& commit) {
  if (!commit.message) return std::nullopt;
  std::string_view t = trim(*commit.message);
  if (t.empty()) return std::nullopt;
  size_t nl = t.find('\n');
  std::string_view line = nl == std::string_view::npos ? t : t.substr(0, nl);
  // The '\r' is removed only when a newline was found, so a message with no newline keeps its text
  // as trimmed above.
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim(line);
  if (line.empty()) return std::nullopt;
  return line;
}

// The body is everything after the first newline of the trimmed message, trimmed again. For
// example, "Fix x\n\n  details  " gives "details", while a one-line message gives nullopt.
std::optional<std::string_view> commit_body(const Commit& commit) {
  if (!commit.message) return std::nullopt;
  std::string_view t = trim(*commit.message);
  size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view body = trim(t.substr(nl + 1));
  if (body.empty()) return std::nullopt;
  return body;
}

}  // namespace morvane::api
