// How a plan job's events and outcome fill its state, how an apply job's end is decided, and the
// priority check of every table job.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jobs/job_options.h"
#include "jobs/table_procedures.h"

namespace morvane::jobs {
namespace {

using E = JobOutcomeError;

// Wraps the message and error code in JobOutcomeError::Failed, the outcome of a job that ended in
// failure.
JobOutcome failed(std::string message, JobErrorCode code) { return E{E::Failed{std::move(message), code}}; }

// Success is derived from the error text: plan_done("p", "", ...) is a successful event,
// plan_done("p", "bad schema", ...) is not.
TablePlanDone plan_done(std::string yaml, std::string error, bool auto_apply, std::vector<std::string> files = {}) {
  return TablePlanDone{std::move(yaml), error.empty(), std::move(error), std::move(files), auto_apply};
}

// The last five fields are the expected state after every event has been recorded and the outcome
// has finished the state; an outcome of nullopt is a job that ended without error.
struct PlanCase {
  const char* name;
  std::vector<TablePlanDone> events;
  JobOutcome outcome;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> plan;
  bool can_auto_apply;
  std::vector<std::string> files;
};

class PlanStateTest : public testing::TestWithParam<PlanCase> {};

// Events are recorded in order before the outcome is applied, as for a job that streams plan
// events and then ends.
TEST_P(PlanStateTest, EventsThenOutcome) {
  const PlanCase& c = GetParam();
  TableCreatePlanState state;
  for (const auto& e : c.events) record_plan_event(state, e);
  finish_plan_state(state, c.outcome);
  EXPECT_EQ(state.job_status, c.status);
  EXPECT_EQ(state.error, c.error);
  EXPECT_EQ(state.plan, c.plan);
  EXPECT_EQ(state.can_auto_apply, c.can_auto_apply);
  EXPECT_EQ(state.files_to_be_imported, c.files);
}

// Expected error when the plan event succeeded, auto-apply is false and the job itself did not
// fail, as in the "conflicts" and "empty_plan_is_a_plan" cases.
const char kConflicts[] = "table plan created but has conflicts";

// An event's error wins over the outcome's message while the status is still FAILED. A failed
// outcome after a clean plan gives the job-failed text, not kConflicts. With two events, the last
// one sets the plan, auto-apply and files, but the first error stays. An unsuccessful event with
// an empty message sets no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanStateTest,
    testing::Values(
        PlanCase{"no_event", {}, std::nullopt, "SUCCESS", std::nullopt, std::nullopt, false, {}},
        PlanCase{"auto_apply", {plan_done("p", "", true, {"a"})}, std::nullopt, "SUCCESS", std::nullopt, "p", true,
                 {"a"}},
        PlanCase{"conflicts", {plan_done("p", "", false)}, std::nullopt, "SUCCESS", kConflicts, "p", false, {}},
        PlanCase{"empty_plan_is_a_plan", {plan_done("", "", false)}, std::nullopt, "SUCCESS", kConflicts, "", false,
                 {}},
        PlanCase{"event_error_wins_over_outcome",
                 {plan_done("p", "bad schema", false)},
                 failed("boom", JobErrorCode::RuntimeInternalError),
                 "FAILED",
                 "bad schema",
                 "p",
                 false,
                 {}},
        PlanCase{"outcome_error", {}, failed("boom", JobErrorCode::RuntimeTaskUserError), "FAILED",
                 "job failed: boom (RuntimeTaskUserError)", std::nullopt, false, {}},
        PlanCase{"stream_end_after_plan_no_conflict_rule",
                 {plan_done("p", "", false)},
                 failed("stream ended without completion", JobErrorCode::Unspecified),
                 "FAILED",
                 "job failed: stream ended without completion (Unspecified)",
                 "p",
                 false,
                 {}},
        PlanCase{"last_event_decides_first_error_stays",
                 {plan_done("p1", "first", false, {"a"}), plan_done("p2", "", true, {"b", "c"})},
                 std::nullopt,
                 "SUCCESS",
                 "first",
                 "p2",
                 true,
                 {"b", "c"}},
        PlanCase{"unsuccessful_event_without_message", {TablePlanDone{"p", false, "", {}, true}}, std::nullopt,
                 "SUCCESS", std::nullopt, "p", true, {}},
        PlanCase{"cancelled", {}, E{E::Cancelled{}}, "CANCELLED", "job cancelled", std::nullopt, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// reported is an error already reported while the apply job ran; status and error are only
// compared when error is set.
struct ApplyCase {
  const char* name;
  JobOutcome outcome;
  std::optional<std::string> reported;
  std::optional<std::string> status;
  std::optional<std::string> error;  // none: success
};

class ApplyEndTest : public testing::TestWithParam<ApplyCase> {};

// On failure the expected error must appear both as the returned message and as the error in the
// returned state.
TEST_P(ApplyEndTest, StatusAndError) {
  const ApplyCase& c = GetParam();
  auto end = finish_apply("j-1", c.outcome, c.reported);
  if (!c.error) {
    ASSERT_TRUE(end);
    EXPECT_EQ(end->job_id, "j-1");
    EXPECT_EQ(end->job_status, "SUCCESS");
    EXPECT_EQ(end->error, std::nullopt);
    return;
  }
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, *c.error);
  EXPECT_EQ(end.error().state.job_id, "j-1");
  EXPECT_EQ(end.error().state.job_status, c.status);
  EXPECT_EQ(end.error().state.error, c.error);
}

// A reported failure turns both a success and a failed outcome into FAILED with the reported text,
// replacing the outcome's message. An EmptyOutcome gives UNKNOWN.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyEndTest,
    testing::Values(ApplyCase{"success", std::nullopt, std::nullopt, "SUCCESS", std::nullopt},
                    ApplyCase{"reported_failure_then_success", std::nullopt, "no such branch", "FAILED",
                              "no such branch"},
                    ApplyCase{"reported_failure_then_failure", failed("x", JobErrorCode::RuntimeInternalError),
                              "no such branch", "FAILED", "no such branch"},
                    ApplyCase{"failed", failed("x", JobErrorCode::RuntimeInternalError), std::nullopt, "FAILED",
                              "job failed: x (RuntimeInternalError)"},
                    ApplyCase{"rejected", E{E::Rejected{"busy"}}, std::nullopt, "REJECTED", "job rejected: busy"},
                    ApplyCase{"empty", E{E::EmptyOutcome{}}, std::nullopt, "UNKNOWN", "empty outcome"}),
    [](const auto& info) { return std::string(info.param.name); });

// The 64-bit value is range-checked before it is narrowed to int32, so 2^32 + 5 fails instead of
// passing as 5; nullopt passes through as nullopt.
TEST(CheckPriority, RangeOnTheValueAsGiven) {
  for (int64_t ok : {int64_t{1}, int64_t{10}}) EXPECT_EQ(*check_priority(ok), static_cast<int32_t>(ok));
  EXPECT_EQ(*check_priority(std::nullopt), std::nullopt);
  // 2^32 + 5 would narrow to 5.
  for (int64_t bad : {int64_t{0}, int64_t{11}, int64_t{-1}, (int64_t{1} << 32) + 5, INT64_MIN}) {
    auto checked = check_priority(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error(), "priority must be between 1 and 10");
  }
}

// A missing value yields an empty string. The match is exact, so case or surrounding spaces make
// it fail, and the error names the option that was passed.
TEST(CheckOnOff, ExactlyOnOrOff) {
  EXPECT_EQ(*check_on_off("cache", std::nullopt), "");
  for (const char* ok : {"on", "off"}) EXPECT_EQ(*check_on_off("cache", std::string(ok)), ok);
  for (const char* bad : {"ON", "", " on", "yes"}) {
    auto checked = check_on_off("strict", std::string(bad));
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error(), "strict must be 'on' or 'off'");
  }
}

}  // namespace
}  // namespace morvane::jobs
