// Fetching a query's result from the Flight server that its job announced: the listing, the result
// schema and ResultStream, the batches of every endpoint with at most two DoGet calls in flight.
#pragma once

#include <arrow/flight/client.h>
#include <arrow/flight/transport.h>
#include <arrow/record_batch.h>
#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flight/batch_check.h"
#include "util/expected.h"

namespace morvane::flight {

struct FetchRequest {
  std::string endpoint;                      // as the job announced it
  std::string token;                         // sent as "Bearer <token>"
  std::optional<std::string> trace_context;  // traceparent of the listing call only
  std::optional<uint64_t> max_rows;
  // Bounds connecting, the listing call and the wait for each DoGet's first answer (and for the next
  // message of a stream that has stalled); never a stream that is still delivering. <= 0: none.
  double timeout_seconds = 30;
  std::string tls_roots_pem;  // the roots trusted for an https endpoint (PEM); none: TlsSetup
  // The caller's interrupt check, run on the calling thread at least every kInterruptPoll while
  // the fetch or the stream's Next() waits; nonzero stops the wait (Interrupted, interrupted_status()).
  // Null: never.
  int (*interrupted)() = nullptr;
  // The consumer keeps every batch (see MorvaneFlightQuery::keeps_all).
  bool keeps_all = false;
};

// The longest a wait of the fetch goes without running the caller's interrupt check.
inline constexpr std::chrono::milliseconds kInterruptPoll{100};

// The Flight calls (listings and DoGets) whose threads have not yet finished them. Their threads
// then wait a while for the next call before they end.
size_t calls_in_progress();

// The failure of a wait that the caller's interrupt check stopped; nothing else fails with it.
arrow::Status interrupted_status();
bool is_interrupted(const arrow::Status& status);

struct FetchError {
  enum class Kind {
    InvalidEndpoint,  // MorvaneError "invalid flight endpoint: <normalised endpoint>"
    QueryFailed,      // MorvaneQueryError "failed to fetch query results"
    TlsSetup,         // the TLS client cannot be set up: a broken invariant of the caller
    Interrupted,      // the caller's interrupt check stopped the listing
  };
  Kind kind;
  std::string text;    // the message the caller raises
  std::string detail;  // the underlying cause, for tests and debugging; never shown to users
};

// "http://" and "https://" (exact, case-sensitive) stay; anything else gets "https://" in front.
std::string normalise_endpoint(std::string_view endpoint);

// {"max_rows":<n>} or {"max_rows":null}, without whitespace.
std::string criteria_text(std::optional<uint64_t> max_rows);

// True when `value` may be sent as a gRPC metadata value (printable ASCII).
bool is_valid_metadata_value(std::string_view value);

class EndpointTask;

// What the consumer and the threads of its DoGet calls share.
struct TaskShared {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t answers = 0;  // order in which calls answered
};

// The Flight client connection of one result, shared by its stream and the threads of its calls;
// closed when the last of them lets go.
using FlightTransport = arrow::flight::internal::ClientTransport;

// The result's record batches, pulled one at a time by a single consumer thread.
//
// DoGet calls start only as the stream is read, at most two at a time; the first of them to answer
// is drained to its end before another endpoint's batches are taken, so batches of two endpoints
// never interleave. Each call reads ahead on its own thread, a bounded number of batches and
// bytes, so that the second endpoint's data is received and decoded while the first is consumed.
// Batches without rows are skipped; with max_rows the last batch is cut and the stream ends once
// the budget is spent (a max_rows of 2^63 or more cuts nothing). A failure of one endpoint is one
// error item: Next() returns it, and the following call goes on with the others. A batch that
// fails BatchCheck is such a failure of its endpoint: no consumer ever reads it.
//
// A call that is given up (its first answer or its next message did not come within the timeout,
// the budget is spent, the stream is dropped) is cancelled at once, also while it still waits for
// its first answer, and its thread ends; the connection closes with the last call. A Next() that
// the interrupt check stops returns interrupted_status() and leaves every call as it was: the
// next Next() goes on where it stopped.
class ResultStream {
 public:
  ResultStream(std::shared_ptr<FlightTransport> transport, std::shared_ptr<arrow::Schema> schema,
               std::vector<arrow::flight::Ticket> tickets, std::string token, std::optional<uint64_t> max_rows,
               double timeout_seconds, int (*interrupted)() = nullptr, bool keeps_all = false);
  ~ResultStream();
  ResultStream(const ResultStream&) = delete;
  ResultStream& operator=(const ResultStream&) = delete;

  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

  // The next batch (never empty), nullptr at the end, or an error item.
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> Next();

 private:
  void start_tasks();
  arrow::Result<std::unique_ptr<EndpointTask>> next_answered();
  void stop();

  std::shared_ptr<FlightTransport> transport_;
  std::shared_ptr<arrow::Schema> schema_;
  std::deque<arrow::flight::Ticket> tickets_;
  std::string token_;
  std::optional<std::atomic<int64_t>> budget_;
  std::chrono::nanoseconds timeout_;
  bool ended_ = false;
  // A consumer that keeps every batch anyway (the table collection): DoGet calls read ahead without
  // bound, so a second endpoint is received in full while the first is drained, at no cost in peak
  // memory. File writers, the row iterator and a stream with max_rows (whose server may send more
  // than is kept) keep the bound.
  bool keeps_all_ = false;
  BatchCheck check_;              // every batch passes it before it is handed on
  int (*interrupted_)() = nullptr;

  std::shared_ptr<TaskShared> shared_;
  std::vector<std::unique_ptr<EndpointTask>> tasks_;
  std::unique_ptr<EndpointTask> current_;  // the endpoint being drained
};

struct FetchResult {
  std::shared_ptr<arrow::Schema> schema;
  std::unique_ptr<ResultStream> stream;
};

// Connects to the endpoint, lists the flights with the criteria and decodes the schema of the first
// one. Nothing is fetched until the stream is read. The Flight library cannot cancel a listing that
// waits for its answer: an interrupted fetch returns at once and leaves the listing to end by its
// own deadline (the timeout).
Expected<FetchResult, FetchError> fetch_flight_results(const FetchRequest& request);

}  // namespace morvane::flight
