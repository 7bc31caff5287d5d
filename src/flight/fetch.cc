// The Flight fetch of a query result; see fetch.h.
#include "flight/fetch.h"

#include <arrow/flight/types.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/uri.h>

#include <cmath>
#include <limits>
#include <thread>

namespace morvane::flight {
namespace {

namespace fl = arrow::flight;
using Clock = std::chrono::steady_clock;

constexpr double kNoTimeout = 1e9;  // seconds; beyond it a timeout means "no practical limit"

std::chrono::nanoseconds timeout_duration(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds) || seconds > kNoTimeout) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kNoTimeout));
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

fl::FlightCallOptions call_options(const std::string& token) {
  fl::FlightCallOptions options;
  options.headers.emplace_back("authorization", "Bearer " + token);
  return options;
}

FetchError query_failed(std::string detail) {
  return FetchError{FetchError::Kind::QueryFailed, "failed to fetch query results", std::move(detail)};
}

}  // namespace

// Read-ahead of one endpoint: at most this many batches, and more only while below the bytes.
constexpr size_t kReadAheadBatches = 16;
constexpr int64_t kReadAheadBytes = 64 << 20;

// One DoGet, issued and then read on its own thread: the consumer can bound the wait for its first
// answer, and its batches are received and decoded ahead of the consumer, a bounded amount.
//
// The Flight client gives no way to interrupt a DoGet that waits for its first message, so a task
// that is given up (timed out, or the stream dropped before it answered) is left to its thread: the
// thread holds what it needs and cancels the call as soon as it returns. A stream that has answered
// is cancelled at once.
class EndpointTask {
 public:
  // An item of the endpoint: a batch, its failure, or its end (neither).
  struct Item {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status status;
  };

  EndpointTask(std::shared_ptr<fl::FlightClient> client, fl::Ticket ticket, const std::string& token,
               std::chrono::nanoseconds timeout, std::shared_ptr<TaskShared> shared, bool unbounded)
      : deadline_(Clock::now() + timeout), shared_(std::move(shared)), slot_(std::make_shared<Slot>()) {
    slot_->unbounded = unbounded;
    std::thread([client = std::move(client), ticket = std::move(ticket), options = call_options(token),
                 shared = shared_, slot = slot_]() mutable { run(*client, ticket, options, *shared, *slot); })
        .detach();
  }
  ~EndpointTask() { give_up(); }

  // Under the shared mutex: 0 until the DoGet answered, then its place in the order of answers.
  uint64_t answered() const { return slot_->answered; }
  Clock::time_point deadline() const { return deadline_; }
  // Under the shared mutex, once answered: the DoGet's failure, if it failed.
  arrow::Status answer() const { return slot_->answer; }

  // The next item, waiting at most `timeout` for it; a wait that runs out gives the call up.
  Item next(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    auto until = Clock::now() + timeout;
    while (slot_->items.empty()) {
      if (shared_->changed.wait_until(lock, until) == std::cv_status::timeout && slot_->items.empty()) {
        lock.unlock();
        give_up();
        return Item{nullptr, arrow::Status::IOError("DoGet: the Flight server sent nothing within the timeout")};
      }
    }
    Item item = std::move(slot_->items.front());
    slot_->items.pop_front();
    if (item.batch != nullptr) slot_->queued_bytes -= arrow::util::TotalBufferSize(*item.batch);
    shared_->changed.notify_all();
    return item;
  }

 private:
  struct Slot {
    uint64_t answered = 0;
    arrow::Status answer;
    std::deque<Item> items;
    int64_t queued_bytes = 0;
    bool abandoned = false;
    bool unbounded = false;  // read ahead without bound (the consumer keeps every batch anyway)
    fl::FlightStreamReader* reader = nullptr;  // while the thread reads it
  };

  static void run(fl::FlightClient& client, const fl::Ticket& ticket, const fl::FlightCallOptions& options,
                  TaskShared& shared, Slot& slot) {
    auto result = client.DoGet(options, ticket);
    std::unique_lock<std::mutex> lock(shared.mutex);
    if (slot.abandoned) {
      lock.unlock();
      if (result.ok()) (*result)->Cancel();
      return;
    }
    slot.answered = ++shared.answers;
    shared.changed.notify_all();
    if (!result.ok()) {
      slot.answer = result.status();
      return;
    }
    std::unique_ptr<fl::FlightStreamReader> reader = std::move(*result);
    slot.reader = reader.get();
    while (!slot.abandoned) {
      lock.unlock();
      auto chunk = reader->Next();
      lock.lock();
      if (slot.abandoned) break;
      if (!chunk.ok() || chunk->data == nullptr) {
        slot.items.push_back(Item{nullptr, chunk.ok() ? arrow::Status::OK() : chunk.status()});
        shared.changed.notify_all();
        break;
      }
      slot.queued_bytes += arrow::util::TotalBufferSize(*chunk->data);
      slot.items.push_back(Item{std::move(chunk->data), arrow::Status::OK()});
      shared.changed.notify_all();
      shared.changed.wait(lock, [&] {
        return slot.abandoned || slot.unbounded ||
               (slot.items.size() < kReadAheadBatches && slot.queued_bytes < kReadAheadBytes);
      });
    }
    slot.reader = nullptr;
    bool cancel = slot.abandoned;
    lock.unlock();
    if (cancel) reader->Cancel();
  }

  void give_up() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (slot_->abandoned) return;
    slot_->abandoned = true;
    slot_->items.clear();
    if (slot_->reader != nullptr) slot_->reader->Cancel();
    shared_->changed.notify_all();
  }

  Clock::time_point deadline_;
  std::shared_ptr<TaskShared> shared_;
  std::shared_ptr<Slot> slot_;
};

std::string normalise_endpoint(std::string_view endpoint) {
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) return std::string(endpoint);
  return "https://" + std::string(endpoint);
}

std::string criteria_text(std::optional<uint64_t> max_rows) {
  return std::string("{\"max_rows\":") + (max_rows ? std::to_string(*max_rows) : std::string("null")) + "}";
}

bool is_valid_metadata_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

ResultStream::ResultStream(std::shared_ptr<fl::FlightClient> client, std::shared_ptr<arrow::Schema> schema,
                           std::vector<fl::Ticket> tickets, std::string token, std::optional<uint64_t> max_rows,
                           double timeout_seconds)
    : client_(std::move(client)),
      schema_(std::move(schema)),
      tickets_(tickets.begin(), tickets.end()),
      token_(std::move(token)),
      timeout_(timeout_duration(timeout_seconds)),
      shared_(std::make_shared<TaskShared>()) {
  // A limit beyond the signed budget cuts nothing.
  if (max_rows && *max_rows <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    budget_.emplace(static_cast<int64_t>(*max_rows));
  }
}

ResultStream::~ResultStream() { stop(); }

void ResultStream::stop() {
  ended_ = true;
  tickets_.clear();
  current_.reset();
  tasks_.clear();  // each call is cancelled, or given up to its thread until it answers
}

// The endpoint being drained counts as one of the two calls in flight.
void ResultStream::start_tasks() {
  while (tasks_.size() + (current_ != nullptr ? 1 : 0) < 2 && !tickets_.empty()) {
    tasks_.push_back(std::make_unique<EndpointTask>(client_, std::move(tickets_.front()), token_, timeout_, shared_,
                                                    read_ahead_all_ && !budget_));
    tickets_.pop_front();
  }
}

arrow::Result<std::unique_ptr<EndpointTask>> ResultStream::next_answered() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  while (true) {
    // The task that answered first is handed on, whatever the order they were started in.
    size_t chosen = tasks_.size();
    for (size_t i = 0; i < tasks_.size(); ++i) {
      uint64_t answered = tasks_[i]->answered();
      if (answered != 0 && (chosen == tasks_.size() || answered < tasks_[chosen]->answered())) chosen = i;
    }
    if (chosen != tasks_.size()) {
      arrow::Status answer = tasks_[chosen]->answer();
      std::unique_ptr<EndpointTask> task = std::move(tasks_[chosen]);
      tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(chosen));
      lock.unlock();
      if (!answer.ok()) return answer;
      return task;
    }
    // A task past its deadline is given up and reported in place of its answer.
    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (size_t i = 0; i < tasks_.size(); ++i) {
      if (tasks_[i]->deadline() <= now) {
        std::unique_ptr<EndpointTask> task = std::move(tasks_[i]);
        tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
        lock.unlock();
        return arrow::Status::IOError("DoGet: no answer from the Flight server within the timeout");
      }
      next = std::min(next, tasks_[i]->deadline());
    }
    shared_->changed.wait_until(lock, next);
  }
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> ResultStream::Next() {
  while (true) {
    if (ended_) return nullptr;
    if (budget_ && budget_->load(std::memory_order_acquire) <= 0) {
      stop();  // budget spent: nothing more is fetched
      return nullptr;
    }
    if (current_ == nullptr) {
      start_tasks();
      if (tasks_.empty()) {
        ended_ = true;
        return nullptr;
      }
      ARROW_ASSIGN_OR_RAISE(current_, next_answered());
    }
    EndpointTask::Item item = current_->next(timeout_);
    if (item.batch == nullptr) {
      current_.reset();  // the endpoint's end, or its failure: one error item
      if (!item.status.ok()) return item.status;
      continue;
    }
    std::shared_ptr<arrow::RecordBatch> batch = std::move(item.batch);
    if (auto malformed = check_.check(*batch); !malformed.ok()) {
      current_.reset();  // nothing more of that endpoint is trusted
      return malformed;
    }
    int64_t rows = batch->num_rows();
    if (rows == 0) continue;
    if (budget_) {
      int64_t before = budget_->fetch_sub(rows, std::memory_order_acq_rel);
      int64_t keep = std::min(rows, std::max<int64_t>(before, 0));
      if (keep == 0) {
        stop();
        return nullptr;
      }
      if (keep < rows) batch = batch->Slice(0, keep);
    }
    return batch;
  }
}

Expected<FetchResult, FetchError> fetch_flight_results(const FetchRequest& request) {
  std::string normalised = normalise_endpoint(request.endpoint);
  auto invalid = [&] { return FetchError{FetchError::Kind::InvalidEndpoint, "invalid flight endpoint: " + normalised, {}}; };
  arrow::util::Uri uri;
  if (!uri.Parse(normalised).ok() || uri.host().empty()) return invalid();
  bool tls = uri.scheme() == "https";
  int port = uri.port() > 0 ? uri.port() : (tls ? 443 : 80);
  std::string host = uri.host();
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  auto location = tls ? fl::Location::ForGrpcTls(host, port) : fl::Location::ForGrpcTcp(host, port);
  if (!location.ok()) return invalid();

  if (!is_valid_metadata_value(request.token)) return query_failed("the token is not a valid metadata value");
  if (request.trace_context && !is_valid_metadata_value(*request.trace_context)) {
    return query_failed("the trace context is not a valid metadata value");
  }

  // Only the roots the caller read are trusted, never a default set of the Flight library's own.
  if (tls && request.tls_roots_pem.empty()) {
    return FetchError{FetchError::Kind::TlsSetup, "cannot set up TLS for the Flight channel",
                      "no root certificates were given"};
  }
  fl::FlightClientOptions options = fl::FlightClientOptions::Defaults();
  if (tls) options.tls_root_certs = request.tls_roots_pem;
  // No message-size limit may stop a large batch.
  options.generic_options.emplace_back("grpc.max_receive_message_length", -1);
  auto client = fl::FlightClient::Connect(*location, options);
  if (!client.ok()) {
    if (tls) {
      return FetchError{FetchError::Kind::TlsSetup, "cannot set up TLS for the Flight channel",
                        client.status().ToString()};
    }
    return query_failed(client.status().ToString());
  }
  std::shared_ptr<fl::FlightClient> shared_client = std::move(*client);

  fl::FlightCallOptions list_options = call_options(request.token);
  if (request.trace_context) list_options.headers.emplace_back("traceparent", *request.trace_context);
  std::chrono::nanoseconds timeout = timeout_duration(request.timeout_seconds);
  list_options.timeout = std::chrono::duration_cast<fl::TimeoutDuration>(timeout);
  auto listing = shared_client->ListFlights(list_options, fl::Criteria{criteria_text(request.max_rows)});
  if (!listing.ok()) return query_failed(listing.status().ToString());
  std::vector<fl::Ticket> tickets;
  std::shared_ptr<arrow::Schema> schema;
  for (bool first = true;; first = false) {
    auto info = (*listing)->Next();
    if (!info.ok()) {
      if (first) return query_failed(info.status().ToString());
      break;
    }
    if (*info == nullptr) {
      if (first) return query_failed("ListFlights returned no flights");
      break;
    }
    if (first) {
      arrow::ipc::DictionaryMemo memo;
      auto decoded = (*info)->GetSchema(&memo);
      if (!decoded.ok() || *decoded == nullptr) {
        return query_failed(decoded.ok() ? "the first flight has no schema" : decoded.status().ToString());
      }
      schema = *decoded;
    }
    // The C++ client cannot tell an absent ticket from an empty one: both are skipped.
    for (const auto& endpoint : (*info)->endpoints()) {
      if (!endpoint.ticket.ticket.empty()) tickets.push_back(endpoint.ticket);
    }
  }
  return FetchResult{schema, std::make_unique<ResultStream>(shared_client, schema, std::move(tickets), request.token,
                                                            request.max_rows, request.timeout_seconds)};
}

}  // namespace morvane::flight
