// Catalog records from the "data" value: object and sequence forms, member types and ranges,
// defaults, and the path-annotated failure texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/catalog_records.h"
#include "json/json.h"

namespace morvane::api {
namespace {

// Reads JSON text for a test. A parse failure is reported with the text, but an empty json::Value
// is still returned, so the read under test goes on and fails on its own terms.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// An object text from members given as raw JSON values, in the order given.
using Members = std::vector<std::pair<std::string, std::string>>;

// Joins the pairs into one object text, each quoted name followed by its raw value, separated by
// ", ". Names are quoted without escaping and values are copied verbatim, so a value can be any
// JSON, including one of the wrong type for its member. An empty list gives "{}".
std::string object(const Members& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + members[i].first + "\": " + members[i].second;
  }
  return out + "}";
}

// The object of `m` without the members named in `drop`, and with those of `set` replaced or added.
std::string edited_object(Members m, const Members& set, const std::vector<std::string>& drop) {
  // Every member carrying a dropped name is removed, not only the first, and this happens before
  // any of `set` is applied. A name that is both dropped and set therefore comes back at the end
  // with the set value.
  for (const auto& d : drop) std::erase_if(m, [&](const auto& p) { return p.first == d; });
  for (const auto& s : set) {
    // Only the first member of a matching name is replaced. Setting the same name twice edits that
    // one member twice, so the text holds just the later value and never a repeated name.
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == s.first; });
    if (it != m.end()) {
      it->second = s.second;
    } else {
      // New names go after the valid members, which keeps the default order for the rest.
      m.push_back(s);
    }
  }
  return object(m);
}

// A valid table; `set` replaces or adds members, `drop` removes them.
std::string table_json(const Members& set = {}, const std::vector<std::string>& drop = {}) {
  // The members a valid table needs. The cases below expect that dropping id, fields or
  // metadata_location, or last_updated_at without last_updated_ms, fails with a missing-field
  // text. last_updated_at is in milliseconds: 1714557600123 reads as 1714557600 seconds and
  // 123'000'000 nanoseconds.
  Members m = {{"id", R"("67e55044-10b1-426f-9247-bb680e5fe0c8")"},
               {"name", R"("events")"},
               {"namespace", R"("web")"},
               {"last_updated_at", "1714557600123"},
               {"fields", R"([{"id": 1, "name": "ts", "required": true, "type": "timestamptz"}])"},
               {"metadata_location", R"("s3://b/t/metadata/1.json")"}};
  return edited_object(std::move(m), set, drop);
}

// The sixteen bytes that the default id string, and each of its accepted spellings below, is
// expected to read as.
constexpr Uuid kId{{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};

TEST(TableRecord, MinimalObjectTakesDefaults) {
  auto t = read_table(parse(table_json()));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->id, kId);
  EXPECT_EQ(t->name, "events");
  EXPECT_EQ(t->namespace_, "web");
  EXPECT_EQ(t->kind, TableKind::Table);
  // Every optional number left out reads as empty, not as zero.
  EXPECT_FALSE(t->records || t->size || t->snapshots || t->current_snapshot_id || t->current_schema_id);
  EXPECT_EQ(t->last_updated_at, (DateTime{1714557600, 123'000'000}));
  ASSERT_EQ(t->fields.size(), 1u);
  EXPECT_EQ(t->fields[0].id, 1);
  EXPECT_EQ(t->fields[0].name, "ts");
  EXPECT_TRUE(t->fields[0].required);
  EXPECT_EQ(t->fields[0].type, "timestamptz");
  // Missing partitions and properties read as empty containers rather than failing.
  EXPECT_TRUE(t->partitions.empty());
  EXPECT_TRUE(t->properties.empty());
  EXPECT_EQ(t->metadata_location, "s3://b/t/metadata/1.json");
}

TEST(TableRecord, FullObject) {
  // kind is given in its map form: a single key whose value is null. records at the largest u64,
  // snapshots at the largest u32, and the signed ids at -1 and the least i32 check the edge of
  // each range. The unknown member is skipped however deeply it nests.
  auto t = read_table(parse(table_json({{"kind", R"({"EXTERNAL_TABLE": null})"},
                                        {"records", "18446744073709551615"},
                                        {"size", "0"},
                                        {"snapshots", "4294967295"},
                                        {"partitions", R"([{"name": "ts_day", "transform": "day"}, ["b", "bucket[4]"]])"},
                                        {"current_snapshot_id", "-1"},
                                        {"current_schema_id", "-2147483648"},
                                        {"properties", R"({"b": "2", "a": "1", "b": "3"})"},
                                        {"unknown", R"({"nested": [1, {"x": null}]})"}})));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->kind, TableKind::ExternalTable);
  EXPECT_EQ(t->records, std::optional<uint64_t>(18446744073709551615u));
  EXPECT_EQ(t->size, std::optional<uint64_t>(0));
  EXPECT_EQ(t->snapshots, std::optional<uint32_t>(4294967295u));
  // The partition list mixes an object and a two-element sequence; both forms read.
  ASSERT_EQ(t->partitions.size(), 2u);
  EXPECT_EQ(t->partitions[0].transform, "day");
  EXPECT_EQ(t->partitions[1].name, "b");
  EXPECT_EQ(t->current_snapshot_id, std::optional<int64_t>(-1));
  EXPECT_EQ(t->current_schema_id, std::optional<int32_t>(-2147483648));
  // Ordered by name; a repeated name keeps its last value.
  std::vector<std::pair<std::string, std::string>> props(t->properties.begin(), t->properties.end());
  EXPECT_EQ(props, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "3"}}));
}

// Members set on the valid table and what reads (a check on the record) or the failure text.
struct TableCase {
  // Members replaced or added on the valid table text.
  Members set;
  // Names removed from the valid table text before `set` is applied.
  std::vector<std::string> drop;
  const char* failure;  // nullptr: reads
  // Predicate run on the read table when `failure` is nullptr; a case that only needs the read to
  // succeed leaves it empty.
  bool (*check)(const Table&) = nullptr;
};

class TableCases : public ::testing::TestWithParam<TableCase> {};

// Each case must either fail with exactly the given text, path prefix included, or read and pass
// its check. The JSON text goes into every failure message so a failing case can be found.
TEST_P(TableCases, ReadOrFail) {
  const TableCase& c = GetParam();
  std::string text = table_json(c.set, c.drop);
  auto t = read_table(parse(text));
  if (c.failure) {
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().text(), c.failure) << text;
  } else {
    ASSERT_TRUE(t) << text << ": " << t.error().text();
    if (c.check) EXPECT_TRUE(c.check(*t)) << text;
  }
}

// Covered here: kind as the string or single-key map TABLE or EXTERNAL_TABLE with a null value,
// matched case-sensitively; explicit null for each optional number; integers only, each within its
// u64, u32, i32 or i64 range; last_updated_ms standing in for last_updated_at, where negative
// milliseconds round down, so -1001 gives -2 seconds and 999'000'000 nanoseconds; upper-case,
// braced and urn:uuid spellings of the id; null and wrong kinds refused for the containers; and
// path-prefixed texts such as fields[0].required.
INSTANTIATE_TEST_SUITE_P(
    Members, TableCases,
    ::testing::Values(
        TableCase{{{"kind", R"("EXTERNAL_TABLE")"}}, {}, nullptr,
                  [](const Table& t) { return t.kind == TableKind::ExternalTable; }},
        TableCase{{{"kind", R"("TABLE")"}}, {}, nullptr, [](const Table& t) { return t.kind == TableKind::Table; }},
        TableCase{{{"kind", "null"}}, {}, "kind: invalid type: null, expected string or map"},
        TableCase{{{"kind", R"("external_table")"}}, {},
                  "kind: unknown variant `external_table`, expected `TABLE` or `EXTERNAL_TABLE`"},
        TableCase{{{"kind", R"("VIEW")"}}, {}, "kind: unknown variant `VIEW`, expected `TABLE` or `EXTERNAL_TABLE`"},
        TableCase{{{"kind", R"({"VIEW": null})"}}, {},
                  "kind: unknown variant `VIEW`, expected `TABLE` or `EXTERNAL_TABLE`"},
        TableCase{{{"kind", R"({"EXTERNAL_TABLE": 1})"}}, {},
                  "kind.EXTERNAL_TABLE: invalid type: integer `1`, expected unit"},
        TableCase{{{"kind", "{}"}}, {}, "kind: invalid value: map, expected map with a single key"},
        TableCase{{{"kind", R"({"TABLE": null, "EXTERNAL_TABLE": null})"}}, {},
                  "kind: invalid value: map, expected map with a single key"},
        TableCase{{{"kind", "0"}}, {}, "kind: invalid type: integer `0`, expected string or map"},
        TableCase{{{"records", "null"}, {"size", "null"}, {"snapshots", "null"}, {"current_snapshot_id", "null"},
                   {"current_schema_id", "null"}},
                  {}, nullptr,
                  [](const Table& t) {
                    // All five optional numbers given as explicit null read as empty, exactly as
                    // when they are left out.
                    return !t.records && !t.size && !t.snapshots && !t.current_snapshot_id && !t.current_schema_id;
                  }},
        TableCase{{{"records", "5.0"}}, {}, "records: invalid type: floating point `5.0`, expected u64"},
        TableCase{{{"records", "1e3"}}, {}, "records: invalid type: floating point `1000.0`, expected u64"},
        TableCase{{{"records", "-1"}}, {}, "records: invalid value: integer `-1`, expected u64"},
        TableCase{{{"size", R"("5")"}}, {}, R"(size: invalid type: string "5", expected u64)"},
        TableCase{{{"snapshots", "4294967296"}}, {}, "snapshots: invalid value: integer `4294967296`, expected u32"},
        TableCase{{{"current_schema_id", "2147483648"}}, {},
                  "current_schema_id: invalid value: integer `2147483648`, expected i32"},
        TableCase{{{"current_schema_id", "-2147483649"}}, {},
                  "current_schema_id: invalid value: integer `-2147483649`, expected i32"},
        TableCase{{{"current_snapshot_id", "9223372036854775808"}}, {},
                  "current_snapshot_id: invalid value: integer `9223372036854775808`, expected i64"},
        TableCase{{{"current_snapshot_id", "true"}}, {},
                  "current_snapshot_id: invalid type: boolean `true`, expected i64"},
        TableCase{{{"last_updated_ms", "0"}}, {"last_updated_at"}, nullptr,
                  [](const Table& t) { return t.last_updated_at == DateTime{0, 0}; }},
        TableCase{{{"last_updated_ms", "-1"}}, {"last_updated_at"}, nullptr,
                  [](const Table& t) { return t.last_updated_at == DateTime{-1, 999'000'000}; }},
        TableCase{{{"last_updated_at", "-1001"}}, {}, nullptr,
                  [](const Table& t) { return t.last_updated_at == DateTime{-2, 999'000'000}; }},
        TableCase{{{"last_updated_at", "10000000000000000"}}, {}, "last_updated_at: invalid timestamp"},
        TableCase{{{"last_updated_ms", "-10000000000000000"}}, {"last_updated_at"}, "last_updated_ms: invalid timestamp"},
        TableCase{{{"last_updated_at", R"("2024-05-01T00:00:00Z")"}}, {},
                  R"(last_updated_at: invalid type: string "2024-05-01T00:00:00Z", expected i64)"},
        TableCase{{{"last_updated_at", "1.5"}}, {}, "last_updated_at: invalid type: floating point `1.5`, expected i64"},
        TableCase{{{"last_updated_ms", "5"}}, {}, "duplicate field `last_updated_at`"},
        TableCase{{{"last_updated_ms", "5"}, {"last_updated_at", "null"}}, {},
                  "last_updated_at: invalid type: null, expected i64"},
        TableCase{{}, {"last_updated_at"}, "missing field `last_updated_at`"},
        TableCase{{{"partitions", "null"}}, {}, "partitions: invalid type: null, expected a sequence"},
        TableCase{{{"properties", "null"}}, {}, "properties: invalid type: null, expected a map"},
        TableCase{{{"properties", "[]"}}, {}, "properties: invalid type: sequence, expected a map"},
        TableCase{{{"properties", R"({"a": 1})"}}, {}, "properties.a: invalid type: integer `1`, expected a string"},
        // Members are visited in name order: "a" fails before "b".
        TableCase{{{"properties", R"({"b": null, "a": 1})"}}, {},
                  "properties.a: invalid type: integer `1`, expected a string"},
        TableCase{{{"id", R"("67E5504410B1426F9247BB680E5FE0C8")"}}, {}, nullptr,
                  [](const Table& t) { return t.id == kId; }},
        TableCase{{{"id", R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}")"}}, {}, nullptr,
                  [](const Table& t) { return t.id == kId; }},
        TableCase{{{"id", R"("urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8")"}}, {}, nullptr,
                  [](const Table& t) { return t.id == kId; }},
        TableCase{{{"id", "12"}}, {}, "id: invalid type: integer `12`, expected a UUID string"},
        TableCase{{}, {"id"}, "missing field `id`"},
        TableCase{{}, {"id", "name", "fields"}, "missing field `id`"},
        TableCase{{}, {"metadata_location"}, "missing field `metadata_location`"},
        TableCase{{}, {"fields"}, "missing field `fields`"},
        // A faulty member wins over a missing one, and the first faulty name in order wins.
        TableCase{{{"size", R"("x")"}, {"current_schema_id", R"("y")"}}, {"id"},
                  R"(current_schema_id: invalid type: string "y", expected i32)"},
        TableCase{{{"fields", R"([{"id": 1, "name": "a", "required": 1, "type": "int"}])"}}, {},
                  "fields[0].required: invalid type: integer `1`, expected a boolean"},
        TableCase{{{"fields", R"([[1, "a", true, "int"], {"id": 2, "required": false, "type": "int"}])"}}, {},
                  "fields[1]: missing field `name`"},
        TableCase{{{"fields", R"([[1, "a", true]])"}}, {},
                  "fields[0]: invalid length 3, expected struct TableField with 4 elements"},
        TableCase{{{"partitions", R"([{"name": "p"}])"}}, {}, "partitions[0]: missing field `transform`"},
        TableCase{{{"name", R"("first")"}, {"name", R"("last")"}}, {}, nullptr,
                  [](const Table& t) { return t.name == "last"; }}));

TEST(TableRecord, RepeatedMemberKeepsItsLastValue) {
  // Inserting right after the opening brace puts a second "name" member with an integer value
  // before the valid one. The read still succeeds and keeps "events", so only the last value of a
  // repeated member decides the result.
  auto t = read_table(parse(table_json({}, {}) .insert(1, R"("name": 5, )")));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->name, "events");
  // Inserting before the closing brace makes the integer the last "name" value. That value is then
  // the one read and refused.
  auto bad = read_table(parse(table_json().insert(table_json().size() - 1, R"(, "name": 5)")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "name: invalid type: integer `5`, expected a string");
}

// Each id is malformed in a different way: one digit short, a wrong separator, a non-hex digit,
// empty, and mismatched braces. Each must fail with the UUID prefix followed by some detail; the
// detail itself is not pinned.
TEST(TableRecord, MalformedUuidNamesTheFault) {
  for (const char* id : {"67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                         "67e5504410b1426f9247bb680e5fe0cg", "", "{67e55044-10b1-426f-9247-bb680e5fe0c8]"}) {
    auto t = read_table(parse(table_json({{"id", "\"" + std::string(id) + "\""}})));
    ASSERT_FALSE(t) << id;
    // rfind starting at position 0 tests that the text begins with the prefix.
    EXPECT_EQ(t.error().text().rfind("id: UUID parsing failed: ", 0), 0u) << t.error().text();
    EXPECT_GT(t.error().text().size(), std::string("id: UUID parsing failed: ").size());
  }
}

// The same table in sequence form, with members in the order id, name, namespace, kind, records,
// size, last_updated_at, fields, snapshots, partitions, metadata_location, current_snapshot_id,
// current_schema_id, properties. The null at size reads as empty, and the nested fields and
// partitions are sequences too.
const char* kTableSequence =
    R"(["67e55044-10b1-426f-9247-bb680e5fe0c8", "events", "web", "EXTERNAL_TABLE", 10, null, 1714557600123,
        [[1, "ts", true, "timestamptz"]], 3, [["d", "day"]], "s3://m.json", 7, 0, {"k": "v"}])";

TEST(TableRecord, SequenceFormReadsLikeTheObjectForm) {
  auto t = read_table(parse(kTableSequence));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->id, kId);
  EXPECT_EQ(t->kind, TableKind::ExternalTable);
  EXPECT_EQ(t->records, std::optional<uint64_t>(10));
  EXPECT_FALSE(t->size);
  EXPECT_EQ(t->last_updated_at, (DateTime{1714557600, 123'000'000}));
  EXPECT_EQ(t->fields.at(0).name, "ts");
  EXPECT_EQ(t->snapshots, std::optional<uint32_t>(3));
  EXPECT_EQ(t->partitions.at(0).transform, "day");
  EXPECT_EQ(t->metadata_location, "s3://m.json");
  EXPECT_EQ(t->current_snapshot_id, std::optional<int64_t>(7));
  EXPECT_EQ(t->current_schema_id, std::optional<int32_t>(0));
  EXPECT_EQ(t->properties.at("k"), "v");
}

// One text to read, led by the word naming its reader, and the exact failure text it must give.
struct SequenceCase {
  const char* data;
  const char* failure;  // nullptr: reads
};

class Sequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(Sequences, ReadOrFail) {
  // Each case is read as a table, a tag and a namespace by the first word of its text.
  std::string data = GetParam().data;
  // The word before the first space picks the reader; everything after that space is parsed as the
  // JSON.
  std::string which = data.substr(0, data.find(' '));
  json::Value v = parse(data.substr(data.find(' ') + 1));
  // Holds the failure text and stays empty when the read succeeds, so one comparison covers both
  // outcomes.
  std::optional<std::string> failure;
  if (which == "table") {
    auto r = read_table(std::move(v));
    if (!r) failure = r.error().text();
  } else if (which == "tag") {
    auto r = read_tag(std::move(v));
    if (!r) failure = r.error().text();
  } else if (which == "namespace") {
    auto r = read_namespace(std::move(v));
    if (!r) failure = r.error().text();
  } else {
    // An unknown leading word means the case itself is broken, not the read.
    FAIL() << which;
  }
  if (GetParam().failure) {
    EXPECT_EQ(failure, std::optional<std::string>(GetParam().failure)) << data;
  } else {
    EXPECT_EQ(failure, std::nullopt) << data;
  }
}

// A sequence must hold the full member count, except that members with defaults may be left off at
// the end. A table reads with 13 of its 14 elements, and 15 are refused as too many. Failures
// inside a sequence carry index paths: [7][0][2] is the third element of the first field inside
// the fields member. A top-level value of the wrong kind names the struct that was expected.
INSTANTIATE_TEST_SUITE_P(
    Forms, Sequences,
    ::testing::Values(
        SequenceCase{R"(table ["67e55044-10b1-426f-9247-bb680e5fe0c8", "events", "web"])",
                     "invalid length 4, expected struct Table with 14 elements"},
        SequenceCase{R"(table ["67e55044-10b1-426f-9247-bb680e5fe0c8", "e", "w", "TABLE", null, null, 0, [], null,
                     [], "m"])",
                     "invalid length 11, expected struct Table with 14 elements"},
        // "properties" is the only member missing at the end: it takes its default.
        SequenceCase{R"(table ["67e55044-10b1-426f-9247-bb680e5fe0c8", "e", "w", "TABLE", null, null, 0, [], null,
                     [], "m", null, null])",
                     nullptr},
        SequenceCase{R"(table ["67e55044-10b1-426f-9247-bb680e5fe0c8", "e", "w", "TABLE", null, null, 0, [], null,
                     [], "m", null, null, {}, 1])",
                     "invalid length 15, expected fewer elements in array"},
        SequenceCase{R"(table ["67e55044-10b1-426f-9247-bb680e5fe0c8", "e", "w", "TABLE", null, null, 0, [[1, "a", 1,
                     "int"]], null, [], "m", null, null])",
                     "[7][0][2]: invalid type: integer `1`, expected a boolean"},
        SequenceCase{"table null", "invalid type: null, expected struct Table"},
        SequenceCase{R"(table "t")", R"(invalid type: string "t", expected struct Table)"},
        SequenceCase{R"(tag ["v1", "abc"])", nullptr},
        SequenceCase{R"(tag ["v1"])", "invalid length 1, expected struct Tag with 2 elements"},
        SequenceCase{R"(tag ["v1", "abc", "x"])", "invalid length 3, expected fewer elements in array"},
        SequenceCase{R"(tag [])", "invalid length 0, expected struct Tag with 2 elements"},
        SequenceCase{R"(tag {"name": "v1", "hash": null})", "hash: invalid type: null, expected a string"},
        SequenceCase{R"(tag 5)", "invalid type: integer `5`, expected struct Tag"},
        SequenceCase{R"(namespace ["ns"])", nullptr},
        SequenceCase{R"(namespace [])", "invalid length 0, expected struct Namespace with 1 element"},
        SequenceCase{R"(namespace {"title": "ns"})", "missing field `name`"}));

// Members the branch record does not name are skipped whatever their type, so a numeric message
// and a nested object do not fail the read.
TEST(BranchRecord, SkipsMembersItDoesNotName) {
  auto b = read_branch(parse(R"({"name": "main", "hash": "abc", "message": 7, "x": {"y": [1]}})"));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->name, "main");
  EXPECT_EQ(b->hash, "abc");
}

// A page must be a JSON array of records, and an empty array reads as an empty list. An object at
// the top fails with an empty path, which path_text shows as ".".
TEST(Pages, EmptyArrayAndWrongKinds) {
  auto empty = read_branch_page(parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto object = read_table_page(parse(R"({"name": "x"})"));
  ASSERT_FALSE(object);
  EXPECT_TRUE(object.error().path.empty());
  EXPECT_EQ(object.error().text(), "invalid type: map, expected a sequence");
  EXPECT_EQ(object.error().path_text(), ".");
}

// The second table's fault is reported with its page index ahead of its own path. cause holds the
// message alone, path_text the path alone, and text joins them with ": ".
TEST(Pages, FailureOfTheSecondTableNamesItsPath) {
  std::string page = "[" + table_json() + ", " +
                     table_json({{"fields", R"([{"id": 1, "name": "a", "required": 1, "type": "int"}])"}}) + "]";
  auto r = read_table_page(parse(page));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[1].fields[0].required: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(r.error().path_text(), "[1].fields[0].required");
  EXPECT_EQ(r.error().cause, "invalid type: integer `1`, expected a boolean");
}

// Pages keep the array order, not name order, and each element may use either the object or the
// sequence form.
TEST(Pages, TagsAndNamespacesInOrder) {
  auto tags = read_tag_page(parse(R"([{"name": "b", "hash": "2"}, ["a", "1"]])"));
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[0].name, "b");
  EXPECT_EQ((*tags)[1].hash, "1");
  auto spaces = read_namespace_page(parse(R"([{"name": "x"}, {"name": "y"}])"));
  ASSERT_TRUE(spaces);
  EXPECT_EQ(spaces->at(1).name, "y");
}

// ---- commits ----

std::string commit_json(const Members& set = {}, const std::vector<std::string>& drop = {}) {
  // A valid commit. ref and parent_ref are objects tagged by their "type" member, the second
  // author has no email, and the committer's email is null. Both dates are RFC 3339 texts,
  // committed_date with a fractional second. properties and signed_off_by are left out so they
  // take their defaults.
  Members m = {{"ref", R"({"type": "BRANCH", "name": "main", "hash": "c2"})"},
               {"message", R"("add events")"},
               {"authors", R"([{"name": "Ada", "email": "ada@example.com"}, {"name": "Bob"}])"},
               {"authored_date", R"("2024-05-01T12:00:00Z")"},
               {"committer", R"({"name": "Ada", "email": null})"},
               {"committed_date", R"("2024-05-01T12:00:01.250Z")"},
               {"parent_ref", R"({"type": "DETACHED", "hash": "c1"})"},
               {"parent_hashes", R"(["c1"])"}};
  return edited_object(std::move(m), set, drop);
}

TEST(CommitRecord, ReadsEveryMember) {
  // Adds the two optional members so every member of the record is read once.
  json::Value page = parse("[" + commit_json({{"properties", R"({"k": "v"})"},
                                              {"signed_off_by", R"([{"name": "Cy", "email": "cy@x"}])"}}) +
                           "]");
  auto r = read_commit_page(std::move(page));
  ASSERT_TRUE(r) << r.error().text();
  const Commit& c = r->at(0);
  // The BRANCH tag reads as a BranchRef holding the name and hash from the same object.
  EXPECT_EQ(c.ref, CatalogRef(BranchRef{"main", "c2"}));
  EXPECT_EQ(c.message, std::optional<std::string>("add events"));
  ASSERT_EQ(c.authors.size(), 2u);
  EXPECT_EQ(c.authors[0].email, std::optional<std::string>("ada@example.com"));
  EXPECT_FALSE(c.authors[1].email);
  // The whole-second authored_date reads with zero nanoseconds; the .250 fraction of
  // committed_date becomes 250'000'000 nanoseconds.
  EXPECT_EQ(c.authored_date, (DateTime{1714564800, 0}));
  EXPECT_EQ(c.committer.name, "Ada");
  EXPECT_FALSE(c.committer.email);
  EXPECT_EQ(c.committed_date, (DateTime{1714564801, 250'000'000}));
  // A DETACHED reference carries only a hash.
  EXPECT_EQ(c.parent_ref, CatalogRef(DetachedRef{"c1"}));
  EXPECT_EQ(c.parent_hashes, std::vector<std::string>{"c1"});
  EXPECT_EQ(c.properties.at("k"), "v");
  EXPECT_EQ(c.signed_off_by.at(0).name, "Cy");
}

// Same shape as TableCase, but applied to the third commit of a page; a nullptr failure means that
// commit must read.
struct CommitCase {
  Members set;
  std::vector<std::string> drop;
  const char* failure;
  bool (*check)(const Commit&) = nullptr;
};

class CommitCases : public ::testing::TestWithParam<CommitCase> {};

TEST_P(CommitCases, ReadOrFail) {
  const CommitCase& c = GetParam();
  // The commit under test is the third of a page, so failures carry [2].
  std::string text = "[" + commit_json() + ", " + commit_json() + ", " + commit_json(c.set, c.drop) + "]";
  auto r = read_commit_page(parse(text));
  if (c.failure) {
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), c.failure) << text;
  } else {
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    // The check looks only at the third commit, the one built from the case.
    if (c.check) EXPECT_TRUE(c.check(r->at(2))) << text;
  }
}

// Covered here: message may be missing or null; ref and parent_hashes are required. Offsets in
// dates are converted to UTC, so +02:00 gives a time two hours earlier. A space or a lower-case t
// and z are accepted as separators, but a date without a time fails. Reference tags must be the
// upper-case strings, and in sequence form the tag comes first, followed by the variant's own
// members.
INSTANTIATE_TEST_SUITE_P(
    Members, CommitCases,
    ::testing::Values(
        CommitCase{{}, {"message"}, nullptr,
                   [](const Commit& c) { return !c.message && c.properties.empty() && c.signed_off_by.empty(); }},
        CommitCase{{{"message", "null"}}, {}, nullptr, [](const Commit& c) { return !c.message; }},
        CommitCase{{}, {"parent_hashes"}, "[2]: missing field `parent_hashes`"},
        CommitCase{{}, {"ref", "parent_hashes"}, "[2]: missing field `ref`"},
        CommitCase{{{"committer", R"({"email": "x@y"})"}}, {}, "[2].committer: missing field `name`"},
        CommitCase{{{"committer", R"(["Ada", null])"}}, {}, nullptr, [](const Commit& c) { return !c.committer.email; }},
        CommitCase{{{"committer", R"(["Ada"])"}}, {}, "[2].committer: invalid length 1, expected struct Actor with 2 elements"},
        CommitCase{{{"authors", R"([{"name": 1}])"}}, {}, "[2].authors[0].name: invalid type: integer `1`, expected a string"},
        CommitCase{{{"signed_off_by", "null"}}, {}, "[2].signed_off_by: invalid type: null, expected a sequence"},
        CommitCase{{{"parent_hashes", R"(["a", 2])"}}, {}, "[2].parent_hashes[1]: invalid type: integer `2`, expected a string"},
        CommitCase{{{"authored_date", R"("2024-05-01T12:00:00+02:00")"}}, {}, nullptr,
                   [](const Commit& c) { return c.authored_date == DateTime{1714557600, 0}; }},
        CommitCase{{{"authored_date", R"("2024-05-01 12:00:00Z")"}}, {}, nullptr,
                   [](const Commit& c) { return c.authored_date == DateTime{1714564800, 0}; }},
        CommitCase{{{"authored_date", R"("2024-05-01t12:00:00z")"}}, {}, nullptr,
                   [](const Commit& c) { return c.authored_date == DateTime{1714564800, 0}; }},
        CommitCase{{{"authored_date", R"("2024-05-01")"}}, {}, "[2].authored_date: premature end of input"},
        CommitCase{{{"authored_date", "1714564800"}}, {},
                   "[2].authored_date: invalid type: integer `1714564800`, expected an RFC 3339 formatted date and "
                   "time string"},
        CommitCase{{{"ref", R"({"type": "branch", "name": "main", "hash": "c2"})"}}, {},
                   "[2].ref.type: unknown variant `branch`, expected one of `BRANCH`, `TAG`, `DETACHED`"},
        // Inside "data" a variant number is no tag.
        CommitCase{{{"ref", R"({"type": 1, "name": "v1", "hash": "c2"})"}}, {},
                   "[2].ref.type: invalid type: integer `1`, expected variant identifier"},
        CommitCase{{{"ref", R"({"type": null, "hash": "c2"})"}}, {},
                   "[2].ref.type: invalid type: null, expected variant identifier"},
        CommitCase{{{"ref", R"([1, "v1", "c2"])"}}, {}, "[2].ref[0]: invalid type: integer `1`, expected variant identifier"},
        CommitCase{{{"ref", R"(["TAG", "v1", "c2"])"}}, {}, nullptr,
                   [](const Commit& c) { return c.ref == CatalogRef(TagRef{"v1", "c2"}); }},
        CommitCase{{{"ref", R"(["TAG", "v1"])"}}, {},
                   "[2].ref: invalid length 1, expected struct variant CatalogRef::Tag with 2 elements"},
        CommitCase{{{"parent_ref", R"({"type": "BRANCH", "name": "main"})"}}, {}, "[2].parent_ref: missing field `hash`"},
        CommitCase{{{"parent_ref", R"({"type": "TAG", "name": null, "hash": "h"})"}}, {},
                   "[2].parent_ref: invalid type: null, expected a string"},
        CommitCase{{{"parent_ref", R"({"name": "main", "hash": "h"})"}}, {}, "[2].parent_ref: missing field `type`"},
        CommitCase{{{"parent_ref", R"("main")"}}, {},
                   R"([2].parent_ref: invalid type: string "main", expected internally tagged enum CatalogRef)"},
        // Inside "data" objects are maps: a repeated name keeps its last value, even "type".
        CommitCase{{{"ref", R"({"type": "BRANCH", "type": "TAG", "name": "a", "name": "v2", "hash": "c2"})"}}, {},
                   nullptr, [](const Commit& c) { return c.ref == CatalogRef(TagRef{"v2", "c2"}); }},
        CommitCase{{{"ref", R"({"type": "DETACHED", "hash": "c9", "name": "ignored"})"}}, {}, nullptr,
                   [](const Commit& c) { return c.ref == CatalogRef(DetachedRef{"c9"}); }}));

// A commit in sequence form reads with the first eight of its ten members, and the missing last
// two take their defaults. A three-element commit fails, with its page index in the path.
TEST(CommitRecord, SequenceFormDefaultsItsLastTwoMembers) {
  auto r = read_commit_page(parse(R"([[["BRANCH", "main", "c2"], null, [["Ada", null]], "2024-05-01T12:00:00Z",
                                       ["Ada", "a@x"], "2024-05-01T12:00:00Z", ["DETACHED", "c1"], []]])"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->at(0).properties.empty());
  EXPECT_TRUE(r->at(0).signed_off_by.empty());
  auto short_one = read_commit_page(parse(R"([[["BRANCH", "main", "c2"], null, []]])"));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().text(), "[0]: invalid length 3, expected struct Commit with 10 elements");
}

TEST(RecordReadErrorText, PathForms) {
  // Key segments are joined by dots, and index segments print as [n] with no dot before them.
  RecordReadError e{{PathSegment::key("fields"), PathSegment::at(0), PathSegment::key("name")}, "boom"};
  EXPECT_EQ(e.path_text(), "fields[0].name");
  EXPECT_EQ(e.text(), "fields[0].name: boom");
  // A variant segment prints like a key, and a default PathSegment prints as "?".
  RecordReadError v{{PathSegment::at(3), PathSegment::key("kind"), PathSegment::variant("X"), PathSegment{}}, "c"};
  EXPECT_EQ(v.path_text(), "[3].kind.X.?");
  // With no path, path_text is "." and text is the cause alone, with no prefix.
  RecordReadError none{{}, "only"};
  EXPECT_EQ(none.path_text(), ".");
  EXPECT_EQ(none.text(), "only");
}

}  // namespace
}  // namespace morvane::api
