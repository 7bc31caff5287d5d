// The job model and account information handed to Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/values.h"
#include "jobs/code_snapshot.h"
#include "util/expected.h"

namespace morvane::jobs {

using common::DateTime;

// The member numbers are those of the Python enum classes of the same names and of the protocol's
// codes (log levels and streams excepted: see log_convert.h).
enum class JobState : uint8_t { Unspecified, NotStarted, Running, Complete, Abort, Fail, Other };
enum class JobKind : uint8_t {
  Unspecified,
  Run,
  Query,
  ImportPlanCreate,
  ImportPlanApply,
  TablePlanCreate,
  TablePlanCreateApply,
  TableImport
};
enum class JobLogLevel : uint8_t { Error, Warn, Debug, Info, Trace };
enum class JobLogStream : uint8_t { Stdout, Stderr };

struct Job {
  std::string id;
  JobState status = JobState::Unspecified;
  std::string human_readable_status;
  JobKind kind = JobKind::Unspecified;
  std::string user;
  std::optional<DateTime> created_at;
  std::optional<DateTime> started_at;
  std::optional<DateTime> finished_at;
  std::string runner;
};

struct JobLogEvent {
  JobLogStream stream = JobLogStream::Stdout;
  JobLogLevel level = JobLogLevel::Error;
  std::string message;
};

struct DAGNode {
  std::string id;
  std::string name;
};

struct DAGEdge {
  std::optional<std::string> source_model;
  std::string destination_model;
};

struct JobContext {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> ref;
  std::optional<std::string> tx_ref;
  std::vector<JobLogEvent> logs;
  std::vector<DAGNode> dag_nodes;
  std::vector<DAGEdge> dag_edges;
  SnapshotMap snapshot_dict;
};

struct OrganizationInfo {
  std::string id;
  std::string name;
  std::string slug;
  std::optional<std::string> default_parameter_secret_key;
  std::optional<std::string> default_parameter_secret_public_key;
};

struct UserInfo {
  std::string id;
  std::string username;
  std::string first_name;
  std::string last_name;
};

struct RunnerNodeInfo {
  std::string hostname;
};

struct InfoState {
  std::string client_version;
  std::optional<OrganizationInfo> organization;
  std::optional<UserInfo> user;
  std::vector<RunnerNodeInfo> runners;
};

// The filters of a job listing, fixed for all its pages. Empty lists filter nothing (on the wire
// an empty list cannot be told from an absent one).
struct JobListFilter {
  bool all_users = false;
  std::vector<std::string> ids;    // job ids or id prefixes
  std::vector<std::string> users;  // user names
  std::vector<JobKind> kinds;
  std::vector<JobState> states;
  std::optional<DateTime> created_after;
  std::optional<DateTime> created_before;
};

// A user's text as a kind or state: ASCII letters lower-cased, "_" read as "-", then an exact
// match against the known names and aliases. Failure texts: "invalid job kind: <text>",
// "invalid job state: <text>", with the text exactly as given.
Expected<JobKind, std::string> parse_job_kind(std::string_view text);
Expected<JobState, std::string> parse_job_state(std::string_view text);

}  // namespace morvane::jobs
