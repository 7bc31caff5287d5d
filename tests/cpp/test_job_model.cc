// Conversions of the job service's messages into the job model, and the decode checks.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/context_convert.h"
#include "jobs/decode_check.h"
#include "jobs/info_convert.h"
#include "jobs/job_convert.h"
#include "jobs/job_errors.h"
#include "jobs/log_convert.h"
#include "jobs/stub.h"

namespace morvane::jobs {
namespace {

// --- Wire bytes ------------------------------------------------------------------------------

std::string varint(uint64_t v) {
  // Encodes v in base 128, low seven bits first, with 0x80 set on every byte except the last. For
  // example, 300 becomes 0xAC 0x02: 300 & 0x7F is 44, and ORing in 0x80 gives 0xAC; then 300 >> 7
  // is 2. Zero yields the single byte 0x00.
  std::string out;
  // The loop runs while more than seven bits remain; once v < 0x80 it fits in the final byte,
  // which has no continuation bit.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// A field key is the tag shifted left three bits with the wire type in the low bits, written as a
// varint. Shifting in 64 bits keeps tags near the 32-bit limit intact. For example, key(1, 2) is
// the single byte 0x0A, and key(70000, 2) is 560002, which takes three bytes. Callers pass wire
// types 0 to 5.
std::string key(uint32_t tag, int wire) { return varint(uint64_t{tag} << 3 | static_cast<uint32_t>(wire)); }
// Wire type 0: the key, then the value as a varint.
std::string vfield(uint32_t tag, uint64_t v) { return key(tag, 0) + varint(v); }
// Wire type 2: the key, the byte count, then the raw bytes. Nesting calls builds sub-messages, as
// in lfield(1, lfield(1, "j1")), which is a record at tag 1 holding a text at tag 1.
std::string lfield(uint32_t tag, const std::string& bytes) { return key(tag, 2) + varint(bytes.size()) + bytes; }

template <class M>
std::string decode_failure(const std::string& bytes) {
  // A fresh message for each call, so nothing carries over between cases.
  M message;
  auto r = decode_message(bytes, message);
  // Collapses the result to one string, "ok" or the full error text, so that every case compares a
  // single value.
  return r ? std::string("ok") : r.error().text();
}

// --- Decode checks ---------------------------------------------------------------------------

struct WireCase {
  // Case description; only the WireFaults test prints it when a check fails.
  const char* what;
  std::string bytes;  // a GetJobsResponse, a SubscribeLogsResponse or a GetMorvaneInfoResponse, by `kind`
  // Selects the message type to decode: 0 GetJobsResponse, 1 SubscribeLogsResponse, 2
  // GetMorvaneInfoResponse, 3 GetJobContextResponse, 4 QueryRunResponse.
  int kind;
  // Either "ok" or the whole error text, including kPrefix.
  std::string expected;
};

// Parameterized fixture with no state of its own; each instance receives one WireCase.
class WireTypes : public testing::TestWithParam<WireCase> {};

TEST_P(WireTypes, KnownFieldWithWrongWireTypeFailsTheDecode) {
  const WireCase& c = GetParam();
  std::string got;
  // At most one of these branches matches. A kind with no branch leaves got empty, which fails
  // against any non-empty expectation.
  if (c.kind == 0) got = decode_failure<v2::GetJobsResponse>(c.bytes);
  if (c.kind == 1) got = decode_failure<v2::SubscribeLogsResponse>(c.bytes);
  if (c.kind == 2) got = decode_failure<v2::GetMorvaneInfoResponse>(c.bytes);
  if (c.kind == 3) got = decode_failure<v2::GetJobContextResponse>(c.bytes);
  if (c.kind == 4) got = decode_failure<v2::QueryRunResponse>(c.bytes);
  EXPECT_EQ(got, c.expected);
}

// Shares WireTypes' parameter type so both suites use the same WireCase table; tests defined on
// WireTypes do not run for the Bytes instances.
class WireFaults : public WireTypes {};

TEST_P(WireFaults, FirstFaultOnTheWireIsReportedWithItsPath) {
  const WireCase& c = GetParam();
  std::string got;
  // Only kinds 0, 1 and 4 are dispatched here, and the Bytes table uses only those.
  if (c.kind == 0) got = decode_failure<v2::GetJobsResponse>(c.bytes);
  if (c.kind == 1) got = decode_failure<v2::SubscribeLogsResponse>(c.bytes);
  if (c.kind == 4) got = decode_failure<v2::QueryRunResponse>(c.bytes);
  EXPECT_EQ(got, c.expected) << c.what;
}

// Every decode error text starts with this prefix, so each expectation concatenates it.
const std::string kPrefix = "failed to decode Protobuf message: ";

// The error path lists the innermost field first and then each enclosing field outward, as
// Type.field separated by colons. A member of a oneof is reached through the oneof's name
// (RunnerEvent.event). The second case shows that a fault in a later repeated record gives no
// index. Reserved and unknown tags are skipped whatever their wire type, while a declared field
// with the wrong wire type fails, even when a group stands in for a message.
INSTANTIATE_TEST_SUITE_P(
    Messages, WireTypes,
    testing::Values(
        WireCase{"timestamp sent as varint", lfield(1, lfield(1, "j1") + vfield(7, 5)), 0,
                 kPrefix + "JobInfo.created_at: GetJobsResponse.jobs: invalid wire type: Varint (expected LengthDelimited)"},
        WireCase{"second job broken", lfield(1, lfield(1, "j1")) + lfield(1, lfield(10, "x")), 0,
                 kPrefix + "JobInfo.status: GetJobsResponse.jobs: invalid wire type: LengthDelimited (expected Varint)"},
        WireCase{"top-level token as fixed32", key(2, 5) + std::string(4, '\0'), 0,
                 kPrefix + "GetJobsResponse.pagination_token: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        WireCase{"reserved tags 5 and 6 of JobInfo are skipped",
                 lfield(1, lfield(1, "j1") + vfield(5, 1) + lfield(6, "x")), 0, "ok"},
        WireCase{"unknown tags anywhere are skipped", lfield(1, vfield(99, 1)) + key(40, 1) + std::string(8, '\0'), 0,
                 "ok"},
        WireCase{"oneof member named by its oneof",
                 lfield(2, lfield(1, vfield(4, 7))), 1,
                 kPrefix + "TaskStartEvent.task_name: RunnerEvent.event: SubscribeLogsResponse.runner_event: "
                           "invalid wire type: Varint (expected LengthDelimited)"},
        WireCase{"enum sent as fixed64 in a user log",
                 lfield(2, lfield(4, key(1, 1) + std::string(8, '\0'))), 1,
                 kPrefix + "RuntimeLogEvent.level: RunnerEvent.event: SubscribeLogsResponse.runner_event: "
                           "invalid wire type: SixtyFourBit (expected Varint)"},
        WireCase{"unknown tag 3 of JobFailure is skipped whatever its wire type",
                 lfield(2, lfield(3, lfield(2, lfield(3, "x")))), 1, "ok"},
        WireCase{"optional text of the organization", lfield(5, vfield(4, 1)), 2,
                 kPrefix + "OrganizationInfo.default_parameter_secret_key: GetMorvaneInfoResponse.organization_info: "
                           "invalid wire type: Varint (expected LengthDelimited)"},
        WireCase{"snapshot bytes sent as varint", lfield(1, vfield(6, 1)), 3,
                 kPrefix + "JobContext.code_snapshot: GetJobContextResponse.job_contexts: "
                           "invalid wire type: Varint (expected LengthDelimited)"},
        WireCase{"group in place of a message", lfield(1, key(8, 3) + key(8, 4)), 3,
                 kPrefix + "JobContext.transaction_branch: GetJobContextResponse.job_contexts: "
                           "invalid wire type: StartGroup (expected LengthDelimited)"}),
    [](const testing::TestParamInfo<WireCase>& info) { return "case" + std::to_string(info.index); });

// `n` unknown groups (number 15), each inside the one before.
std::string groups(int n) {
  // Each key here is one byte, since 15 << 3 | 3 is 123 and 15 << 3 | 4 is 124, both under 0x80.
  // So groups(n) is 2n bytes: n starts followed by n matching ends.
  std::string out;
  for (int i = 0; i < n; ++i) out += key(15, 3);
  for (int i = 0; i < n; ++i) out += key(15, 4);
  return out;
}

// Strings must be UTF-8. A length past the end of the input gives buffer underflow, while a field
// overrunning its enclosing record gives delimited length exceeded. Nine 0xFF bytes carry 63 bits,
// so a tenth byte may only be 0x01; 0x02 or an eleventh byte is an invalid varint. (1 << 35) | 2
// yields the printed key 34359738370, which exceeds 32 bits. The nesting limit is 100 and the
// record counts as a level, so groups(99) below a record passes. Map faults are reported at the
// map field, not at the entry.
INSTANTIATE_TEST_SUITE_P(
    Bytes, WireFaults,
    testing::Values(
        WireCase{"text not UTF-8", lfield(1, lfield(1, "\xff\xfe")), 0,
                 kPrefix + "JobInfo.id: GetJobsResponse.jobs: invalid string value: data is not UTF-8 encoded"},
        WireCase{"surrogate in a text", lfield(2, "\xed\xa0\x80"), 0,
                 kPrefix + "GetJobsResponse.pagination_token: invalid string value: data is not UTF-8 encoded"},
        WireCase{"text in the stream not UTF-8", lfield(1, "\xc3\x28"), 1,
                 kPrefix + "SubscribeLogsResponse.job_id: invalid string value: data is not UTF-8 encoded"},
        WireCase{"text longer than the input", key(2, 2) + varint(5) + "ab", 0,
                 kPrefix + "GetJobsResponse.pagination_token: buffer underflow"},
        WireCase{"record longer than the input", key(1, 2) + varint(10) + lfield(1, "ab"), 0,
                 kPrefix + "GetJobsResponse.jobs: buffer underflow"},
        WireCase{"field running past its record", key(1, 2) + varint(1) + "\x0a\x02" "ab", 0,
                 kPrefix + "GetJobsResponse.jobs: delimited length exceeded"},
        WireCase{"fixed64 of an unknown field cut off", key(40, 1) + "abc", 0, kPrefix + "buffer underflow"},
        WireCase{"key cut off", "\x80", 0, kPrefix + "invalid varint"},
        WireCase{"varint of eleven bytes", lfield(1, key(10, 0) + std::string(10, '\xff') + "\x01"), 0,
                 kPrefix + "JobInfo.status: GetJobsResponse.jobs: invalid varint"},
        WireCase{"varint beyond 64 bits", lfield(1, key(10, 0) + std::string(9, '\xff') + "\x02"), 0,
                 kPrefix + "JobInfo.status: GetJobsResponse.jobs: invalid varint"},
        WireCase{"largest varint", lfield(1, key(10, 0) + std::string(9, '\xff') + "\x01"), 0, "ok"},
        WireCase{"wire type 7", lfield(1, "\x0f"), 0, kPrefix + "GetJobsResponse.jobs: invalid wire type value: 7"},
        WireCase{"wire type 6 at the top", "\x0e", 0, kPrefix + "invalid wire type value: 6"},
        WireCase{"tag 0", std::string(1, '\0'), 0, kPrefix + "invalid tag value: 0"},
        WireCase{"tag 0 in a record", lfield(1, std::string("\x02\x00", 2)), 0,
                 kPrefix + "GetJobsResponse.jobs: invalid tag value: 0"},
        WireCase{"key beyond 32 bits", varint((uint64_t{1} << 35) | 2), 0, kPrefix + "invalid key value: 34359738370"},
        WireCase{"end group without its start", key(3, 4), 0, kPrefix + "unexpected end group tag"},
        WireCase{"end group of another number", key(9, 3) + key(10, 4), 0, kPrefix + "unexpected end group tag"},
        WireCase{"group never closed", key(9, 3) + vfield(1, 5), 0, kPrefix + "invalid varint"},
        WireCase{"end group on a declared field", key(2, 4), 0,
                 kPrefix + "GetJobsResponse.pagination_token: invalid wire type: EndGroup (expected LengthDelimited)"},
        WireCase{"unknown group with fields is skipped", key(9, 3) + vfield(1, 5) + lfield(2, "x") + key(9, 4), 0, "ok"},
        WireCase{"100 levels at the top", groups(100), 0, "ok"},
        WireCase{"101 levels at the top", groups(101), 0, kPrefix + "recursion limit reached"},
        WireCase{"100 levels below a record", lfield(1, groups(99)), 0, "ok"},
        WireCase{"101 levels below a record", lfield(1, groups(100)), 0,
                 kPrefix + "GetJobsResponse.jobs: recursion limit reached"},
        WireCase{"map value not UTF-8, reported at the map", lfield(1, lfield(3, lfield(1, "k") + lfield(2, "\xff"))), 4,
                 kPrefix + "JobResponseCommon.args: QueryRunResponse.job_response_common: "
                           "invalid string value: data is not UTF-8 encoded"},
        WireCase{"map value as varint", lfield(1, lfield(3, vfield(2, 1))), 4,
                 kPrefix + "JobResponseCommon.args: QueryRunResponse.job_response_common: "
                           "invalid wire type: Varint (expected LengthDelimited)"}),
    [](const testing::TestParamInfo<WireCase>& info) { return "case" + std::to_string(info.index); });

// Once the checks pass, the bytes must also parse, with the usual rules for repeated and
// duplicated fields.
TEST(WireDecode, CheckedBytesAreParsed) {
  // Two jobs, an unknown group and a map entry; the last text on the wire wins.
  v2::GetJobsResponse jobs;
  // The first job carries three nested unknown groups that must be skipped. The second job sets
  // created_at (field 7) to 9 seconds. Field 2 appears twice, so the parse keeps "t2".
  ASSERT_TRUE(decode_message(lfield(1, lfield(1, "a") + groups(3)) + lfield(1, lfield(1, "b") + lfield(7, vfield(1, 9))) +
                                 lfield(2, "t1") + lfield(2, "t2"),
                             jobs));
  // Both records survive, so the skipped groups did not end the first job.
  ASSERT_EQ(jobs.jobs_size(), 2);
  EXPECT_EQ(jobs.jobs(1).id(), "b");
  EXPECT_EQ(jobs.jobs(1).created_at().seconds(), 9);
  EXPECT_EQ(jobs.pagination_token(), "t2");
  v2::QueryRunResponse query;
  // Two map entries share key "k". The second has no value field, so it replaces "v" with an empty
  // text.
  ASSERT_TRUE(decode_message(lfield(1, lfield(3, lfield(1, "k") + lfield(2, "v")) + lfield(3, lfield(1, "k"))), query));
  EXPECT_EQ(query.job_response_common().args().at("k"), "");
}

// A type outside the generated messages: "Node" holds itself (field 1), a text at number 300 and
// a packed list of fixed32 at number 70000, beyond what small numbers index.
TEST(WireDecode, TypesOfAnotherPoolWithLargeNumbersAndSelfReference) {
  namespace pb = google::protobuf;
  // Built at runtime in its own pool, which shows that check_wire walks any Descriptor, not only
  // generated types.
  pb::FileDescriptorProto file;
  file.set_name("walk_test.proto");
  file.set_syntax("proto3");
  pb::DescriptorProto* node = file.add_message_type();
  node->set_name("Node");
  auto add = [&](const char* name, int number, pb::FieldDescriptorProto::Type type, bool repeated = false) {
    pb::FieldDescriptorProto* field = node->add_field();
    field->set_name(name);
    field->set_number(number);
    field->set_type(type);
    field->set_label(repeated ? pb::FieldDescriptorProto::LABEL_REPEATED : pb::FieldDescriptorProto::LABEL_OPTIONAL);
    // The type name is fully qualified with a leading dot because the file declares no package;
    // this makes the field refer to Node itself.
    if (type == pb::FieldDescriptorProto::TYPE_MESSAGE) field->set_type_name(".Node");
  };
  add("child", 1, pb::FieldDescriptorProto::TYPE_MESSAGE);
  add("name", 300, pb::FieldDescriptorProto::TYPE_STRING);
  add("sizes", 70000, pb::FieldDescriptorProto::TYPE_FIXED32, true);
  pb::DescriptorPool pool;
  // BuildFile returns null for an invalid file; the assertion stops the test before the lookup
  // below is dereferenced.
  ASSERT_NE(pool.BuildFile(file), nullptr);
  const pb::Descriptor& type = *pool.FindMessageTypeByName("Node");
  // Same shape as decode_failure, but it only runs the wire check and parses nothing.
  auto failure = [&](const std::string& bytes) {
    auto r = check_wire(bytes, type);
    return r ? std::string("ok") : r.error().text();
  };
  // A packed list: a three-byte key, length 8, and two four-byte fixed32 elements.
  const std::string packed = key(70000, 2) + varint(8) + std::string(8, '\0');
  // A root with a child that has its own child, plus a packed list and texts at both levels; all
  // of it passes.
  EXPECT_EQ(failure(lfield(1, lfield(1, lfield(300, "leaf") + packed)) + lfield(300, "root")), "ok");
  // The path repeats Node.child once for each level of nesting, innermost first.
  EXPECT_EQ(failure(lfield(1, lfield(1, lfield(300, "\xff")))),
            kPrefix + "Node.name: Node.child: Node.child: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(failure(lfield(1, vfield(300, 1))),
            kPrefix + "Node.name: Node.child: invalid wire type: Varint (expected LengthDelimited)");
  // An unpacked element of the fixed32 list must use wire type 5, so the error names ThirtyTwoBit
  // even though the packed form above is accepted.
  EXPECT_EQ(failure(lfield(1, vfield(70000, 1))),
            kPrefix + "Node.sizes: Node.child: invalid wire type: Varint (expected ThirtyTwoBit)");
  // 70001 and 299 sit next to declared numbers, so lookup must match exactly rather than fall into
  // a nearby slot.
  EXPECT_EQ(failure(lfield(1, vfield(70001, 1) + vfield(299, 1))), "ok");  // unknown numbers are skipped
}

// --- Jobs ------------------------------------------------------------------------------------

v2::JobInfo job_info(int32_t status, int32_t kind) {
  // Status and kind_type take raw integers so out-of-range codes can reach to_job. No timestamp is
  // set, so all three times start absent.
  v2::JobInfo info;
  info.set_id("j1");
  info.set_human_readable_status("running");
  info.set_kind("ignored");
  info.set_user("ann");
  info.set_runner("r1");
  info.set_status(status);
  info.set_kind_type(kind);
  return info;
}

// Also checks that codes beyond the known ones, and negative codes, fall back to Unspecified
// rather than failing.
TEST(JobModel, FieldsAndClampedCodes) {
  Job job = to_job(job_info(2, 2));
  EXPECT_EQ(job.id, "j1");
  EXPECT_EQ(job.human_readable_status, "running");
  EXPECT_EQ(job.user, "ann");
  EXPECT_EQ(job.runner, "r1");
  EXPECT_EQ(job.status, JobState::Running);
  EXPECT_EQ(job.kind, JobKind::Query);
  // Unset timestamp messages convert to empty optionals.
  EXPECT_FALSE(job.created_at || job.started_at || job.finished_at);
  EXPECT_EQ(to_job(job_info(7, 8)).status, JobState::Unspecified);
  EXPECT_EQ(to_job(job_info(7, 8)).kind, JobKind::Unspecified);
  EXPECT_EQ(to_job(job_info(-1, -1)).status, JobState::Unspecified);
  // 6 is accepted as a status and 7 as a kind, while 7 and 8 respectively fall back above.
  EXPECT_EQ(to_job(job_info(6, 7)).status, JobState::Other);
  EXPECT_EQ(to_job(job_info(6, 7)).kind, JobKind::TableImport);
}

// seconds and nanos are written into started_at as given; expected is empty when the pair is
// rejected.
struct TimeCase {
  int64_t seconds;
  int32_t nanos;
  std::optional<DateTime> expected;
};

class Timestamps : public testing::TestWithParam<TimeCase> {};

// Only started_at is set, and the last two checks confirm that created_at and finished_at stay
// absent.
TEST_P(Timestamps, FollowTheTimestampRule) {
  v2::JobInfo info = job_info(0, 0);
  info.mutable_started_at()->set_seconds(GetParam().seconds);
  info.mutable_started_at()->set_nanos(GetParam().nanos);
  Job job = to_job(info);
  EXPECT_EQ(job.started_at, GetParam().expected);
  EXPECT_FALSE(job.created_at);
  EXPECT_FALSE(job.finished_at);
}

// Seconds per day, so kDay - 1 is the last second of a day. Nanos from 1e9 up to under 2e9 pass
// only on a second ending a minute: kDay - 1 and -1 pass, kDay - 2 does not. A nanos of -1 read as
// unsigned is 4294967295 and is rejected, as are both int64 extremes.
constexpr int64_t kDay = 86400;
INSTANTIATE_TEST_SUITE_P(
    Values, Timestamps,
    testing::Values(TimeCase{0, 0, DateTime{0, 0}},                                 // the epoch
                    TimeCase{0, -1, std::nullopt},                                   // negative nanos read unsigned
                    TimeCase{kDay - 1, 1'500'000'000, DateTime{kDay - 1, 1'500'000'000u}},  // leap second
                    TimeCase{kDay - 2, 1'500'000'000, std::nullopt},                 // not on second 59
                    TimeCase{-1, 1'000'000'000, DateTime{-1, 1'000'000'000u}},       // 59th second before the epoch
                    TimeCase{0, 999'999'999, DateTime{0, 999'999'999u}},
                    TimeCase{kDay - 1, 2'000'000'000, std::nullopt},
                    TimeCase{-62135596800, 0, DateTime{-62135596800, 0}},            // 0001-01-01
                    TimeCase{253402300800, 0, DateTime{253402300800, 0}},            // 10000-01-01 (held)
                    TimeCase{INT64_MAX, 0, std::nullopt},
                    TimeCase{INT64_MIN, 0, std::nullopt}));

// Jobs keep response order, and kind 5 converts to TablePlanCreate.
TEST(JobModel, PagesKeepOrderAndToken) {
  v2::GetJobsResponse response;
  *response.add_jobs() = job_info(1, 1);
  *response.add_jobs() = job_info(3, 5);
  response.mutable_jobs(1)->set_id("j2");
  JobsPage page = to_jobs_page(response);
  ASSERT_EQ(page.jobs.size(), 2u);
  EXPECT_EQ(page.jobs[0].id, "j1");
  EXPECT_EQ(page.jobs[1].id, "j2");
  EXPECT_EQ(page.jobs[1].kind, JobKind::TablePlanCreate);
  // An empty pagination token gives no next token, not an empty one.
  EXPECT_FALSE(page.next_token);
  response.set_pagination_token("t2");
  EXPECT_EQ(to_jobs_page(response).next_token, "t2");

  // The id does not have to equal a job's id: "j" yields j1, the first job. With no jobs, the
  // error quotes the id that was asked for.
  EXPECT_EQ(first_job(response, "j").value().id, "j1");
  EXPECT_EQ(first_job(v2::GetJobsResponse(), "ab").error(), "job not found: ab");
}

// Kinds accept upper snake, kebab, Pascal and lower case, with '-' and '_' interchangeable even
// within one name, and TABLE_DATA_IMPORT is an alias. Surrounding spaces, empty input, a space
// inside, or dropped separators fail. States accept "Not Started" with a space but not
// "NotStarted". Each error text is the prefix followed by the input exactly as given.
TEST(JobModel, KindAndStateNames) {
  const std::pair<const char*, JobKind> kinds[] = {
      {"TABLE_IMPORT", JobKind::TableImport},        {"table-import", JobKind::TableImport},
      {"TABLE_DATA_IMPORT", JobKind::TableImport},   {"table_data-import", JobKind::TableImport},
      {"TablePlanCreateApply", JobKind::TablePlanCreateApply}, {"Unknown", JobKind::Unspecified},
      {"code_snapshot_run", JobKind::Run},           {"CodeSnapshotRun", JobKind::Run},
      {"query", JobKind::Query},                     {"IMPORT_PLAN_APPLY", JobKind::ImportPlanApply}};
  for (auto [text, kind] : kinds) EXPECT_EQ(parse_job_kind(text).value(), kind) << text;
  for (const char* bad : {"TABLEDATAIMPORT", " query", "querys", "", "Table Import"}) {
    EXPECT_EQ(parse_job_kind(bad).error(), std::string("invalid job kind: ") + bad);
  }
  const std::pair<const char*, JobState> states[] = {{"NOT_STARTED", JobState::NotStarted},
                                                     {"Not Started", JobState::NotStarted},
                                                     {"not-started", JobState::NotStarted},
                                                     {"FAIL", JobState::Fail},
                                                     {"Other", JobState::Other}};
  for (auto [text, state] : states) EXPECT_EQ(parse_job_state(text).value(), state) << text;
  for (const char* bad : {" running", "Running ", "failed", "NotStarted"}) {
    EXPECT_EQ(parse_job_state(bad).error(), std::string("invalid job state: ") + bad);
  }
}

// Pins the exact serialized bytes, which come out in field-number order. The empty id is kept,
// all_users is field 2, and the time is a seconds/nanos message at 6. Kinds and states are packed
// codes matching to_job's mapping: job_info(2, 2) read as Running and Query. Page size is at 10
// and the token at 11.
TEST(JobRequests, ListingAndLookupRequests) {
  JobListFilter filter;
  filter.all_users = true;
  filter.ids = {"a", ""};
  filter.users = {"ann"};
  filter.kinds = {JobKind::Run, JobKind::Query};
  filter.states = {JobState::Running};
  filter.created_after = DateTime{1700000000, 5000};
  v2::GetJobsRequest request = get_jobs_request(filter, "tok", 25);
  const std::string bytes = request.SerializeAsString();
  EXPECT_EQ(bytes, lfield(1, "a") + lfield(1, "") + vfield(2, 1) + lfield(3, "ann") +
                       lfield(6, vfield(1, 1700000000) + vfield(2, 5000)) + lfield(8, "\x01\x02") +
                       lfield(9, "\x02") + vfield(10, 25) + lfield(11, "tok"));
  // A default filter, empty token and zero size write no bytes, so unset members are omitted.
  EXPECT_EQ(get_jobs_request(JobListFilter(), "", 0).SerializeAsString(), "");
  // A lookup request sends the id plus field 2 set to 1.
  EXPECT_EQ(get_job_request("abc").SerializeAsString(), lfield(1, "abc") + vfield(2, 1));
}

// --- Log lines -------------------------------------------------------------------------------

v2::RuntimeLogEvent log_event(int type, int stream, int level, const std::string& msg) {
  // Raw integers are cast to the enums so invalid codes reach the converter unchanged.
  v2::RuntimeLogEvent e;
  e.set_type(static_cast<v2::LogType>(type));
  e.set_output_stream(static_cast<v2::OutputStream>(stream));
  e.set_level(static_cast<v2::LogLevel>(level));
  e.set_msg(msg);
  e.set_emit_timestamp_ns(5);
  return e;
}

// Type 2 marks a user log. The case {2, 0, 0} has both stream and level invalid, yet only the
// stream is reported, which pins the checking order: type, then stream, then level. Code 0 prints
// as UNSPECIFIED; other bad codes print as numbers, including negatives.
TEST(LogModel, UserLogConversionChecksInOrder) {
  struct Case {
    int type, stream, level;
    const char* expected;  // the failure, or nullptr
  } cases[] = {
      {1, 1, 1, "not a user log"},
      {0, 0, 0, "not a user log"},
      {2, 0, 0, "invalid OutputStream: UNSPECIFIED"},
      {2, 3, 1, "invalid OutputStream: 3"},
      {2, -1, 1, "invalid OutputStream: -1"},
      {2, 1, 0, "invalid LogLevel: UNSPECIFIED"},
      {2, 2, 6, "invalid LogLevel: 6"},
      {2, 2, -7, "invalid LogLevel: -7"},
      {2, 2, 1, nullptr},
  };
  for (const Case& c : cases) {
    auto got = to_job_log_event(log_event(c.type, c.stream, c.level, "m"));
    if (c.expected) {
      ASSERT_FALSE(got) << c.expected;
      EXPECT_EQ(got.error(), c.expected);
    } else {
      ASSERT_TRUE(got);
    }
  }
  // The order follows codes 1 to 5: Debug comes before Info.
  const JobLogLevel levels[] = {JobLogLevel::Error, JobLogLevel::Warn, JobLogLevel::Debug, JobLogLevel::Info,
                                JobLogLevel::Trace};
  for (int code = 1; code <= 5; ++code) {
    JobLogEvent e = to_job_log_event(log_event(2, 2, code, "line\n")).value();
    EXPECT_EQ(e.level, levels[code - 1]);
    EXPECT_EQ(e.stream, JobLogStream::Stderr);
    // The message is kept verbatim, including its trailing newline.
    EXPECT_EQ(e.message, "line\n");
  }
  // Stream code 1 is stdout and 2 is stderr; an empty message still converts.
  EXPECT_EQ(to_job_log_event(log_event(2, 1, 4, "")).value().stream, JobLogStream::Stdout);
}

// Events with no member set, other member kinds, system logs, and user logs that fail conversion
// are all dropped without error, and the remaining lines keep their order.
TEST(LogModel, CollectKeepsOnlyUserLinesInOrder) {
  v2::GetLogsResponse response;
  response.add_events();  // no member
  response.add_events()->mutable_task_start()->set_task_id("t");
  *response.add_events()->mutable_runtime_user_log() = log_event(2, 1, 4, "first");
  *response.add_events()->mutable_runtime_user_log() = log_event(2, 1, 0, "bad level");
  response.add_events()->mutable_global_liveliness_heartbeat();
  *response.add_events()->mutable_runtime_user_log() = log_event(1, 1, 4, "system line");
  *response.add_events()->mutable_runtime_user_log() = log_event(2, 0, 4, "bad stream");
  *response.add_events()->mutable_runtime_user_log() = log_event(2, 2, 1, "second");
  std::vector<JobLogEvent> lines = to_job_logs(response);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "first");
  EXPECT_EQ(lines[1].message, "second");
  // An empty response gives an empty list, not an error.
  EXPECT_TRUE(to_job_logs(v2::GetLogsResponse()).empty());
}

// --- Contexts --------------------------------------------------------------------------------

TEST(ContextModel, FieldsOfOneContext) {
  // project_id set to "" stays present but empty, while ref set to "" becomes absent, and the
  // branch text is not carried. The log list keeps only convertible user logs. A dependency
  // without a source has no source model. A snapshot that cannot be read leaves snapshot_dict
  // empty instead of failing.
  v2::JobContext c;
  c.set_job_id("j1");
  c.set_project_id("");
  c.set_ref("");
  c.set_branch("dropped");
  c.mutable_transaction_branch()->set_name("tx");
  c.mutable_transaction_branch()->set_hash("h");
  auto* node = c.add_models();
  node->set_model_id("m1");
  node->set_model_name("orders");
  c.add_model_deps()->set_destination_id("m1");
  auto* edge = c.add_model_deps();
  edge->set_source_id("m0");
  edge->set_destination_id("m1");
  *c.add_job_events()->mutable_runtime_user_log() = log_event(2, 1, 4, "hello");
  c.add_job_events()->mutable_task_start();
  c.set_code_snapshot("not a zip");

  JobContext ctx = to_job_context(c);
  EXPECT_EQ(ctx.id, "j1");
  EXPECT_EQ(ctx.project_id, std::optional<std::string>(""));
  EXPECT_FALSE(ctx.project_name);
  EXPECT_FALSE(ctx.ref);
  EXPECT_EQ(ctx.tx_ref, "tx");
  ASSERT_EQ(ctx.logs.size(), 1u);
  EXPECT_EQ(ctx.logs[0].message, "hello");
  ASSERT_EQ(ctx.dag_nodes.size(), 1u);
  EXPECT_EQ(ctx.dag_nodes[0].id, "m1");
  EXPECT_EQ(ctx.dag_nodes[0].name, "orders");
  ASSERT_EQ(ctx.dag_edges.size(), 2u);
  EXPECT_FALSE(ctx.dag_edges[0].source_model);
  EXPECT_EQ(ctx.dag_edges[1].source_model, "m0");
  EXPECT_EQ(ctx.dag_edges[1].destination_model, "m1");
  EXPECT_TRUE(ctx.snapshot_dict.empty());

  c.set_ref("main");
  c.clear_transaction_branch();
  ctx = to_job_context(c);
  EXPECT_EQ(ctx.ref, "main");
  EXPECT_FALSE(ctx.tx_ref);
  // An empty but present transaction_branch yields tx_ref "", so the presence of the sub-message
  // decides, not its name.
  c.mutable_transaction_branch();
  EXPECT_EQ(to_job_context(c).tx_ref, "");
}

TEST(ContextModel, AnswersForOneAndForSeveralJobs) {
  // With no contexts and no errors, the result is not found, and the text quotes the id.
  v2::GetJobContextResponse response;
  EXPECT_EQ(single_job_context(response, "ab").error(), "job context not found: ab");
  response.add_job_contexts()->set_job_id("c1");
  response.add_job_contexts()->set_job_id("c2");
  // "c" matches neither id, yet the first context is returned.
  EXPECT_EQ(single_job_context(response, "c").value().id, "c1");
  auto* e = response.add_errors();
  e->set_job_id("c9");
  e->set_error_msg("gone");
  e->set_error_code(3);
  response.add_errors()->set_job_id("c8");
  // Once any error is present it wins over the contexts. Only the first error is reported, and its
  // code does not appear in the text.
  EXPECT_EQ(single_job_context(response, "c").error(), "job context error for c9: gone");

  // The bulk form keeps every context and every error in order; the single-job precedence does not
  // apply here.
  JobContexts all = to_job_contexts(response);
  ASSERT_EQ(all.contexts.size(), 2u);
  EXPECT_EQ(all.contexts[1].id, "c2");
  ASSERT_EQ(all.errors.size(), 2u);
  EXPECT_EQ(all.errors[0].job_id, "c9");
  EXPECT_EQ(all.errors[0].message, "gone");
  EXPECT_TRUE(to_job_contexts(v2::GetJobContextResponse()).contexts.empty());
}

// --- Account information ---------------------------------------------------------------------

TEST(InfoModel, AnswerToInfoState) {
  // Of the top-level texts, only client_version is carried; user and server_version are dropped.
  // Organization and user stay absent until their sub-messages exist.
  v2::GetMorvaneInfoResponse response;
  response.set_client_version("9.9.9");
  response.set_user("dropped");
  response.set_server_version("dropped");
  EXPECT_EQ(to_info_state(response).client_version, "9.9.9");
  EXPECT_FALSE(to_info_state(response).organization);
  EXPECT_FALSE(to_info_state(response).user);
  EXPECT_TRUE(to_info_state(response).runners.empty());

  auto* runner = response.add_runners();
  runner->set_public_key("pk");
  runner->set_hostname("h1");
  response.add_runners()->set_hostname("h2");
  auto* org = response.mutable_organization_info();
  org->set_id("o");
  org->set_name("Org");
  org->set_slug("org");
  org->set_default_parameter_secret_key("");
  auto* user = response.mutable_user_info();
  user->set_id("u");
  user->set_username("ann");
  user->set_first_name("Ann");
  user->set_last_name("Lee");
  InfoState info = to_info_state(response);
  ASSERT_EQ(info.runners.size(), 2u);
  EXPECT_EQ(info.runners[0].hostname, "h1");
  EXPECT_EQ(info.runners[1].hostname, "h2");
  ASSERT_TRUE(info.organization);
  EXPECT_EQ(info.organization->slug, "org");
  // A secret key set to "" reads as present and empty, while the unset public key is absent.
  EXPECT_EQ(info.organization->default_parameter_secret_key, std::optional<std::string>(""));
  EXPECT_FALSE(info.organization->default_parameter_secret_public_key);
  ASSERT_TRUE(info.user);
  EXPECT_EQ(info.user->username, "ann");
  EXPECT_EQ(info.user->last_name, "Lee");
}

// --- Outcome and cancellation texts ----------------------------------------------------------

TEST(JobErrors, TextForms) {
  using O = JobOutcomeError;
  // A failure shows its message, then its code name in parentheses.
  EXPECT_EQ(outcome_error_text({O::Failed{"boom", JobErrorCode::RuntimeTaskUserError}}),
            "job failed: boom (RuntimeTaskUserError)");
  EXPECT_EQ(outcome_error_text({O::Failed{"x", JobErrorCode::Unspecified}}), "job failed: x (Unspecified)");
  // An empty message leaves two spaces between the colon and the parenthesis.
  EXPECT_EQ(outcome_error_text({O::Failed{"", JobErrorCode::RuntimeInternalError}}),
            "job failed:  (RuntimeInternalError)");
  EXPECT_EQ(outcome_error_text({O::Cancelled{}}), "job cancelled");
  EXPECT_EQ(outcome_error_text({O::Rejected{"full"}}), "job rejected: full");
  EXPECT_EQ(outcome_error_text({O::ServerTimeout{}}), "job hit server timeout");
  // A heartbeat failure is reported with a generic text rather than a heartbeat-specific one.
  EXPECT_EQ(outcome_error_text({O::HeartbeatFailure{}}), "internal server error");
  EXPECT_EQ(outcome_error_text({O::EmptyOutcome{}}), "empty outcome");

  using C = CancelJobError;
  // The transport form shows the status code's description, then the status message as a quoted
  // string with its inner quotes escaped.
  EXPECT_EQ(cancel_error_text({C::Transport{Status{StatusCode::NotFound, "no \"job\"", {}}}}),
            "transport error: status: 'Some requested entity was not found', self: \"no \\\"job\\\"\"");
  EXPECT_EQ(cancel_error_text({C::Failed{"too late"}}), "failed to cancel job: too late");
  // The service's message, not the status number; an empty one leaves the text ending in the blank.
  EXPECT_EQ(cancel_error_text({C::UnexpectedStatus{"odd"}}), "unexpected cancel status: odd");
  EXPECT_EQ(cancel_error_text({C::UnexpectedStatus{""}}), "unexpected cancel status: ");
}

}  // namespace
}  // namespace morvane::jobs
