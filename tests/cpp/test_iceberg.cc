// Iceberg registration answers: the load-table result and its table-metadata model, over documents
// written by pyiceberg and copies with one change each (data/make_iceberg_fixtures.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/iceberg.h"
#include "common/uuid_text.h"
#include "json/json.h"
#include "log/log.h"
#include "log_capture.h"

namespace morvane::api {
namespace {

using morvane::testing::captured_events;
using morvane::testing::start_log_capture;
using morvane::testing::stop_log_capture;

namespace fs = std::filesystem;

// Every fixture test reads from this one directory under the build-supplied MORVANE_TEST_DATA_DIR,
// so a wrong data path shows up first in the Present test, which prints it.
const fs::path kDir = fs::path(MORVANE_TEST_DATA_DIR) / "iceberg";

// Reads the whole file in binary mode, so the parser sees the fixture's bytes exactly as written,
// with no newline translation.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Order from directory_iterator is unspecified, so the list is sorted to keep loop order and
// failure output the same on every run; a missing directory makes the iterator throw.
std::vector<fs::path> fixtures(std::string_view prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kDir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A parse failure is recorded as a non-fatal expectation and an empty json::Value is read instead,
// so the caller still gets a ReadResult; for a reject_ file an unparsable document therefore fails
// here but still counts as refused.
ReadResult<iceberg::TableMetadata> read_file(const fs::path& p) {
  auto v = json::parse(slurp(p));
  EXPECT_TRUE(v) << p;
  return iceberg::read_table_metadata(v ? *v : json::Value());
}

// Without these minimum counts, an empty or wrong directory would let both fixture loops below
// pass without reading anything.
TEST(IcebergFixtures, Present) {
  EXPECT_GE(fixtures("accept_").size(), 10u) << kDir;
  EXPECT_GE(fixtures("reject_").size(), 20u) << kDir;
}

TEST(IcebergFixtures, AcceptsWhatPyicebergAccepts) {
  for (const auto& p : fixtures("accept_")) {
    auto md = read_file(p);
    // The error text is only taken when the read failed, so a passing file never touches error().
    EXPECT_TRUE(md) << p.filename() << ": " << (md ? "" : md.error().text());
  }
}

// Only refusal is checked here; the exact text for selected files is pinned by IcebergRefusal
// below.
TEST(IcebergFixtures, RefusesWhatPyicebergRefuses) {
  for (const auto& p : fixtures("reject_")) {
    auto md = read_file(p);
    EXPECT_FALSE(md) << p.filename();
  }
}

// Pins the v2 model value by value, including nested list, map and struct types and the primitive
// spellings kept as text, such as "decimal(10, 2)" with its space.
TEST(IcebergMetadata, VersionTwoDocument) {
  auto md = read_file(kDir / "accept_v2.json");
  ASSERT_TRUE(md) << md.error().text();
  EXPECT_EQ(md->format_version, 2);
  ASSERT_TRUE(md->table_uuid);
  EXPECT_EQ(format_uuid(*md->table_uuid), "9c12d441-03fe-4693-9a96-a0705ddf69c1");
  EXPECT_EQ(md->location, "s3://bucket/warehouse/sales");
  EXPECT_EQ(md->last_sequence_number, 1);
  EXPECT_EQ(md->last_updated_ms, std::optional<int64_t>(1714557600000));
  EXPECT_EQ(md->last_column_id, 11);
  ASSERT_EQ(md->schemas.size(), 1u);
  const iceberg::Schema& s = md->schemas[0];
  EXPECT_EQ(s.identifier_field_ids, std::vector<int64_t>{1});
  ASSERT_EQ(s.fields.size(), 6u);
  EXPECT_EQ(s.fields[0].name, "id");
  EXPECT_EQ(s.fields[0].type.primitive, "long");
  EXPECT_TRUE(s.fields[0].required);
  EXPECT_EQ(s.fields[2].type.primitive, "decimal(10, 2)");
  EXPECT_EQ(s.fields[3].type.kind, iceberg::IcebergType::Kind::List);
  // The list's element is optional in this document, unlike the lenient-flag fixture checked
  // later.
  EXPECT_FALSE(s.fields[3].type.children.at(0).required);
  EXPECT_EQ(s.fields[4].type.kind, iceberg::IcebergType::Kind::Map);
  EXPECT_EQ(s.fields[4].type.children.at(1).type.primitive, "double");
  EXPECT_EQ(s.fields[5].type.kind, iceberg::IcebergType::Kind::Struct);
  EXPECT_EQ(s.fields[5].type.fields.at(1).type.primitive, "fixed[3]");
  ASSERT_EQ(md->partition_specs.size(), 1u);
  ASSERT_EQ(md->partition_specs[0].fields.size(), 2u);
  EXPECT_EQ(md->partition_specs[0].fields[0].transform, "day");
  EXPECT_EQ(md->partition_specs[0].fields[1].transform, "bucket[16]");
  EXPECT_EQ(md->last_partition_id, std::optional<int64_t>(1001));
  EXPECT_EQ(md->properties.at("owner"), "data-eng");
  EXPECT_EQ(md->current_snapshot_id, std::optional<int64_t>(3051729675574597004));
  ASSERT_EQ(md->snapshots.size(), 1u);
  EXPECT_EQ(md->snapshots[0].summary->operation, "append");
  EXPECT_EQ(md->snapshots[0].summary->properties.at("added-records"), "10");
  // Takes the last sort order; if the list were empty, size() - 1 would wrap and at() would throw
  // instead of reading out of bounds.
  const auto& order = md->sort_orders.at(md->sort_orders.size() - 1);
  EXPECT_EQ(order.fields.at(0).direction, iceberg::SortDirection::Desc);
  EXPECT_EQ(order.fields.at(0).null_order, iceberg::NullOrder::NullsLast);
  EXPECT_EQ(md->refs.at("main").snapshot_id, 3051729675574597004);
}

// A version-1 document gets the later members filled from its own: the single "partition-spec"
// becomes spec 0, which is also the default, and one sort order with id 0 is present.
TEST(IcebergMetadata, VersionOneFillsTheLaterMembers) {
  auto md = read_file(kDir / "accept_v1_schema_only.json");
  ASSERT_TRUE(md) << md.error().text();
  EXPECT_EQ(md->format_version, 1);
  ASSERT_EQ(md->schemas.size(), 1u);
  EXPECT_EQ(md->schemas[0].fields.size(), 6u);
  ASSERT_EQ(md->partition_specs.size(), 1u);
  EXPECT_EQ(md->partition_specs[0].spec_id, 0);
  EXPECT_EQ(md->partition_specs[0].fields.size(), 2u);  // from "partition-spec"
  EXPECT_EQ(md->default_spec_id, 0);
  ASSERT_EQ(md->sort_orders.size(), 1u);
  EXPECT_EQ(md->sort_orders[0].order_id, 0);
}

// Each fixture here is a pyiceberg-accepted variant that the reader must also take, checked on the
// one member that differs.
TEST(IcebergMetadata, VersionThreeAndLenientForms) {
  auto v3 = read_file(kDir / "accept_v3.json");
  ASSERT_TRUE(v3) << v3.error().text();
  EXPECT_EQ(v3->format_version, 3);

  auto numbers = read_file(kDir / "accept_v2_lenient_numbers.json");
  ASSERT_TRUE(numbers) << numbers.error().text();
  EXPECT_EQ(numbers->last_column_id, 11);

  auto element_flag = read_file(kDir / "accept_v2_lenient_element_flag.json");
  ASSERT_TRUE(element_flag) << element_flag.error().text();
  const iceberg::NestedField& tags = element_flag->schemas.at(0).fields.at(3);
  EXPECT_EQ(tags.name, "tags");
  // Here the element is read as required, the opposite of the v2 document above.
  EXPECT_TRUE(tags.type.children.at(0).required);

  auto none = read_file(kDir / "accept_v2_no_current_snapshot.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->current_snapshot_id);

  auto props = read_file(kDir / "accept_v2_property_scalars.json");
  ASSERT_TRUE(props);
  // Scalar property values are kept as their text, so the number 3 becomes "3" and a boolean
  // becomes "true".
  EXPECT_EQ(props->properties.at("n"), "3");
  EXPECT_EQ(props->properties.at("b"), "true");

  // Members absent from a minimal document default: no table UUID, sequence number 0 and no refs.
  auto minimal = read_file(kDir / "accept_v2_minimal.json");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_FALSE(minimal->table_uuid);
  EXPECT_EQ(minimal->last_sequence_number, 0);
  EXPECT_TRUE(minimal->refs.empty());
}

// The text is the complete error, including the member path such as "schemas[0].fields[0].type"
// when the fault is nested.
struct RefusalCase {
  const char* file;
  const char* text;
};

class IcebergRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(IcebergRefusal, NamesThePath) {
  auto md = read_file(kDir / GetParam().file);
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().text(), GetParam().text);
}

// One case per fixture; each pairs a file under kDir with the exact refusal text, covering
// top-level, nested and version-1 members.
INSTANTIATE_TEST_SUITE_P(
    Texts, IcebergRefusal,
    ::testing::Values(RefusalCase{"reject_v2_no_format_version.json", "missing field `format-version`"},
                      RefusalCase{"reject_v2_no_location.json", "missing field `location`"},
                      RefusalCase{"reject_v2_unknown_current_schema.json",
                                  "current-schema-id 7 can't be found in the schemas"},
                      RefusalCase{"reject_v3_unknown_default_spec.json", "default-spec-id 7 can't be found"},
                      RefusalCase{"reject_v2_unknown_type.json", "schemas[0].fields[0].type: unknown type `int128`"},
                      RefusalCase{"reject_v2_optional_identifier.json",
                                  "schemas[0].identifier-field-ids: identifier field 3 is not a required field"},
                      RefusalCase{"reject_v2_snapshot_without_manifest_list.json",
                                  "snapshots[0]: missing field `manifest-list`"},
                      RefusalCase{"reject_v2_null_sequence_number.json",
                                  "last-sequence-number: invalid type: null, expected an integer"},
                      RefusalCase{"reject_v1_no_schema.json", "missing field `schema`"}));

// ---- the load-table answer ----

class LoadTable : public ::testing::Test {
 protected:
  // Capture starts before each test, so captured_events() holds only what that test logged;
  // metadata_ is the raw v2 document spliced into bodies as the "metadata" member.
  void SetUp() override {
    start_log_capture();
    metadata_ = slurp(kDir / "accept_v2.json");
  }
  void TearDown() override { stop_log_capture(); }
  std::string metadata_;
};

// The tests pair 31 with Undecodable, 17 with ErrorResponse and 30 with StatusOnly, each confirmed
// by std::get on the same error.
size_t case_of(const ApiRequestError& e) { return e.case_index(); }

// A well-formed 200 answer is read member by member and must log nothing.
TEST_F(LoadTable, ReadsTheResult) {
  std::string body = R"({"metadata-location": "s3://bucket/m/00001.json", "config": {"k": "v"},
                        "storage-credentials": [{"prefix": "s3://bucket", "config": {"token": "t"}}],
                        "metadata": )" + metadata_ + "}";
  auto r = parse_load_table_result(200, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata_location, std::optional<std::string>("s3://bucket/m/00001.json"));
  EXPECT_EQ(r->config.at("k"), "v");
  ASSERT_EQ(r->storage_credentials.size(), 1u);
  EXPECT_EQ(r->storage_credentials[0].config.at("token"), "t");
  EXPECT_EQ(r->metadata.location, "s3://bucket/warehouse/sales");
  EXPECT_TRUE(captured_events().empty());
}

// 201 is read as success too; a null config becomes an empty map and a null metadata-location
// becomes nullopt.
TEST_F(LoadTable, NullConfigAndNoCredentials) {
  auto r = parse_load_table_result(201, R"({"config": null, "metadata-location": null, "metadata": )" + metadata_ + "}");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->config.empty());
  EXPECT_FALSE(r->metadata_location);
}

struct UndecodableCase {
  std::string body;
  const char* event;  // the text after the prefix, or nullptr to check the prefix only
};

// Every unreadable success body, from an empty string to trailing text after the object or a wrong
// nested value, gives Undecodable with status 200 and exactly one Error event carrying the prefix;
// bodies whose parser text isn't pinned check only the prefix.
TEST_F(LoadTable, UnreadableSuccessIsUndecodableWithOneEvent) {
  std::vector<UndecodableCase> cases = {
      {R"({"metadata-location": "s3://m.json"})", "missing field `metadata`"},
      {R"({"metadata": )" + metadata_ + "} x", nullptr},
      {"", nullptr},
      {R"({"metadata": )" + slurp(kDir / "reject_v2_no_location.json") + "}", "metadata: missing field `location`"},
      {R"({"config": {"a": 1}, "metadata": )" + metadata_ + "}", "config.a: invalid type: integer `1`, expected a string"},
      {R"({"storage-credentials": [{"prefix": "p"}], "metadata": )" + metadata_ + "}",
       "storage-credentials[0]: missing field `config`"},
      {"[]", "invalid type: sequence, expected struct LoadTableResult"},
  };
  for (const auto& c : cases) {
    // Cleared per case so the single-event count belongs to this body alone.
    captured_events().clear();
    auto r = parse_load_table_result(200, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(case_of(r.error()), 31u);
    EXPECT_EQ(std::get<ApiRequestError::Undecodable>(r.error().v).status, 200);
    ASSERT_EQ(captured_events().size(), 1u) << c.body;
    EXPECT_EQ(captured_events()[0].level, log::Level::Error);
    const std::string prefix = "Failed to parse iceberg response: ";
    // rfind with position 0 is a starts-with test: it returns 0 only when the message begins with
    // the prefix.
    EXPECT_EQ(captured_events()[0].message.rfind(prefix, 0), 0u) << captured_events()[0].message;
    if (c.event) EXPECT_EQ(captured_events()[0].message, prefix + c.event);
  }
}

// For a non-success status only the error envelope is read: a matching envelope gives
// ErrorResponse, and anything else gives StatusOnly with the status, even a valid load-table body.
TEST_F(LoadTable, OtherStatusesReadOnlyTheErrorEnvelope) {
  auto kind = parse_load_table_result(409, R"({"error": {"message": "m", "type": "NAMESPACE_NOT_FOUND", "context": {
      "namespace_name": "ns", "input_ref": "main", "ref": {"type": "BRANCH", "name": "main", "hash": "h"}}}})");
  ASSERT_FALSE(kind);
  EXPECT_EQ(case_of(kind.error()), 17u);
  EXPECT_EQ(std::get<ApiRequestError::ErrorResponse>(kind.error().v).status, 409);

  for (const std::string body : {std::string(), std::string("<html/>"), std::string(R"({"data": 1, "metadata": {}})"),
                                 R"({"metadata": )" + metadata_ + "}"}) {
    auto r = parse_load_table_result(409, body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(case_of(r.error()), 30u) << body;
    EXPECT_EQ(std::get<ApiRequestError::StatusOnly>(r.error().v).status, 409);
  }
  auto redirect = parse_load_table_result(302, "");
  ASSERT_FALSE(redirect);
  EXPECT_EQ(case_of(redirect.error()), 30u);
  // No case in this test logs, unlike the undecodable success bodies.
  EXPECT_TRUE(captured_events().empty());
}

}  // namespace
}  // namespace morvane::api
