// API error bodies: message, the "type"/"context" pair of all 30 kinds, refusals; status texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/error_body.h"
#include "api/http_status_text.h"
#include "json/json.h"

namespace morvane::api {
namespace {

// Parses the text first and reads the error body from the JSON value. A malformed test input comes
// back with its own prefixed message, which no expected decoder text starts with.
Expected<RawApiError, std::string> read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return unexpected("test input is no JSON: " + v.error().display());
  return read_raw_api_error(*v);
}

// Kind index 16 is the BranchNotFound variant with a single text field holding the context's
// branch name. A body without "message" leaves the message empty rather than failing.
TEST(ErrorBody, BranchNotFoundWithoutMessage) {
  auto e = read(R"({"type": "BRANCH_NOT_FOUND", "context": {"branch_name": "main"}})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->kind.index, 16);
  EXPECT_STREQ(e->kind.info().variant, "BranchNotFound");
  ASSERT_EQ(e->kind.fields.size(), 1u);
  EXPECT_EQ(e->kind.text(0), "main");
  EXPECT_FALSE(e->message.has_value());
}

// Bodies that read as kind 16 with branch "main"; the second column is the message.
struct SameKindCase {
  const char* body;
  const char* message;  // nullptr: absent
};

class SameKind : public ::testing::TestWithParam<SameKindCase> {};

// Every body must read as kind 16 with branch "main"; the message is checked only against a row's
// given text and is otherwise required to be absent.
TEST_P(SameKind, ReadsBranchNotFound) {
  auto e = read(GetParam().body);
  ASSERT_TRUE(e) << GetParam().body << ": " << e.error();
  EXPECT_EQ(e->kind.index, 16);
  EXPECT_EQ(e->kind.text(0), "main");
  if (GetParam().message) {
    EXPECT_EQ(e->message, std::optional<std::string>(GetParam().message));
  } else {
    EXPECT_FALSE(e->message.has_value());
  }
}

// A null message counts as absent, and key order is free. Unknown keys are ignored at the top
// level and in the context, even a "ref" holding a number. "type" may also be a single-key map
// whose value is null or an empty object. An empty-string message is kept as "" rather than
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Forms, SameKind,
    ::testing::Values(
        SameKindCase{R"({"message": null, "type": "BRANCH_NOT_FOUND", "context": {"branch_name": "main"}})", nullptr},
        SameKindCase{R"({"context": {"branch_name": "main"}, "type": "BRANCH_NOT_FOUND", "message": "x"})", "x"},
        SameKindCase{R"({"code": 404, "type": "BRANCH_NOT_FOUND", "extra": [1],
                        "context": {"other": {"deep": [null]}, "branch_name": "main", "ref": 5}})",
                     nullptr},
        SameKindCase{R"({"type": {"BRANCH_NOT_FOUND": null}, "context": {"branch_name": "main"}})", nullptr},
        SameKindCase{R"({"type": {"BRANCH_NOT_FOUND": {}}, "context": {"branch_name": "main"}})", nullptr},
        SameKindCase{R"({"type": "BRANCH_NOT_FOUND", "context": {"branch_name": "main"}, "message": ""})", ""}));

// Every kind as the service sends it (wire tag and context) and what it reads as: index, variant
// and the fields in declaration order. The references are branch main@h1, tag v1@h2, detached h3.
const KindValue kRB = CatalogRef(BranchRef{"main", "h1"});
const KindValue kRT = CatalogRef(TagRef{"v1", "h2"});
const KindValue kRD = CatalogRef(DetachedRef{"h3"});
// Wraps a C string as a text KindValue, so field lists can mix texts with the reference constants
// above.
KindValue T(const char* text) { return std::string(text); }

// context is raw JSON spliced after the tag; index, variant and fields are what the body must read
// as.
struct KindCase {
  const char* tag;
  std::string context;
  uint8_t index;
  const char* variant;
  std::vector<KindValue> fields;
};
// Makes gtest print only the wire tag for a failing case instead of the struct's raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.tag; }

class EveryKind : public ::testing::TestWithParam<KindCase> {};

// Besides the index and variant name, the kind's info must give back the same wire tag it was read
// from. The field list is compared whole, so both the values and their declaration order must
// match.
TEST_P(EveryKind, ReadsItsFieldsInDeclarationOrder) {
  const KindCase& c = GetParam();
  std::string body = std::string(R"({"type": ")") + c.tag + R"(", "context": )" + c.context + "}";
  auto e = read(body);
  ASSERT_TRUE(e) << body << ": " << e.error();
  EXPECT_EQ(e->kind.index, c.index);
  EXPECT_STREQ(e->kind.info().variant, c.variant);
  EXPECT_STREQ(e->kind.info().wire_tag, c.tag);
  EXPECT_TRUE(e->kind.fields == c.fields) << body;
}

// Rows run through indexes 0 to 29 in wire-tag order. "input_ref" is text for some kinds (0 to 3,
// 17, 18, 19) and a full reference for others (4, 22), so each field's type comes from its kind,
// not its key. Each test is named after its wire tag.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EveryKind,
    ::testing::Values(
        KindCase{"INVALID_REF", R"({"input_ref": "x~1"})", 0, "InvalidRef", {T("x~1")}},
        KindCase{"NOT_A_BRANCH_REF", R"({"input_ref": "v1"})", 1, "NotABranchRef", {T("v1")}},
        KindCase{"NOT_A_TAG_REF", R"({"input_ref": "dev"})", 2, "NotATagRef", {T("dev")}},
        KindCase{"NOT_A_WRITE_BRANCH_REF", R"({"input_ref": "ro"})", 3, "NotAWriteBranchRef", {T("ro")}},
        KindCase{"SAME_REF",
                 R"({"input_ref": {"type": "BRANCH", "name": "main", "hash": "h1"}, "ref": {"type": "TAG",)"
                 R"( "name": "v1", "hash": "h2"}})",
                 4, "SameRef", {kRB, kRT}},
        KindCase{"CREATE_BRANCH_FORBIDDEN", R"({"branch_name": "b5"})", 5, "CreateBranchForbidden", {T("b5")}},
        KindCase{"CREATE_NAMESPACE_FORBIDDEN", R"({"namespace_name": "n6"})",
                 6, "CreateNamespaceForbidden", {T("n6")}},
        KindCase{"CREATE_TAG_FORBIDDEN", R"({"tag_name": "t7"})", 7, "CreateTagForbidden", {T("t7")}},
        KindCase{"DELETE_BRANCH_FORBIDDEN", R"({"branch_name": "b8"})", 8, "DeleteBranchForbidden", {T("b8")}},
        KindCase{"DELETE_NAMESPACE_FORBIDDEN", R"({"namespace_name": "n9"})",
                 9, "DeleteNamespaceForbidden", {T("n9")}},
        KindCase{"DELETE_TABLE_FORBIDDEN", R"({"table_name": "t10"})", 10, "DeleteTableForbidden", {T("t10")}},
        KindCase{"DELETE_TAG_FORBIDDEN", R"({"tag_name": "t11"})", 11, "DeleteTagForbidden", {T("t11")}},
        KindCase{"MERGE_FORBIDDEN", R"({"source_ref": "dev", "destination_branch": "main"})",
                 12, "MergeForbidden", {T("dev"), T("main")}},
        KindCase{"RENAME_BRANCH_FORBIDDEN", R"({"old_branch_name": "a", "new_branch_name": "b"})",
                 13, "RenameBranchForbidden", {T("a"), T("b")}},
        KindCase{"RENAME_TAG_FORBIDDEN", R"({"old_tag_name": "c", "new_tag_name": "d"})",
                 14, "RenameTagForbidden", {T("c"), T("d")}},
        KindCase{"REVERT_TABLE_FORBIDDEN", R"({"table_name": "t", "source_ref": "v1", "destination_branch": "main"})",
                 15, "RevertTableForbidden", {T("t"), T("v1"), T("main")}},
        KindCase{"BRANCH_NOT_FOUND", R"({"branch_name": "b16"})", 16, "BranchNotFound", {T("b16")}},
        KindCase{"NAMESPACE_NOT_FOUND",
                 R"({"namespace_name": "n17", "input_ref": "main", "ref": {"type": "BRANCH", "name": "main",)"
                 R"( "hash": "h1"}})",
                 17, "NamespaceNotFound", {T("n17"), T("main"), kRB}},
        KindCase{"REF_NOT_FOUND", R"({"input_ref": "r18"})", 18, "RefNotFound", {T("r18")}},
        KindCase{"TABLE_NOT_FOUND",
                 R"({"table_name": "t19", "input_ref": "v1", "ref": {"type": "TAG", "name": "v1", "hash": "h2"}})",
                 19, "TableNotFound", {T("t19"), T("v1"), kRT}},
        KindCase{"TAG_NOT_FOUND", R"({"tag_name": "t20"})", 20, "TagNotFound", {T("t20")}},
        KindCase{"BRANCH_EXISTS", R"({"branch_name": "b21", "ref": {"type": "DETACHED", "hash": "h3"}})",
                 21, "BranchExists", {T("b21"), kRD}},
        KindCase{"BRANCH_HEAD_CHANGED",
                 R"({"input_ref": {"type": "BRANCH", "name": "main", "hash": "h1"},)"
                 R"( "head_ref": {"type": "DETACHED", "hash": "h3"}})",
                 22, "BranchHeadChanged", {kRB, kRD}},
        KindCase{"MERGE_CONFLICT",
                 R"({"source_ref": {"type": "TAG", "name": "v1", "hash": "h2"},)"
                 R"( "destination_ref": {"type": "BRANCH", "name": "main", "hash": "h1"}})",
                 23, "MergeConflict", {kRT, kRB}},
        KindCase{"NAMESPACE_EXISTS",
                 R"({"namespace_name": "n24", "ref": {"type": "BRANCH", "name": "main", "hash": "h1"}})",
                 24, "NamespaceExists", {T("n24"), kRB}},
        KindCase{"NAMESPACE_IS_NOT_EMPTY", R"({"namespace_name": "n25", "branch_name": "main"})",
                 25, "NamespaceIsNotEmpty", {T("n25"), T("main")}},
        KindCase{"NAMESPACE_UNRESOLVED", R"({"table_name": "t26", "namespace_name": "n26"})",
                 26, "NamespaceUnresolved", {T("t26"), T("n26")}},
        KindCase{"REVERT_DESTINATION_TABLE_EXISTS",
                 R"({"source_table_name": "s27", "destination_table_name": "d27"})",
                 27, "RevertDestinationTableExists", {T("s27"), T("d27")}},
        KindCase{"REVERT_IDENTICAL_TABLE", R"({"source_table_name": "s28", "destination_table_name": "d28"})",
                 28, "RevertIdenticalTable", {T("s28"), T("d28")}},
        KindCase{"TAG_EXISTS", R"({"tag_name": "t29", "ref": {"type": "TAG", "name": "v1", "hash": "h2"}})",
                 29, "TagExists", {T("t29"), kRT}}),
    [](const auto& info) { return std::string(info.param.tag); });

// Reference fields in an error context take every form the envelope reader takes: the positional
// array and an object whose type is the index 0.
TEST(ErrorBody, RefFieldsTakeEveryEnvelopeForm) {
  auto e = read(R"({"type": "BRANCH_HEAD_CHANGED", "context": {
      "head_ref": ["DETACHED", "h2"],
      "input_ref": {"hash": "h1", "type": 0, "name": "main"}}})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->kind.index, 22);
  EXPECT_EQ(e->kind.ref(0), CatalogRef(BranchRef{"main", "h1"}));
  EXPECT_EQ(e->kind.ref(1), CatalogRef(DetachedRef{"h2"}));
}

// Context fields come out in declaration order, namespace then input_ref then ref, even though the
// JSON lists ref first; "ref" becomes a CatalogRef while "input_ref" stays text.
TEST(ErrorBody, NamespaceNotFoundKeepsKeyRefAsCatalogRef) {
  auto e = read(R"({"type": "NAMESPACE_NOT_FOUND", "context": {
      "ref": {"type": "BRANCH", "name": "main", "hash": "abc"}, "input_ref": "main", "namespace_name": "ns"}})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->kind.index, 17);
  EXPECT_EQ(e->kind.text(0), "ns");
  EXPECT_EQ(e->kind.text(1), "main");
  EXPECT_EQ(e->kind.ref(2), CatalogRef(BranchRef{"main", "abc"}));
}

struct RefusedCase {
  const char* body;
  const char* text;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// The read must fail, and its text must equal the row's exactly.
TEST_P(Refused, FailsWithText) {
  auto e = read(GetParam().body);
  ASSERT_FALSE(e) << GetParam().body;
  EXPECT_EQ(e.error(), GetParam().text) << GetParam().body;
}

constexpr const char* kBN = R"("type": "BRANCH_NOT_FOUND")";

// Refusals cover a body that is not an object. "type" must be a string, or a single-key map whose
// value is unit. The context must be a map holding the kind's fields with the right types. A field
// repeated at either level is refused wherever the copies sit, and the message must be a string or
// null. A missing type or context is refused. Errors from a reference inside the context pass
// through with the CatalogRef reader's text, and a text field refuses a map.
INSTANTIATE_TEST_SUITE_P(
    Texts, Refused,
    ::testing::Values(
        RefusedCase{R"("BRANCH_NOT_FOUND")", R"(invalid type: string "BRANCH_NOT_FOUND", expected struct RawApiError)"},
        RefusedCase{"[]", "invalid type: sequence, expected struct RawApiError"},
        RefusedCase{"null", "invalid type: unit value, expected struct RawApiError"},
        RefusedCase{R"({"type": 16, "context": {"branch_name": "main"}})",
                    "invalid type: integer `16`, expected string or map"},
        RefusedCase{R"({"type": null, "context": {"branch_name": "main"}})",
                    "invalid type: unit value, expected string or map"},
        RefusedCase{R"({"type": {"BRANCH_NOT_FOUND": 1}, "context": {"branch_name": "main"}})",
                    "invalid type: integer `1`, expected unit"},
        RefusedCase{R"({"type": {}, "context": {"branch_name": "main"}})",
                    "invalid value: map, expected map with a single key"},
        RefusedCase{R"({"type": {"TAG_EXISTS": null, "BRANCH_NOT_FOUND": null}, "context": {}})",
                    "invalid value: map, expected map with a single key"},
        RefusedCase{R"({"type": "BRANCH_NOT_FOUND", "context": ["main"]})",
                    "invalid type: sequence, expected struct variant ApiErrorKind::BranchNotFound"},
        RefusedCase{R"({"type": "BRANCH_NOT_FOUND", "context": {}})", "missing field `branch_name`"},
        RefusedCase{R"({"type": "BRANCH_NOT_FOUND", "context": {"branch_name": null}})",
                    "invalid type: unit value, expected a string"},
        RefusedCase{R"({"type": "BRANCH_NOT_FOUND", "context": {"branch_name": 7}})",
                    "invalid type: integer `7`, expected a string"},
        RefusedCase{R"({"type": "BRANCH_NOT_FOUND", "context": {"branch_name": "a", "branch_name": "a"}})",
                    "duplicate field `branch_name`"},
        RefusedCase{R"({"type": "BRANCH_NOT_FOUND", "type": "BRANCH_NOT_FOUND", "context": {"branch_name": "a"}})",
                    "duplicate field `type`"},
        RefusedCase{R"({"type": "BRANCH_NOT_FOUND", "context": {"branch_name": "a"}, "type": "BRANCH_NOT_FOUND"})",
                    "duplicate field `type`"},
        RefusedCase{R"({"context": {"branch_name": "a"}, "context": {"branch_name": "a"}, "type": "BRANCH_NOT_FOUND"})",
                    "duplicate field `context`"},
        RefusedCase{R"({"context": {"branch_name": "a"}, "type": "BRANCH_NOT_FOUND", "context": {"branch_name": "a"}})",
                    "duplicate field `context`"},
        RefusedCase{R"({"message": "x", "message": "x", "type": "BRANCH_NOT_FOUND", "context": {"branch_name": "a"}})",
                    "duplicate field `message`"},
        RefusedCase{R"({"message": 1, "type": "BRANCH_NOT_FOUND", "context": {"branch_name": "a"}})",
                    "invalid type: integer `1`, expected a string"},
        RefusedCase{R"({"message": "only"})", "missing field `type`"},
        RefusedCase{R"({"type": "BRANCH_NOT_FOUND"})", "missing field `context`"},
        RefusedCase{R"({"context": {"branch_name": "a"}})", "missing field `type`"},
        // The tag's failure wins over the context's, whichever comes first.
        RefusedCase{R"({"context": [], "type": 3})", "invalid type: integer `3`, expected string or map"},
        RefusedCase{R"({"type": "BRANCH_EXISTS", "context": {"branch_name": "b",
                       "ref": {"type": "branch", "name": "b", "hash": "h"}}})",
                    "unknown variant `branch`, expected one of `BRANCH`, `TAG`, `DETACHED`"},
        RefusedCase{R"({"type": "BRANCH_HEAD_CHANGED", "context": {"input_ref": "main",
                       "head_ref": {"type": "BRANCH", "name": "b", "hash": "h"}}})",
                    R"(invalid type: string "main", expected internally tagged enum CatalogRef)"},
        RefusedCase{R"({"type": "INVALID_REF", "context": {"input_ref": {"type": "BRANCH", "name": "b", "hash": "h"}}})",
                    "invalid type: map, expected a string"}));

// Tag matching is exact: lower case, a trailing space and a numeric string are all unknown. The
// refusal lists all thirty wire tags in index order, the same order as the EveryKind rows.
TEST(ErrorBody, UnknownTagListsAllThirtyInOrder) {
  constexpr const char* kAllTags =
      "`INVALID_REF`, `NOT_A_BRANCH_REF`, `NOT_A_TAG_REF`, `NOT_A_WRITE_BRANCH_REF`, `SAME_REF`, "
      "`CREATE_BRANCH_FORBIDDEN`, `CREATE_NAMESPACE_FORBIDDEN`, `CREATE_TAG_FORBIDDEN`, `DELETE_BRANCH_FORBIDDEN`, "
      "`DELETE_NAMESPACE_FORBIDDEN`, `DELETE_TABLE_FORBIDDEN`, `DELETE_TAG_FORBIDDEN`, `MERGE_FORBIDDEN`, "
      "`RENAME_BRANCH_FORBIDDEN`, `RENAME_TAG_FORBIDDEN`, `REVERT_TABLE_FORBIDDEN`, `BRANCH_NOT_FOUND`, "
      "`NAMESPACE_NOT_FOUND`, `REF_NOT_FOUND`, `TABLE_NOT_FOUND`, `TAG_NOT_FOUND`, `BRANCH_EXISTS`, "
      "`BRANCH_HEAD_CHANGED`, `MERGE_CONFLICT`, `NAMESPACE_EXISTS`, `NAMESPACE_IS_NOT_EMPTY`, "
      "`NAMESPACE_UNRESOLVED`, `REVERT_DESTINATION_TABLE_EXISTS`, `REVERT_IDENTICAL_TABLE`, `TAG_EXISTS`";
  for (const char* tag : {"branch_not_found", "BRANCH_NOT_FOUND ", "16"}) {
    std::string body = std::string(R"({"type": ")") + tag + R"(", "context": {}})";
    auto e = read(body);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), std::string("unknown variant `") + tag + "`, expected one of " + kAllTags);
  }
}

// read_api_error_kind works on pointers to the members still pending, in document order, and finds
// "type" and "context" among them while skipping others such as "x". An empty pending list fails.
TEST(ErrorBody, KindReaderSeesOnlyPendingMembersInOrder) {
  auto v = json::parse(R"({"context": {"tag_name": "v1"}, "x": 1, "type": "TAG_NOT_FOUND"})");
  ASSERT_TRUE(v);
  std::vector<const json::Value::Member*> pending;
  for (const auto& m : v->as_object()) pending.push_back(&m);
  auto kind = read_api_error_kind(pending);
  ASSERT_TRUE(kind) << kind.error();
  EXPECT_EQ(kind->index, 20);
  EXPECT_EQ(kind->text(0), "v1");
  EXPECT_FALSE(read_api_error_kind({}));
}

// ---- status texts ----

struct StatusCase {
  uint16_t status;
  const char* text;
};
// Makes gtest show only the status number for a failing case.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }

class StatusText : public ::testing::TestWithParam<StatusCase> {};

// The text is the number, a space, then the reason phrase, or "<unknown status code>" when there
// is none.
TEST_P(StatusText, NumberAndReasonPhrase) { EXPECT_EQ(http_status_text(GetParam().status), GetParam().text); }

// The rows up to 511 are the 62 codes with a phrase, the same number the count test below demands.
// After them come codes without one, including both ends of the uint16_t range.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusText,
    ::testing::Values(
        StatusCase{100, "100 Continue"},
        StatusCase{101, "101 Switching Protocols"},
        StatusCase{102, "102 Processing"},
        StatusCase{103, "103 Early Hints"},
        StatusCase{200, "200 OK"},
        StatusCase{201, "201 Created"},
        StatusCase{202, "202 Accepted"},
        StatusCase{203, "203 Non Authoritative Information"},
        StatusCase{204, "204 No Content"},
        StatusCase{205, "205 Reset Content"},
        StatusCase{206, "206 Partial Content"},
        StatusCase{207, "207 Multi-Status"},
        StatusCase{208, "208 Already Reported"},
        StatusCase{226, "226 IM Used"},
        StatusCase{300, "300 Multiple Choices"},
        StatusCase{301, "301 Moved Permanently"},
        StatusCase{302, "302 Found"},
        StatusCase{303, "303 See Other"},
        StatusCase{304, "304 Not Modified"},
        StatusCase{305, "305 Use Proxy"},
        StatusCase{307, "307 Temporary Redirect"},
        StatusCase{308, "308 Permanent Redirect"},
        StatusCase{400, "400 Bad Request"},
        StatusCase{401, "401 Unauthorized"},
        StatusCase{402, "402 Payment Required"},
        StatusCase{403, "403 Forbidden"},
        StatusCase{404, "404 Not Found"},
        StatusCase{405, "405 Method Not Allowed"},
        StatusCase{406, "406 Not Acceptable"},
        StatusCase{407, "407 Proxy Authentication Required"},
        StatusCase{408, "408 Request Timeout"},
        StatusCase{409, "409 Conflict"},
        StatusCase{410, "410 Gone"},
        StatusCase{411, "411 Length Required"},
        StatusCase{412, "412 Precondition Failed"},
        StatusCase{413, "413 Payload Too Large"},
        StatusCase{414, "414 URI Too Long"},
        StatusCase{415, "415 Unsupported Media Type"},
        StatusCase{416, "416 Range Not Satisfiable"},
        StatusCase{417, "417 Expectation Failed"},
        StatusCase{418, "418 I'm a teapot"},
        StatusCase{421, "421 Misdirected Request"},
        StatusCase{422, "422 Unprocessable Entity"},
        StatusCase{423, "423 Locked"},
        StatusCase{424, "424 Failed Dependency"},
        StatusCase{425, "425 Too Early"},
        StatusCase{426, "426 Upgrade Required"},
        StatusCase{428, "428 Precondition Required"},
        StatusCase{429, "429 Too Many Requests"},
        StatusCase{431, "431 Request Header Fields Too Large"},
        StatusCase{451, "451 Unavailable For Legal Reasons"},
        StatusCase{500, "500 Internal Server Error"},
        StatusCase{501, "501 Not Implemented"},
        StatusCase{502, "502 Bad Gateway"},
        StatusCase{503, "503 Service Unavailable"},
        StatusCase{504, "504 Gateway Timeout"},
        StatusCase{505, "505 HTTP Version Not Supported"},
        StatusCase{506, "506 Variant Also Negotiates"},
        StatusCase{507, "507 Insufficient Storage"},
        StatusCase{508, "508 Loop Detected"},
        StatusCase{510, "510 Not Extended"},
        StatusCase{511, "511 Network Authentication Required"},
        StatusCase{306, "306 <unknown status code>"},
        StatusCase{420, "420 <unknown status code>"},
        StatusCase{509, "509 <unknown status code>"},
        StatusCase{599, "599 <unknown status code>"},
        StatusCase{0, "0 <unknown status code>"},
        StatusCase{65535, "65535 <unknown status code>"}));

// The counter is uint32_t because a uint16_t counter would wrap from 65535 to 0 and never pass the
// bound. Every status counts when its reason_phrase is non-empty.
TEST(StatusText, SixtyTwoStatusesHaveAPhrase) {
  int known = 0;
  for (uint32_t s = 0; s <= 65535; ++s) known += !reason_phrase(static_cast<uint16_t>(s)).empty();
  EXPECT_EQ(known, 62);
}

}  // namespace
}  // namespace morvane::api
