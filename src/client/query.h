// The query flow shared by the query methods: submit the SQL as a query job, follow its runner
// events until the Flight server is announced and the job completes, then open the result stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "client/client.h"
#include "flight/abi.h"
#include "util/expected.h"
#include "util/runtime.h"

namespace morvane::client {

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
};

// Why a query failed, by the exception the caller raises with `message`.
struct QueryFailure {
  enum class Kind {
    ValueError,     // a bad option, before anything was sent
    QueryError,     // MorvaneQueryError: the job, its event stream, the deadline, the Flight fetch
    MorvaneError,   // MorvaneError: no result announced, an invalid Flight endpoint
    BrokenInvariant,  // the TLS client of the Flight channel cannot be set up: a panic
    Interrupted,    // the caller's interrupt check stopped the query (its job was cancelled)
  };
  Kind kind;
  std::string message;
};

// An owned Arrow C stream: released when dropped unless moved out.
class ResultStream {
 public:
  ResultStream() { stream_.release = nullptr; }
  ~ResultStream() { reset(); }
  ResultStream(ResultStream&& other) noexcept : stream_(other.stream_) { other.stream_.release = nullptr; }
  ResultStream& operator=(ResultStream&& other) noexcept {
    if (this != &other) {
      reset();
      stream_ = other.stream_;
      other.stream_.release = nullptr;
    }
    return *this;
  }
  ResultStream(const ResultStream&) = delete;
  ResultStream& operator=(const ResultStream&) = delete;

  ArrowArrayStream* get() { return &stream_; }
  bool valid() const { return stream_.release != nullptr; }
  void reset() {
    if (stream_.release != nullptr) stream_.release(&stream_);
    stream_.release = nullptr;
  }

 private:
  ArrowArrayStream stream_{};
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
// interrupted, cancelling execution") when it was still following it.
[[nodiscard]] Expected<ResultStream, QueryFailure> execute_query(const Client& client, Runtime& runtime,
                                                                  const MorvaneArrowApi& arrow,
                                                                  const QueryRequest& request);

// The text of a result stream's last failed item (its get_last_error), or "failed to fetch query
// results" when the stream gives none.
std::string stream_error_text(ArrowArrayStream* stream);

}  // namespace morvane::client
