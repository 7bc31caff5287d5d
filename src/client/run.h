// Client.run without Python: read and pack the project, resolve its parameters, submit the run and
// follow it to its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "client/client.h"
#include "client/failure.h"
#include "client/shared_runtime.h"
#include "jobs/job_wait.h"
#include "jobs/state_records.h"
#include "project/parameters.h"
#include "util/expected.h"

namespace morvane::client {

// The arguments of a run, converted but not yet checked.
struct RunArguments {
  std::filesystem::path project_dir;  // exactly as the caller gave it
  std::optional<std::string> ref;
  std::optional<std::string> namespace_;
  project::CallerParameters parameters;
  std::optional<std::string> cache;
  std::optional<std::string> transaction;
  std::optional<bool> dry_run;
  std::optional<std::string> strict;
  std::optional<std::string> preview;
  std::map<std::string, std::string> args;
  std::optional<uint64_t> priority;  // as given; checked against 1 to 10
  std::optional<uint64_t> client_timeout;
  bool detach = false;
};

// Checks the options (priority, then cache, transaction, strict), finds and reads the project
// file, packs the folder, passes the fork guard, resolves the parameters (fetching the
// organization key at most once, only for a secret the caller gives), submits CodeSnapshotRun and,
// unless detached, follows the job with the effective timeout as deadline. A job that ran and
// failed is a RunState with its status and error, not a failure. Failures: InvalidArgument for a
// refused option or parameter value, JobFailed for the project, the submission or the wait,
// Interrupted when the interrupt check stops the reading of the project file or the packing,
// Internal from the fork guard.
[[nodiscard]] Outcome<jobs::RunState> run_project(const Client& client, RunArguments arguments);

// A value given for parameter `name` is not valid text, and its own failure would show it. When
// the value may be a secret (the project of `project_dir` declares `name` secret, or its project
// file cannot be read to tell), the failure to raise instead: InvalidArgument naming the parameter
// and nothing of the value; Interrupted when the interrupt check stops the reading of the project
// file. None when the value may be shown.
std::optional<Failure> hidden_text_failure(const std::filesystem::path& project_dir, const std::string& name);

// The run's handler of runner events: task start and stop times (kept only when a Python
// datetime can hold them; a leap second is clamped to :59.999999) and the user's log lines.
void record_run_event(const jobs::RunnerEventRecord& event, jobs::RunState& state);

}  // namespace morvane::client
