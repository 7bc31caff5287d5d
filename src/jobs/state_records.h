// Outcome and request context of the job-based operations (runs and table jobs).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jobs/job_records.h"

namespace morvane::jobs {

struct RunExecutionContext {
  std::string snapshot_id;
  std::string snapshot_uri;
  std::string project_dir;  // the bytes of the path given, as they were opened
  std::string ref;
  std::string namespace_;
  bool dry_run = false;
  std::string transaction;
  std::string strict;
  std::string cache;
  std::string preview;
  bool debug = false;
  bool detach = false;
};

// Task id -> time. Ordered: the ids are the service's, which could send ids that share one
// std::hash (its seed is fixed and public) and make a hash table one chain that every event walks.
using TaskTimes = std::map<std::string, DateTime, std::less<>>;

struct RunState {
  std::optional<std::string> job_id;
  RunExecutionContext ctx;
  std::vector<JobLogEvent> user_logs;
  TaskTimes tasks_started;
  TaskTimes tasks_stopped;
  std::optional<std::string> job_status;
  int64_t started_at_ns = 0;
  std::optional<int64_t> ended_at_ns;
  std::optional<std::string> error;
};

struct TableCreatePlanContext {
  std::string branch_name;
  std::string table_name;
  bool table_replace = false;
  std::optional<std::string> table_partitioned_by;
  std::string namespace_;
  std::string search_string;
};

struct TableCreatePlanState {
  std::optional<std::string> job_id;
  TableCreatePlanContext ctx;
  std::optional<std::string> job_status;
  std::optional<std::string> error;
  std::optional<std::string> plan;
  bool can_auto_apply = false;
  std::vector<std::string> files_to_be_imported;
};

struct TableCreatePlanApplyState {
  std::optional<std::string> job_id;
  std::optional<std::string> job_status;
  std::optional<std::string> error;
};

struct TableDataImportContext {
  std::string branch_name;
  std::string table_name;
  std::string namespace_;
  std::string search_string;
  bool import_duplicate_files = false;
  bool best_effort = false;
  bool continue_on_error = false;
  std::optional<std::string> transformation_query;
  std::string preview;
};

struct TableDataImportState {
  std::optional<std::string> job_id;
  TableDataImportContext ctx;
  std::optional<std::string> job_status;
  std::optional<std::string> error;
};

struct ExternalTableCreateContext {
  std::string branch_name;
  std::string table_name;
  std::string namespace_;
};

struct ExternalTableCreateState {
  std::optional<std::string> job_id;
  ExternalTableCreateContext ctx;
  std::optional<std::string> job_status;
  std::optional<std::string> error;
};

}  // namespace morvane::jobs
