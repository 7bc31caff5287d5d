// The query flow: submission, the wait for its job in the query's own words, the fetch.
#include "client/query.h"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <variant>

#include "jobs/job_options.h"
#include "jobs/job_wait.h"
#include "jobs/submissions.h"
#include "log/log.h"
#include "scan/statement.h"
#include "util/interrupt.h"
#include "util/trust_roots.h"
#include "util/try.h"

namespace morvane::client {
namespace {

constexpr const char kQueryTarget[] = "morvane::python::query";

using Code = Failure::Code;

Failure value_error(std::string text) { return failure(Code::InvalidArgument, std::move(text)); }
Failure query_error(std::string text) { return failure(Code::QueryFailed, std::move(text)); }

// The announced Flight server: endpoint and token of the latest announcement.
struct Announcement {
  std::string endpoint;
  std::string token;
};

// The query's own words for following its job; the end of the stream means the job is done.
jobs::JobWaitOptions query_wait_options() {
  jobs::JobWaitOptions options;
  options.log_target = kQueryTarget;
  options.log_progress = false;
  options.end_is_success = true;
  options.timeout_log = "query timed out, cancelling execution";
  options.timed_out = "query execution timed out";
  options.cancel_failed_prefix = "";
  options.cancel_failed_log = "failed to cancel timed out query";
  options.interrupted_log = "query interrupted, cancelling execution";
  options.interrupted_cancel_failed_log = "failed to cancel interrupted query";
  return options;
}

// Follows the job's events until it completed (or the stream ended). The announcement, if any.
Outcome<std::optional<Announcement>> follow_query_job(const jobs::CommanderClient& commander, Runtime& runtime,
                                                      const std::string& job_id, uint64_t timeout_seconds) {
  std::optional<Announcement> announced;
  auto on_event = [&announced](const jobs::RunnerEventRecord& event) {
    if (auto* flight = std::get_if<jobs::FlightServerStarted>(&event)) {
      announced = Announcement{flight->endpoint, flight->magic_token};
    }
  };
  auto outcome = jobs::wait_for_job(commander, runtime, job_id, timeout_seconds, on_event, query_wait_options());
  if (!outcome) {
    if (outcome.error().interrupted) return failure(Code::Interrupted, "interrupted");
    return query_error(std::move(outcome).error().message);
  }
  if (*outcome) return query_error(jobs::outcome_error_text(**outcome));
  return announced;
}

// The roots the Flight channel trusts for an https endpoint; empty when none can be read (the
// fetch then refuses to set up TLS).
std::string flight_roots_pem() {
  auto roots = cached_root_certificates(RootSources::from_environment());
  return roots ? (*roots)->pem : std::string();
}

// The calling thread's interrupt check, as the Arrow library runs it in its waits.
int arrow_interrupted() { return interrupt::requested() ? 1 : 0; }

// An Arrow library call's status as the core's failure (none for success), taking over the text
// it allocated.
std::optional<Failure> arrow_failure(const MorvaneArrowApi& arrow, int status, char* text) {
  std::string message = text != nullptr ? text : "";
  if (text != nullptr) arrow.free_text(text);
  switch (status) {
    case MORVANE_ARROW_OK:
      return std::nullopt;
    case MORVANE_ARROW_INVALID_ENDPOINT:
      return failure(Code::Service, std::move(message));
    case MORVANE_ARROW_QUERY_ERROR:
      return query_error(std::move(message));
    case MORVANE_ARROW_SCHEMA_MISMATCH:
      return failure(Code::InvalidType, "All batches must have same schema");
    case MORVANE_ARROW_INTERRUPTED:
      return failure(Code::Interrupted, std::move(message));
    default:
      return failure(Code::Internal, std::move(message));
  }
}

std::string stream_error_text(ArrowArrayStream* stream) {
  const char* text = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
  return text != nullptr ? text : "failed to fetch query results";
}

// The checked options as QueryRun carries them: the priority first, then the cache.
Outcome<jobs::QueryRunFields> query_run_fields(const QueryRequest& request) {
  jobs::QueryRunFields fields;
  std::optional<int64_t> given;
  if (request.priority) given = static_cast<int64_t>(*request.priority);
  auto priority = jobs::check_priority(given);
  if (!priority) return value_error(std::move(priority).error());
  auto cache = jobs::check_on_off("cache", request.cache);
  if (!cache) return value_error(std::move(cache).error());
  fields.sql = request.sql;
  fields.ref = request.ref;
  fields.namespace_ = request.namespace_name;
  fields.cache = std::move(*cache);
  fields.args = request.args;
  fields.priority = *priority;
  return fields;
}

}  // namespace

Outcome<QueryRequest> scan_query(ScanRequest request) {
  scan::ScanRequest parts{std::move(request.table), request.query.namespace_name, std::move(request.columns),
                          std::move(request.filters), request.limit};
  auto statement = scan::build_scan_statement(parts);
  if (!statement) return value_error(std::string(scan::scan_error_text(statement.error())));
  QueryRequest query = std::move(request.query);
  query.sql = std::move(*statement);
  query.max_rows.reset();
  query.reading = Reading::Whole;
  return query;
}

Outcome<ResultStream> execute_query(const Client& client, const MorvaneArrowApi& arrow, const QueryRequest& request) {
  uint64_t timeout = effective_timeout(client, request.client_timeout);
  MORVANE_ASSIGN_OR_RETURN(fields, query_run_fields(request));
  MORVANE_ASSIGN_OR_RETURN(road, job_road(client));
  auto submitted = jobs::submit_query_run(road.commander, road.runtime, std::move(fields));
  if (!submitted) return query_error(std::move(submitted).error());
  std::string job_id = std::move(*submitted);
  log::info(kQueryTarget, "successfully planned query", {{"job_id", job_id}});

  MORVANE_ASSIGN_OR_RETURN(announced, follow_query_job(road.commander, road.runtime, job_id, timeout));
  if (!announced) return failure(Code::Service, "query completed, but no results available");

  const Announcement& server = *announced;
  std::string roots = flight_roots_pem();
  MorvaneFlightQuery query{};
  query.endpoint = server.endpoint.data();
  query.endpoint_size = server.endpoint.size();
  query.token = server.token.data();
  query.token_size = server.token.size();
  query.trace_context = nullptr;
  query.has_max_rows = request.max_rows.has_value() ? 1 : 0;
  query.max_rows = request.max_rows.value_or(0);
  // Saturates: a timeout beyond what a double holds exactly is still "very long".
  query.timeout_seconds = static_cast<double>(timeout);
  query.tls_roots_pem = roots.data();
  query.tls_roots_pem_size = roots.size();
  query.interrupted = &arrow_interrupted;
  query.keeps_all = request.reading == Reading::Whole ? 1 : 0;
  ResultStream out;
  char* error = nullptr;
  int status = arrow.flight_fetch(&query, out.get(), &error);
  if (auto failed = arrow_failure(arrow, status, error)) return std::move(*failed);
  out.set_timeout_seconds(timeout);
  return out;
}

Outcome<ResultStream> collect_result(const MorvaneArrowApi& arrow, ResultStream source) {
  ResultStream collected;
  char* error = nullptr;
  int status = arrow.collect_stream(source.get(), collected.get(), &error);
  if (auto failed = arrow_failure(arrow, status, error)) return std::move(*failed);
  return collected;
}

Outcome<Ok> write_result_file(const MorvaneArrowApi& arrow, ResultStream source, int format,
                              const std::string& path) {
  char* error = nullptr;
  // Saturates, as the fetch's: a timeout beyond what a double holds exactly is still "very long".
  int status = arrow.write_result_file(source.get(), format, path.data(), path.size(),
                                       static_cast<double>(source.timeout_seconds()), &arrow_interrupted, &error);
  if (auto failed = arrow_failure(arrow, status, error)) return std::move(*failed);
  return Ok{};
}

Outcome<std::optional<ResultBatch>> next_result_batch(ResultStream& stream) {
  MORVANE_RETURN_IF_ERROR(lift(require_same_process()));
  ArrowArrayStream* s = stream.get();
  // Every pass takes one item; the stream ends after a finite result or at its timeout.
  for (;;) {
    if (!stream.valid()) return std::optional<ResultBatch>();
    ArrowArray array{};
    int rc = s->get_next(s, &array);
    if (rc == EINTR) return failure(Code::Interrupted, "interrupted");
    if (rc != 0) return query_error(stream_error_text(s));
    if (array.release == nullptr) return std::optional<ResultBatch>();  // the end
    if (array.length == 0) {  // an empty batch is skipped
      array.release(&array);
      continue;
    }
    ArrowSchema schema{};
    if (s->get_schema(s, &schema) != 0) {
      array.release(&array);
      return query_error(stream_error_text(s));
    }
    return std::optional<ResultBatch>(ResultBatch{schema, array});
  }
}

}  // namespace morvane::client
