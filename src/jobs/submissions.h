// The job-service side of runs and queries: the organization's secret key and the CodeSnapshotRun
// and QueryRun submissions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jobs/commander.h"
#include "jobs/state_records.h"
#include "jobs/call_status.h"
#include "project/parameters.h"
#include "util/expected.h"
#include "util/runtime.h"

namespace morvane::jobs {

// The organization's key for secret parameters as GetMorvaneInfo gives it.
struct OrganizationKeyText {
  std::string name;
  std::string public_key;  // PEM text
};

// GetMorvaneInfo without a deadline on the wire, cut off on `runtime` at the request timeout. A
// missing organization, key name or key is NOT_FOUND "encryption requested, but no
// organization-wide public key found".
[[nodiscard]] Expected<OrganizationKeyText, Status> fetch_organization_key(const CommanderClient& client,
                                                                         Runtime& runtime);

// Everything a CodeSnapshotRun request carries, in plain records.
struct CodeSnapshotRunFields {
  std::optional<int32_t> priority;  // already checked to lie in 1 to 10
  std::map<std::string, std::string> args;
  std::string code_snapshot;  // the zip archive; moved into the request
  std::optional<std::string> ref;
  std::optional<std::string> namespace_;
  int32_t dry_run = 0;  // 0 unset, 1 true, 2 false
  std::string transaction;
  std::string strict;
  std::string cache;
  std::string preview;
  std::string project_id;
  std::vector<project::Parameter> parameters;
  std::string project_name;
};

// The job id and what the service echoes back of the run's settings.
struct RunSubmission {
  std::string job_id;
  RunExecutionContext ctx;  // project_dir and detach are left to the caller
};

// A query as QueryRun carries it; the priority is already checked (check_priority), the cache
// is "on", "off" or empty.
struct QueryRunFields {
  std::string sql;
  std::optional<std::string> ref;
  std::optional<std::string> namespace_;
  std::string cache;
  std::map<std::string, std::string> args;
  std::optional<int32_t> priority;
};

// Sends QueryRun (no deadline on the wire; bounded by the request timeout) and gives the job id.
// Failure text: the status's text, or "response missing job ID".
[[nodiscard]] Expected<std::string, std::string> submit_query_run(const CommanderClient& client, Runtime& runtime,
                                                                  QueryRunFields fields);

// Sends CodeSnapshotRun (no deadline on the wire; bounded by the request timeout). Failure text:
// the status's text, or "response missing job ID"; a request larger than `max_request_bytes` is
// not sent and fails with the RequestTooLarge text of the run's project errors.
[[nodiscard]] Expected<RunSubmission, std::string> submit_code_snapshot_run(
    const CommanderClient& client, Runtime& runtime, CodeSnapshotRunFields fields,
    uint64_t max_request_bytes = project::kMaxRunRequestBytes);

}  // namespace morvane::jobs
