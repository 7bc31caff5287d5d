// The query flow shared by the query methods: submit the SQL as a query job, follow its runner
// events until the Flight server is announced and the job completes, then open the result stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/failure.h"
#include "flight/abi.h"
#include "util/expected.h"
#include "util/runtime.h"

namespace morvane::client {

// How a query method reads its result: kept whole (a table), or batch by batch, each let go of
// before the next is read (files, rows). The Flight fetch reads ahead and sizes its receive window
// by it.
enum class Reading { Whole, InTurn };

// What a query method hands over after converting its arguments; nothing is checked yet.
struct QueryRequest {
  std::string sql;
  std::optional<std::string> ref;
  std::optional<std::string> namespace_name;
  std::optional<uint64_t> max_rows;
  std::optional<std::string> cache;  // must be exactly "on" or "off" when given
  std::map<std::string, std::string> args;
  std::optional<uint64_t> priority;  // must lie in 1 to 10 when given (checked before narrowing)
  std::optional<uint64_t> client_timeout;  // seconds; absent or 0: the client's timeout
  Reading reading = Reading::InTurn;
};

// What `scan` hands over after converting its arguments: the table to read and which part of it,
// with the options every query method takes (`query`, whose `sql` scan_query writes and whose
// namespace also qualifies the table). Nothing is checked yet.
struct ScanRequest {
  std::string table;
  std::optional<std::vector<std::string>> columns;  // absent: every column; empty: refused
  std::optional<std::string> filters;  // one SQL expression the rows must match
  std::optional<uint64_t> limit;
  QueryRequest query;
};

// The query that carries out a scan: its SELECT statement (how it quotes names and renders the
// filter is scan/statement.h's; logged at DEBUG as "built SQL query" with `sql`), the scan's options
// unchanged, no row cap, the result read whole. Fails as InvalidArgument "Empty column list" or
// "Invalid SQL filter", checked in that order; nothing is sent either way and the fork guard is not
// consulted, so these come before any failure of execute_query.
[[nodiscard]] Outcome<QueryRequest> scan_query(ScanRequest request);

// An owned Arrow C stream: released when dropped unless moved out. It carries the effective
// timeout of the query that opened it, which also bounds the writing of each batch to a file.
class ResultStream {
 public:
  ResultStream() { stream_.release = nullptr; }
  ~ResultStream() { reset(); }
  ResultStream(ResultStream&& other) noexcept : stream_(other.stream_), timeout_seconds_(other.timeout_seconds_) {
    other.stream_.release = nullptr;
  }
  ResultStream& operator=(ResultStream&& other) noexcept {
    if (this != &other) {
      reset();
      stream_ = other.stream_;
      timeout_seconds_ = other.timeout_seconds_;
      other.stream_.release = nullptr;
    }
    return *this;
  }
  ResultStream(const ResultStream&) = delete;
  ResultStream& operator=(const ResultStream&) = delete;

  ArrowArrayStream* get() { return &stream_; }
  bool valid() const { return stream_.release != nullptr; }
  uint64_t timeout_seconds() const { return timeout_seconds_; }
  void set_timeout_seconds(uint64_t seconds) { timeout_seconds_ = seconds; }
  void reset() {
    if (stream_.release != nullptr) stream_.release(&stream_);
    stream_.release = nullptr;
  }

 private:
  ArrowArrayStream stream_{};
  uint64_t timeout_seconds_ = 0;
};

// Runs a query to the point where its result can be read: checks the priority, then the cache
// option; sends QueryRun; logs "successfully planned query"; follows the runner events with the
// effective timeout as the subscription's deadline (the last Flight-server announcement wins; a
// successful completion or the end of the stream ends the wait; any other completion fails with
// its outcome's text); at the deadline cancels the job ("query execution timed out", or the
// cancellation's text); then fetches the announced result through `arrow`. The stream yields the
// result's batches lazily (never an empty one) and may be read after the call returns; its waits,
// like the query's own, run the calling thread's interrupt check (interrupt.h). An interrupted
// query fails as Interrupted, after cancelling its job as at the deadline (logging "query
// interrupted, cancelling execution") when it was still following it. Failures: InvalidArgument
// for a bad option; QueryFailed for the job, its events, the deadline or the fetch; Service when
// no result was announced or the endpoint is invalid; Internal when the Flight channel's TLS
// cannot be set up; Interrupted.
[[nodiscard]] Outcome<ResultStream> execute_query(const Client& client, const MorvaneArrowApi& arrow,
                                                  const QueryRequest& request);

// The whole result as one stream of the collected table (the Arrow library's collect): fails as
// InvalidType "All batches must have same schema" when two batches differ, QueryFailed when the
// fetch fails, Interrupted, or Internal.
[[nodiscard]] Outcome<ResultStream> collect_result(const MorvaneArrowApi& arrow, ResultStream source);

// Writes the result to `path` in `format` (MORVANE_FORMAT_*), replacing the file only on success.
// The writing of one batch may take at most the source's timeout (the query's effective timeout: the
// fetch, too, never cuts a result that keeps coming, only one that stalls); the interrupt check of
// the calling thread runs inside it as in every wait. QueryFailed when the fetch or the write fails
// ("query execution timed out" past the timeout), Interrupted, or Internal.
[[nodiscard]] Outcome<Ok> write_result_file(const MorvaneArrowApi& arrow, ResultStream source, int format,
                                            const std::string& path);

// One batch of a result stream with its own schema (each may differ from the first one's); both
// owned by the caller.
struct ResultBatch {
  ArrowSchema schema;
  ArrowArray array;
};

// The next non-empty batch, behind the fork guard; none at the end. A failed item is QueryFailed
// with the stream's last error ("failed to fetch query results" when it gives none); a read that
// the interrupt check stopped is Interrupted and leaves the stream as it was for the next call.
[[nodiscard]] Outcome<std::optional<ResultBatch>> next_result_batch(ResultStream& stream);

}  // namespace morvane::client
