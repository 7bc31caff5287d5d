// The query flow: submission, the runner-event wait with its own texts, the deadline, the fetch.
#include "client/query.h"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <variant>

#include "jobs/calls.h"
#include "jobs/job_wait.h"
#include "log/log.h"
#include "util/interrupt.h"
#include "util/trust_roots.h"

namespace morvane::client {
namespace {

constexpr const char kQueryTarget[] = "morvane::python::query";

QueryFailure value_error(std::string text) { return {QueryFailure::Kind::ValueError, std::move(text)}; }
QueryFailure query_error(std::string text) { return {QueryFailure::Kind::QueryError, std::move(text)}; }

jobs::v2::QueryRunRequest query_run_request(const QueryRequest& request, jobs::v2::JobRequestCommon common) {
  jobs::v2::QueryRunRequest out;
  *out.mutable_job_request_common() = std::move(common);
  if (request.ref) out.set_ref(*request.ref);
  out.set_sql_query(request.sql);
  out.set_cache(request.cache.value_or(""));
  if (request.namespace_name) out.set_namespace_(*request.namespace_name);
  return out;
}

// The debug form of a cancellation failure for the log: the variant's name and its content.
std::string cancel_error_debug(const jobs::CancelJobError& error) {
  using E = jobs::CancelJobError;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Transport>) {
          return "Transport(" + jobs::status_text(e.status) + ")";
        } else if constexpr (std::is_same_v<T, E::Failed>) {
          return "Failed(\"" + log::quoted_value(e.message) + "\")";
        } else {
          return "Unknown(\"" + log::quoted_value(e.message) + "\")";
        }
      },
      error.v);
}

// The clean-up of a query that its caller interrupted while it followed the job: the job is
// cancelled as at the deadline, shielded from the interrupt check.
void cancel_interrupted_query(const Client& client, Runtime& runtime, const std::string& job_id) {
  log::warn(kQueryTarget, "query interrupted, cancelling execution", {{"job_id", job_id}});
  interrupt::Shield shield;
  auto cancelled = jobs::cancel_job(*client.commander, runtime, job_id);
  if (!cancelled) {
    log::error(kQueryTarget, "failed to cancel interrupted query", {{"err", cancel_error_debug(cancelled.error())}});
  }
}

// The announced Flight server: endpoint and token of the latest announcement.
struct Announcement {
  std::string endpoint;
  std::string token;
};

// Follows the job's events until it completed (or the stream ended). The announcement, if any.
Expected<std::optional<Announcement>, QueryFailure> follow_query_job(const Client& client, Runtime& runtime,
                                                                    const std::string& job_id,
                                                                    uint64_t timeout_seconds) {
  jobs::RunnerEventStream stream(*client.commander, job_id, timeout_seconds);
  std::optional<Announcement> announced;
  // Every pass reads one more event; the stream ends or fails at the latest at its deadline.
  for (;;) {
    jobs::RunnerEventPoll next = stream.poll();
    if (interrupt::fired()) {
      auto* received = std::get_if<jobs::ReceivedEvent>(&next);
      if (received == nullptr || !std::holds_alternative<jobs::JobCompleted>(received->event)) {
        cancel_interrupted_query(client, runtime, job_id);
      }
      return unexpected(QueryFailure{QueryFailure::Kind::Interrupted, "interrupted"});
    }
    if (auto* received = std::get_if<jobs::ReceivedEvent>(&next)) {
      if (auto* flight = std::get_if<jobs::FlightServerStarted>(&received->event)) {
        announced = Announcement{std::move(flight->endpoint), std::move(flight->magic_token)};
      } else if (auto* done = std::get_if<jobs::JobCompleted>(&received->event)) {
        if (done->outcome_error) return unexpected(query_error(jobs::outcome_error_text(*done->outcome_error)));
        return announced;
      }
      continue;
    }
    if (std::holds_alternative<jobs::StreamEnd>(next)) return announced;
    jobs::Status status = std::get<jobs::Status>(std::move(next));
    // The timeout path only once the deadline has passed by our clock: an earlier CANCELLED (a
    // reset by the server or a proxy) is reported with its text and the job left alone. The
    // library rounds deadlines to the millisecond, hence the small allowance.
    bool deadline_passed =
        stream.deadline() && jobs::Clock::now() + std::chrono::milliseconds(20) >= *stream.deadline();
    bool timed_out = status.code == jobs::StatusCode::Cancelled || status.code == jobs::StatusCode::DeadlineExceeded;
    if (!timed_out || !deadline_passed) return unexpected(query_error(jobs::status_text(status)));
    log::error(kQueryTarget, "query timed out, cancelling execution", {{"job_id", job_id}});
    auto cancelled = jobs::cancel_job(*client.commander, runtime, job_id);
    if (cancelled) return unexpected(query_error("query execution timed out"));
    log::error(kQueryTarget, "failed to cancel timed out query", {{"err", cancel_error_debug(cancelled.error())}});
    return unexpected(query_error(jobs::cancel_error_text(cancelled.error())));
  }
}

// The roots the Flight channel trusts for an https endpoint; empty when none can be read (the
// fetch then refuses to set up TLS).
std::string flight_roots_pem() {
  auto roots = cached_root_certificates(RootSources::from_environment());
  return roots ? (*roots)->pem : std::string();
}

// The calling thread's interrupt check, as the Arrow library runs it in its waits.
int arrow_interrupted() { return interrupt::requested() ? 1 : 0; }

// Takes a text the Arrow library allocated.
std::string take_text(const MorvaneArrowApi& arrow, char* text) {
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) arrow.free_text(text);
  return out;
}

}  // namespace

Expected<ResultStream, QueryFailure> execute_query(const Client& client, Runtime& runtime,
                                                   const MorvaneArrowApi& arrow, const QueryRequest& request) {
  uint64_t timeout = effective_timeout(client, request.client_timeout);
  if (request.priority && (*request.priority < 1 || *request.priority > 10)) {
    return unexpected(value_error("priority must be between 1 and 10"));
  }
  if (request.cache && *request.cache != "on" && *request.cache != "off") {
    return unexpected(value_error("cache must be 'on' or 'off'"));
  }
  google::protobuf::Map<std::string, std::string> args(request.args.begin(), request.args.end());
  std::optional<int32_t> priority;
  if (request.priority) priority = static_cast<int32_t>(*request.priority);
  auto common = jobs::build_job_request_common(priority, std::move(args));
  if (!common) return unexpected(value_error(std::move(common).error()));

  auto reply = jobs::call_query_run(*client.commander, runtime, query_run_request(request, std::move(*common)));
  if (auto failure = jobs::submission_failure(reply)) return unexpected(query_error(std::move(*failure)));
  std::string job_id = reply->job_response_common().job_id();
  log::info(kQueryTarget, "successfully planned query", {{"job_id", job_id}});

  auto announced = follow_query_job(client, runtime, job_id, timeout);
  if (!announced) return unexpected(std::move(announced).error());
  if (!*announced) {
    return unexpected(QueryFailure{QueryFailure::Kind::MorvaneError, "query completed, but no results available"});
  }

  const Announcement& server = **announced;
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
  ResultStream out;
  char* error = nullptr;
  int status = arrow.flight_fetch(&query, out.get(), &error);
  if (status == MORVANE_ARROW_OK) return out;
  std::string text = take_text(arrow, error);
  switch (status) {
    case MORVANE_ARROW_INVALID_ENDPOINT:
      return unexpected(QueryFailure{QueryFailure::Kind::MorvaneError, std::move(text)});
    case MORVANE_ARROW_QUERY_ERROR:
      return unexpected(query_error(std::move(text)));
    case MORVANE_ARROW_INTERRUPTED:
      return unexpected(QueryFailure{QueryFailure::Kind::Interrupted, std::move(text)});
    default:
      return unexpected(QueryFailure{QueryFailure::Kind::BrokenInvariant, std::move(text)});
  }
}

std::string stream_error_text(ArrowArrayStream* stream) {
  const char* text = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
  return text != nullptr ? text : "failed to fetch query results";
}

}  // namespace morvane::client
