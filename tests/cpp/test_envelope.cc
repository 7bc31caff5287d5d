// Response envelope: the two shapes, metadata and "ref", the decoders' results and log events.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/catalog_ref.h"
#include "api/envelope.h"
#include "json/json.h"
#include "log/log.h"
#include "log_capture.h"

namespace morvane::api {
namespace {

using morvane::testing::captured_events;
using morvane::testing::start_log_capture;
using morvane::testing::stop_log_capture;

// Fixture for tests that inspect log output: capture starts before each test body and stops after
// it, so captured_events() holds only the events raised by that test's own calls.
class Envelope : public ::testing::Test {
 protected:
  void SetUp() override {
    start_log_capture();
  }
  void TearDown() override { stop_log_capture(); }
};

// A failure-shaped body whose "error" object carries a message, the wire tag and a context naming
// branch "dev"; the status loop and the ref tests reuse it.
constexpr const char* kBranchNotFound =
    R"({"error": {"message": "no such branch", "type": "BRANCH_NOT_FOUND", "context": {"branch_name": "dev"}}})";

// The case index and status of a failure.
std::pair<size_t, uint16_t> what(const ApiRequestError& e) {
  // Alternatives of the failure variant that have a status member give that value and all others
  // give 0, so the pair can be compared for any case.
  uint16_t status = std::visit(
      [](const auto& c) -> uint16_t {
        if constexpr (requires { c.status; }) return c.status;
        return 0;
      },
      e.v);
  return {e.case_index(), status};
}

// The same failure body is sent with a not-found, an OK and a server-error status; each time the
// decoder fails with case 16 and carries the given status unchanged, so the body's shape, not the
// status, picks the outcome. The raw error keeps the message and exposes the context's branch as
// text field 0, and a recognised failure logs nothing.
TEST_F(Envelope, ErrorShapeWinsWhateverTheStatus) {
  for (uint16_t status : {404, 200, 500}) {
    auto r = decode_branch_response(status, kBranchNotFound);
    ASSERT_FALSE(r);
    EXPECT_EQ(what(r.error()), std::make_pair(size_t{16}, status));
    const auto& raw = std::get<ApiRequestError::ErrorResponse>(r.error().v).error;
    EXPECT_EQ(raw.message, std::optional<std::string>("no such branch"));
    EXPECT_EQ(raw.kind.text(0), "dev");
  }
  EXPECT_TRUE(captured_events().empty());
}

// A success-shaped body decodes even under status 500, and nothing is logged.
TEST_F(Envelope, DataShapeSucceedsWhateverTheStatus) {
  auto r = decode_branch_response(500, R"({"data": {"name": "main", "hash": "h1"}, "metadata": {}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "main");
  EXPECT_EQ(r->hash, "h1");
  EXPECT_TRUE(captured_events().empty());
}

// Bodies of both shapes, and which one fits (or none).
enum class Fits { Error, Data, Neither };

struct ShapeCase {
  const char* body;
  Fits fits;
};

// Combines the logging fixture with a body parameter, so every shape case also runs with capture
// on.
class Shape : public Envelope, public ::testing::WithParamInterface<ShapeCase> {};

// Shape index 0 is the failure shape and 1 the success shape. The text streamed after an ASSERT is
// built only when the assertion fails, so r.error() is read only when r holds an error.
TEST_P(Shape, PicksTheShape) {
  auto r = read_raw_api_response(GetParam().body);
  switch (GetParam().fits) {
    case Fits::Error:
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->shape.index(), 0u);
      break;
    case Fits::Data:
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->shape.index(), 1u);
      break;
    case Fits::Neither:
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum RawApiResponse");
      break;
  }
}

constexpr const char* kErr = R"({"type": "TAG_NOT_FOUND", "context": {"tag_name": "t"}})";

// The success shape needs both "data" (null allowed) and "metadata". An "error" that is null, a
// string or an unknown kind does not block it, a valid "error" object wins even next to "data",
// and that failure shape needs no metadata. A repeated "data", "metadata", "ref" or
// pagination_token spoils the shape that holds it. Metadata must not be null, empty or a
// two-element array, and its token must be a string. Unknown keys are accepted. A "ref" that is
// not null and cannot be read as a reference spoils the success shape. A top-level array or null
// fits neither shape.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Shape,
    ::testing::Values(
        ShapeCase{R"({"data": {"name": "a"}})", Fits::Neither},
        ShapeCase{R"({"metadata": {}})", Fits::Neither},
        ShapeCase{R"({"data": null, "metadata": {}})", Fits::Data},
        ShapeCase{R"({"error": null, "data": 1, "metadata": {}})", Fits::Data},
        ShapeCase{R"({"error": "boom", "data": 1, "metadata": {}})", Fits::Data},
        ShapeCase{R"({"error": {"type": "NOPE", "context": {}}, "data": 1, "metadata": {}})", Fits::Data},
        ShapeCase{R"({"error": {"type": "TAG_NOT_FOUND", "context": {"tag_name": "t"}}, "data": 1, "metadata": {}})",
                  Fits::Error},
        ShapeCase{R"({"error": {"type": "TAG_NOT_FOUND", "context": {"tag_name": "t"}}, "extra": [1, 2]})", Fits::Error},
        // A repeated "error" spoils the failure shape; the success shape may still fit.
        ShapeCase{R"({"error": {"type": "TAG_NOT_FOUND", "context": {"tag_name": "t"}},
                      "error": {"type": "TAG_NOT_FOUND", "context": {"tag_name": "t"}}})",
                  Fits::Neither},
        ShapeCase{R"({"error": {"type": "TAG_NOT_FOUND", "context": {"tag_name": "t"}},
                      "error": {"type": "TAG_NOT_FOUND", "context": {"tag_name": "t"}}, "data": 1, "metadata": {}})",
                  Fits::Data},
        ShapeCase{R"({"data": 1, "data": 1, "metadata": {}})", Fits::Neither},
        ShapeCase{R"({"data": 1, "metadata": {}, "metadata": {}})", Fits::Neither},
        ShapeCase{R"({"data": 1, "metadata": null})", Fits::Neither},
        ShapeCase{R"({"data": 1, "metadata": {"pagination_token": 5}})", Fits::Neither},
        ShapeCase{R"({"data": 1, "metadata": {"pagination_token": "a", "pagination_token": "a"}})", Fits::Neither},
        ShapeCase{R"({"data": 1, "metadata": []})", Fits::Neither},
        ShapeCase{R"({"data": 1, "metadata": ["a", "b"]})", Fits::Neither},
        ShapeCase{R"({"data": 1, "metadata": {"other": 1}, "more": {}})", Fits::Data},
        ShapeCase{R"({"data": 1, "metadata": {}, "ref": null})", Fits::Data},
        ShapeCase{R"({"data": 1, "metadata": {}, "ref": {"type": "TAG", "name": "t"}})", Fits::Neither},
        ShapeCase{R"({"data": 1, "metadata": {}, "ref": "main"})", Fits::Neither},
        ShapeCase{R"({"data": 1, "metadata": {}, "ref": null, "ref": null})", Fits::Neither},
        ShapeCase{R"([{"error": {"type": "TAG_NOT_FOUND", "context": {"tag_name": "t"}}}])", Fits::Neither},
        ShapeCase{"null", Fits::Neither}));

// metadata is raw JSON text spliced into the body; token is the next_token the page should report.
struct TokenCase {
  const char* metadata;
  std::optional<std::string> token;
};

class Token : public Envelope, public ::testing::WithParamInterface<TokenCase> {};

// The page has no items, so only the metadata decides the result; the body is streamed on failure
// to show which row broke.
TEST_P(Token, NextTokenOfThePage) {
  std::string body = std::string(R"({"data": [], "metadata": )") + GetParam().metadata + "}";
  auto page = decode_tag_page(200, body);
  ASSERT_TRUE(page) << body;
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_token, GetParam().token) << body;
}

// An absent or null token gives nullopt, while an empty string stays an empty string, distinct
// from no token. Unknown metadata keys are ignored. Metadata may also be a one-element array that
// holds the token by position, where [null] again means no token.
INSTANTIATE_TEST_SUITE_P(Metadata, Token,
                         ::testing::Values(TokenCase{"{}", std::nullopt},
                                           TokenCase{R"({"pagination_token": null})", std::nullopt},
                                           TokenCase{R"({"pagination_token": ""})", std::string()},
                                           TokenCase{R"({"total": 3, "pagination_token": "p2"})", std::string("p2")},
                                           TokenCase{R"(["p3"])", std::string("p3")},
                                           TokenCase{"[null]", std::nullopt}));

// Page items may be objects with keys in any order or positional [name, hash] arrays, and they
// come out in the order the body lists them. A top-level "ref": null does not disturb a page.
TEST_F(Envelope, PageKeepsServerOrder) {
  auto page = decode_branch_page(200, R"({"data": [{"name": "b", "hash": "1"}, ["a", "2"], {"hash": "3", "name": "c"}],
                                          "metadata": {"pagination_token": "next"}, "ref": null})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].name, "b");
  EXPECT_EQ(page->items[1].name, "a");
  EXPECT_EQ(page->items[1].hash, "2");
  EXPECT_EQ(page->items[2].name, "c");
  EXPECT_EQ(page->next_token, std::optional<std::string>("next"));
}

// ---- undecodable answers: the failure and its one parse event ----

// A decoder's failure, or nullopt when it decoded.
using Decode = std::optional<ApiRequestError> (*)(uint16_t, std::string_view);

// Turns any decoder that returns an expected value into a Decode: success becomes nullopt and a
// failure is moved out. F is a template argument, so each instantiation is a plain function whose
// address fits the Decode pointer, letting decoders with different success types share one case
// table.
template <auto F>
std::optional<ApiRequestError> failure_of(uint16_t status, std::string_view body) {
  auto r = F(status, body);
  if (r) return std::nullopt;
  return std::move(r).error();
}

// The total nesting equals depth, counting the envelope object; for depth 3 the data is [[]], the
// object plus two arrays. depth must be at least 1. Depth 127 decodes and 128 fails, as the tests
// below check.
std::string nested_ref_answer(int depth) {
  // The envelope object is the first level; "data" holds the rest as arrays.
  return R"({"metadata": {}, "ref": ["DETACHED", "h"], "data": )" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

struct UndecodableCase {
  // Also becomes the test's name through the naming lambda, so each value must be unique and
  // consist only of letters, digits and underscores.
  const char* name;
  Decode decode;
  uint16_t status;
  std::string body;
  const char* target;   // of the one log event
  const char* message;  // the event's text; ends in "*": its start
};

class Undecodable : public Envelope, public ::testing::WithParamInterface<UndecodableCase> {};

// Each undecodable answer must fail as case 31 while keeping the HTTP status it came with, and it
// must raise exactly one Error-level event on the expected target. The event's text is matched
// exactly or by prefix, and it carries exactly one field, "message", repeating that text.
TEST_P(Undecodable, FailsWithItsStatusAndOneParseEvent) {
  const UndecodableCase& c = GetParam();
  auto e = c.decode(c.status, c.body);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(what(*e), std::make_pair(size_t{31}, c.status));
  ASSERT_EQ(captured_events().size(), 1u);
  const log::Event& event = captured_events()[0];
  EXPECT_EQ(event.level, log::Level::Error);
  EXPECT_EQ(event.target, c.target);
  std::string_view want = c.message;
  if (want.ends_with('*')) {
    want.remove_suffix(1);
    // rfind with start position 0 looks for want only at the beginning, so a result of 0 means
    // event.message starts with it.
    EXPECT_EQ(event.message.rfind(want, 0), 0u) << event.message;
  } else {
    EXPECT_EQ(event.message, want);
  }
  ASSERT_EQ(event.fields.size(), 1u);
  EXPECT_EQ(event.fields[0].key, "message");
  EXPECT_EQ(event.fields[0].value, event.message);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Undecodable,
    ::testing::Values(
        UndecodableCase{"html", failure_of<decode_tag_response>, 502, "<html><body>Bad Gateway</body></html>",
                        "morvane::api", "Failed to parse API response: expected value at line 1 column 1"},
        // Neither shape: the untagged enum is named at the end of the value.
        UndecodableCase{"neither_shape", failure_of<decode_namespace_response>, 200,
                        "{\"data\": {\"name\": \"a\"}\n}  \n", "morvane::api",
                        "Failed to parse API response: data did not match any variant of untagged enum "
                        "RawApiResponse at line 2 column 1"},
        UndecodableCase{"trailing_text", failure_of<decode_tag_response>, 200,
                        R"({"data": {"name": "t", "hash": "h"}, "metadata": {}} x)", "morvane::api",
                        "Failed to parse API response: *"},
        UndecodableCase{"nested_128_deep", failure_of<decode_ref_response>, 200, nested_ref_answer(128),
                        "morvane::api", "Failed to parse API response: *"},
        // Record failures name the element of a page, and no path for a whole record.
        UndecodableCase{"page_element", failure_of<decode_branch_page>, 200,
                        R"({"data": [{"name": "main"}, {"name": "b", "hash": "h"}], "metadata": {}})",
                        "morvane::api::paginate", "Failed to parse API response data: [0]: missing field `hash`"},
        UndecodableCase{"empty_page_answer", failure_of<decode_commit_page>, 503, "", "morvane::api::paginate",
                        "Failed to parse API response: *"},
        UndecodableCase{"null_record", failure_of<decode_table_response>, 200, R"({"data": null, "metadata": {}})",
                        "morvane::api",
                        "Failed to parse API response data: invalid type: null, expected struct Table"},
        // The ref decoder writes the parse failure in its debug form.
        UndecodableCase{"ref_debug_form", failure_of<decode_ref_response>, 200, R"({"data": null})", "morvane::api",
                        "Failed to parse API response: Error(\"data did not match any variant of untagged enum "
                        "RawApiResponse\", line: 1, column: 14)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whitespace before and after the value, including \r\n and a tab, is accepted, and 127 levels of
// nesting still decode. Neither case logs anything.
TEST_F(Envelope, WhitespaceAroundTheValueAndNestingTo127Decode) {
  EXPECT_TRUE(decode_tag_response(200, " \n{\"data\": {\"name\": \"t\", \"hash\": \"h\"}, \"metadata\": {}} \r\n\t"));
  EXPECT_TRUE(decode_ref_response(200, nested_ref_answer(127)));
  EXPECT_TRUE(captured_events().empty());
}

// The ref decoder reads its result only from the top-level "ref" and ignores "data". Keys may come
// in any order, and a detached reference ignores its "name". A missing or null ref fails as case
// 31 with the given status 201 but logs no event, unlike a parse failure. A failure-shaped body
// still wins and gives case 16 with status 409.
TEST_F(Envelope, RefResponse) {
  auto r = decode_ref_response(200, R"({"data": {"ignored": true}, "metadata": {},
                                        "ref": {"hash": "h1", "type": "DETACHED", "name": "x"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, CatalogRef(DetachedRef{"h1"}));

  for (const char* body : {R"({"data": null, "metadata": {}})", R"({"data": null, "metadata": {}, "ref": null})"}) {
    auto none = decode_ref_response(201, body);
    ASSERT_FALSE(none);
    EXPECT_EQ(what(none.error()), std::make_pair(size_t{31}, uint16_t{201}));
  }
  EXPECT_TRUE(captured_events().empty());

  auto err = decode_ref_response(409, kBranchNotFound);
  ASSERT_FALSE(err);
  EXPECT_EQ(what(err.error()), std::make_pair(size_t{16}, uint16_t{409}));
}

// The body that lacks "metadata" makes the ref decoder log one event whose text uses the debug
// form, showing the line and column.
TEST_F(Envelope, RefParseEventUsesTheDebugForm) {
  auto r = decode_ref_response(200, R"({"data": null})");
  ASSERT_FALSE(r);
  ASSERT_EQ(captured_events().size(), 1u);
  EXPECT_EQ(captured_events()[0].target, "morvane::api");
  EXPECT_EQ(captured_events()[0].message,
            "Failed to parse API response: Error(\"data did not match any variant of untagged enum "
            "RawApiResponse\", line: 1, column: 14)");
}

// unreadable_body builds a case-31 failure for a body that could not be read, with the given
// status. The route picks the log target and text form: Page logs to the paginate target with the
// plain message, and Ref uses the debug form with the ParseError's line and column, 0 and 0 here.
// The second call's result is dropped; only its event is checked.
TEST_F(Envelope, UnreadableBodyReportsOnItsRoute) {
  json::ParseError lost{"connection reset", 0, 0};
  auto e = unreadable_body(200, lost, DecodeRoute::Page);
  EXPECT_EQ(what(e), std::make_pair(size_t{31}, uint16_t{200}));
  unreadable_body(200, lost, DecodeRoute::Ref);
  ASSERT_EQ(captured_events().size(), 2u);
  EXPECT_EQ(captured_events()[0].target, "morvane::api::paginate");
  EXPECT_EQ(captured_events()[0].message, "Failed to parse API response: connection reset");
  EXPECT_EQ(captured_events()[1].message, "Failed to parse API response: Error(\"connection reset\", line: 0, column: 0)");
}

// ---- catalog references in the envelope ----

struct EnvRefCase {
  const char* json;
  std::optional<CatalogRef> ref;  // nullopt: a failure with `text`
  // Left empty on success rows, where it is not consulted.
  const char* text = "";
};

// Uses no logging fixture, so these reads run without log capture.
class EnvelopeRef : public ::testing::TestWithParam<EnvRefCase> {};

// The JSON text is parsed first, so a broken row fails at the first assertion rather than inside
// the reader. A success compares the optional reference that read_catalog_ref yields; a failure
// compares its exact text.
TEST_P(EnvelopeRef, Reads) {
  auto v = json::parse(GetParam().json);
  ASSERT_TRUE(v) << GetParam().json;
  auto r = read_catalog_ref(*v);
  if (GetParam().ref) {
    ASSERT_TRUE(r) << GetParam().json << ": " << r.error();
    EXPECT_EQ(*r, GetParam().ref) << GetParam().json;
  } else {
    ASSERT_FALSE(r) << GetParam().json;
    EXPECT_EQ(r.error(), GetParam().text) << GetParam().json;
  }
}

// The object form accepts keys in any order and ignores extra keys such as "created". "type" may
// be a wire name or an integer index, where 1 reads as TAG and 2 as DETACHED, and 0 reads as
// BRANCH in array form. The array form gives the tag first, then the fields by position. Refusals
// cover a lower-case tag, index 3, negative, float or null types, missing or repeated fields, a
// non-string hash, arrays of the wrong length, an empty array (reported as a missing type), a bare
// string and a boolean.
INSTANTIATE_TEST_SUITE_P(
    Forms, EnvelopeRef,
    ::testing::Values(
        EnvRefCase{R"({"hash": "h1", "type": "DETACHED", "name": "x"})", CatalogRef(DetachedRef{"h1"})},
        EnvRefCase{R"({"type": "TAG", "name": "stable", "hash": "h1", "created": 5})", CatalogRef(TagRef{"stable", "h1"})},
        EnvRefCase{R"({"name": "main", "hash": "h1", "type": "BRANCH"})", CatalogRef(BranchRef{"main", "h1"})},
        EnvRefCase{R"({"type": 1, "name": "stable", "hash": "h1"})", CatalogRef(TagRef{"stable", "h1"})},
        EnvRefCase{R"({"type": 2, "hash": "h1"})", CatalogRef(DetachedRef{"h1"})},
        EnvRefCase{R"(["TAG", "stable", "h1"])", CatalogRef(TagRef{"stable", "h1"})},
        EnvRefCase{R"([0, "main", "h1"])", CatalogRef(BranchRef{"main", "h1"})},
        EnvRefCase{R"(["DETACHED", "h1"])", CatalogRef(DetachedRef{"h1"})},
        EnvRefCase{R"({"name": "main", "hash": "h1"})", std::nullopt, "missing field `type`"},
        EnvRefCase{R"({"type": "branch", "name": "main", "hash": "h1"})", std::nullopt,
                "unknown variant `branch`, expected one of `BRANCH`, `TAG`, `DETACHED`"},
        EnvRefCase{R"({"type": 3, "name": "stable", "hash": "h1"})", std::nullopt,
                "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        EnvRefCase{R"({"type": -1, "hash": "h1"})", std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
        EnvRefCase{R"({"type": 1.0, "hash": "h1"})", std::nullopt,
                "invalid type: floating point `1.0`, expected variant identifier"},
        EnvRefCase{R"({"type": null, "hash": "h1"})", std::nullopt, "invalid type: unit value, expected variant identifier"},
        EnvRefCase{R"({"type": "BRANCH", "name": "main"})", std::nullopt, "missing field `hash`"},
        EnvRefCase{R"({"type": "BRANCH", "hash": "h"})", std::nullopt, "missing field `name`"},
        EnvRefCase{R"({"type": "BRANCH", "type": "BRANCH", "name": "m", "hash": "h"})", std::nullopt,
                "duplicate field `type`"},
        EnvRefCase{R"({"type": "TAG", "name": "a", "name": "a", "hash": "h"})", std::nullopt, "duplicate field `name`"},
        EnvRefCase{R"({"type": "DETACHED", "hash": 5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        EnvRefCase{R"(["TAG", "stable"])", std::nullopt,
                "invalid length 1, expected struct variant CatalogRef::Tag with 2 elements"},
        EnvRefCase{R"(["BRANCH"])", std::nullopt,
                "invalid length 0, expected struct variant CatalogRef::Branch with 2 elements"},
        EnvRefCase{R"(["TAG", "a", "b", "c"])", std::nullopt, "invalid length 3, expected 2 elements in sequence"},
        EnvRefCase{R"(["DETACHED"])", std::nullopt,
                "invalid length 0, expected struct variant CatalogRef::Detached with 1 element"},
        EnvRefCase{R"(["DETACHED", "a", "b"])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
        EnvRefCase{"[]", std::nullopt, "missing field `type`"},
        EnvRefCase{R"("main")", std::nullopt, R"(invalid type: string "main", expected internally tagged enum CatalogRef)"},
        EnvRefCase{"true", std::nullopt, "invalid type: boolean `true`, expected internally tagged enum CatalogRef"}));

// JSON null is a success holding an empty optional: no reference, rather than a failure.
TEST(EnvelopeRefNull, NullIsNoReference) {
  auto r = read_catalog_ref(json::Value::null());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// read_catalog_ref_from_map takes the case from "type" and keeps every other member, in document
// order, as pointers in rest; here that is hash, x and name. The case readers then take their
// fields from that rest.
TEST(EnvelopeRefMap, SetsTheRestAsideInDocumentOrder) {
  auto v = json::parse(R"({"hash": "h", "x": 1, "type": "TAG", "name": "n"})");
  ASSERT_TRUE(v);
  auto head = read_catalog_ref_from_map(*v);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->which, RefCase::Tag);
  ASSERT_EQ(head->rest.members.size(), 3u);
  EXPECT_EQ(head->rest.members[0]->name, "hash");
  EXPECT_EQ(head->rest.members[2]->name, "name");
  auto tag = read_catalog_ref_tag(head->rest);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->name, "n");
  // Any case reader takes the rest; a Detached reference ignores "name".
  auto detached = read_catalog_ref_detached(head->rest);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->hash, "h");
}

// The copy must still compare equal after the original is deleted, so it may not share storage
// with it.
TEST(EnvelopeRefCopy, DeepCopySurvivesTheOriginal) {
  auto* original = new CatalogRef(BranchRef{"main", "h1"});
  CatalogRef copy = *original;
  delete original;
  EXPECT_EQ(copy, CatalogRef(BranchRef{"main", "h1"}));
}

}  // namespace
}  // namespace morvane::api
