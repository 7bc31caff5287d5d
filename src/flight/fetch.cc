// The Flight fetch of a query result; see fetch.h.
#include "flight/fetch.h"

#include <arrow/flight/types.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/reader.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/uri.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <thread>

#include "util/grpc_connect_timeout.h"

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

// Marks the one status that an interrupted wait gives.
class InterruptedDetail final : public arrow::StatusDetail {
 public:
  const char* type_id() const override { return "morvane::flight::interrupted"; }
  std::string ToString() const override { return "interrupted"; }
};

bool asked_to_stop(int (*interrupted)()) { return interrupted != nullptr && interrupted() != 0; }

// The connection of one result. Its calls go through the Flight library's client transport
// rather than its FlightClient, whose DoGet cannot be cancelled before the first answer arrives.
arrow::Result<std::shared_ptr<FlightTransport>> connect_transport(const fl::Location& location,
                                                                  const fl::FlightClientOptions& options) {
  // The library registers its gRPC transport when the first client of the process connects.
  static std::once_flag registered;
  std::call_once(registered, [] {
    auto local = fl::Location::ForGrpcTcp("127.0.0.1", 1);
    if (local.ok()) static_cast<void>(fl::FlightClient::Connect(*local));
  });
  ARROW_ASSIGN_OR_RAISE(auto made, fl::internal::GetDefaultTransportRegistry()->MakeClient(location.scheme()));
  arrow::util::Uri uri;
  ARROW_RETURN_NOT_OK(uri.Parse(location.ToString()));
  ARROW_RETURN_NOT_OK(made->Init(options, location, uri));
  return std::shared_ptr<FlightTransport>(made.release(), [](FlightTransport* transport) {
    static_cast<void>(transport->Close());
    delete transport;
  });
}

// The IPC messages of a DoGet as the record-batch reader takes them; messages that carry only
// application metadata hold nothing for it. The end of the call (or its failure, which Finish
// then reports) is the end of the messages.
class DataMessages final : public arrow::ipc::MessageReader {
 public:
  explicit DataMessages(fl::internal::ClientDataStream* stream) : stream_(stream) {}

  arrow::Result<std::unique_ptr<arrow::ipc::Message>> ReadNextMessage() override {
    for (;;) {
      fl::internal::FlightData data;
      if (!stream_->ReadData(&data)) return nullptr;
      if (data.metadata != nullptr) return data.OpenMessage();
    }
  }

 private:
  fl::internal::ClientDataStream* stream_;
};

// Runs each call on a thread of its own. A thread that has finished its call waits a while for the
// next one rather than ending: the next query's batches are then received and decoded by a thread
// whose allocator already holds memory, instead of one that faults in fresh pages for every batch.
// Threads are never shared by two calls at once, so a call that blocks holds up no other.
class CallThreads {
 public:
  static CallThreads& instance() {
    static CallThreads* threads = new CallThreads();  // never destroyed: idle threads may outlive main
    return *threads;
  }
  static void run(std::function<void()> job) { instance().submit(std::move(job)); }
  size_t running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }

 private:
  static constexpr std::chrono::seconds kIdle{10};

  void submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++running_;
    if (idle_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this, job = std::move(job)]() mutable {
      job();
      job = nullptr;
      std::unique_lock<std::mutex> lock(mutex_);
      --running_;
      while (true) {
        ++idle_;
        bool woken = wake_.wait_for(lock, kIdle, [&] { return !jobs_.empty(); });
        --idle_;
        if (!woken) return;
        std::function<void()> next = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        next();
        next = nullptr;
        lock.lock();
        --running_;
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t running_ = 0;  // calls submitted and not yet finished
};

// A listing call on a thread of its own, so that the caller can wait for it in slices.
struct ListingCall {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  arrow::Status status;
  std::unique_ptr<fl::FlightListing> listing;
};

// The listing's flights, or the caller's interrupt check having stopped the wait (nullptr and OK).
// An interrupted listing is left to its thread, which holds what it needs and ends by the call's
// deadline.
arrow::Result<std::unique_ptr<fl::FlightListing>> list_flights(std::shared_ptr<FlightTransport> transport,
                                                               fl::FlightCallOptions options, fl::Criteria criteria,
                                                               int (*interrupted)(), bool* stopped) {
  auto call = std::make_shared<ListingCall>();
  CallThreads::run([transport = std::move(transport), options = std::move(options), criteria = std::move(criteria),
                    call]() {
    std::unique_ptr<fl::FlightListing> listing;
    arrow::Status status = transport->ListFlights(options, criteria, &listing);
    std::lock_guard<std::mutex> lock(call->mutex);
    call->status = std::move(status);
    call->listing = std::move(listing);
    call->done = true;
    call->finished.notify_all();
  });
  std::unique_lock<std::mutex> lock(call->mutex);
  while (!call->finished.wait_for(lock, kInterruptPoll, [&] { return call->done; })) {
    lock.unlock();
    if (asked_to_stop(interrupted)) {
      *stopped = true;
      return nullptr;
    }
    lock.lock();
  }
  ARROW_RETURN_NOT_OK(call->status);
  return std::move(call->listing);
}

}  // namespace

size_t calls_in_progress() { return CallThreads::instance().running(); }

arrow::Status interrupted_status() {
  return arrow::Status(arrow::StatusCode::Cancelled, "interrupted", std::make_shared<InterruptedDetail>());
}

bool is_interrupted(const arrow::Status& status) {
  return status.detail() != nullptr && dynamic_cast<const InterruptedDetail*>(status.detail().get()) != nullptr;
}

// Read-ahead of one endpoint: at most this many batches, and more only while below the bytes.
constexpr size_t kReadAheadBatches = 16;
constexpr int64_t kReadAheadBytes = 4 << 20;
// The receive window of a channel whose reader lets go of each batch: what the server may send
// ahead of what the reader took, beyond the read-ahead.
constexpr int64_t kStreamWindowBytes = 4 << 20;

// One DoGet, issued and then read on its own thread: the consumer can bound the wait for its first
// answer, and its batches are received and decoded ahead of the consumer, a bounded amount. A task
// that is given up (timed out, or its stream dropped) cancels its call at once, whether or not it
// has answered; the thread then finishes the call and ends, releasing its share of the connection.
class EndpointTask {
 public:
  // An item of the endpoint: a batch, its failure, or its end (neither).
  struct Item {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status status;
  };

  EndpointTask(std::shared_ptr<FlightTransport> transport, fl::Ticket ticket, const std::string& token,
               std::chrono::nanoseconds timeout, std::shared_ptr<TaskShared> shared, bool unbounded)
      : deadline_(Clock::now() + timeout), shared_(std::move(shared)), slot_(std::make_shared<Slot>()) {
    slot_->unbounded = unbounded;
    CallThreads::run([transport = std::move(transport), ticket = std::move(ticket), options = call_options(token),
                      shared = shared_, slot = slot_]() { run(*transport, ticket, options, *shared, *slot); });
  }
  ~EndpointTask() { give_up(); }

  // Under the shared mutex: 0 until the DoGet answered, then its place in the order of answers.
  uint64_t answered() const { return slot_->answered; }
  Clock::time_point deadline() const { return deadline_; }
  // Under the shared mutex, once answered: the DoGet's failure, if it failed.
  arrow::Status answer() const { return slot_->answer; }

  // The next item, waiting at most `timeout` for it; a wait that runs out gives the call up. A
  // wait that the interrupt check stops gives interrupted_status() and leaves the call as it is.
  Item next(std::chrono::nanoseconds timeout, int (*interrupted)()) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    auto until = Clock::now() + timeout;
    while (slot_->items.empty()) {
      auto now = Clock::now();
      if (now >= until) {
        lock.unlock();
        give_up();
        return Item{nullptr, arrow::Status::IOError("DoGet: the Flight server sent nothing within the timeout")};
      }
      shared_->changed.wait_until(lock, std::min(until, now + kInterruptPoll));
      if (!slot_->items.empty()) break;
      lock.unlock();
      if (asked_to_stop(interrupted)) return Item{nullptr, interrupted_status()};
      lock.lock();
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
    fl::internal::ClientDataStream* call = nullptr;  // while the thread has the call open
  };

  static void run(FlightTransport& transport, const fl::Ticket& ticket, const fl::FlightCallOptions& options,
                  TaskShared& shared, Slot& slot) {
    std::unique_ptr<fl::internal::ClientDataStream> call;
    arrow::Status answer = transport.DoGet(options, ticket, &call);
    std::unique_lock<std::mutex> lock(shared.mutex);
    if (answer.ok()) {
      slot.call = call.get();
      if (slot.abandoned) call->TryCancel();
    }
    lock.unlock();
    bool finished = false;
    std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader;
    if (answer.ok()) {
      // Waits for the first message, which holds the schema.
      auto opened = arrow::ipc::RecordBatchStreamReader::Open(std::make_unique<DataMessages>(call.get()),
                                                              options.read_options);
      if (opened.ok()) {
        reader = std::move(*opened);
      } else {
        answer = call->Finish(opened.status());  // the server's own failure, if it sent one
        finished = true;
      }
    }
    lock.lock();
    if (!slot.abandoned) {
      slot.answered = ++shared.answers;
      slot.answer = answer;
      shared.changed.notify_all();
    }
    while (reader != nullptr && !slot.abandoned) {
      lock.unlock();
      std::shared_ptr<arrow::RecordBatch> batch;
      arrow::Status read = reader->ReadNext(&batch);
      arrow::Status end;
      if (!read.ok() || batch == nullptr) {
        end = call->Finish(std::move(read));
        finished = true;
      }
      lock.lock();
      if (slot.abandoned) break;
      if (finished) {
        slot.items.push_back(Item{nullptr, std::move(end)});
        shared.changed.notify_all();
        break;
      }
      slot.queued_bytes += arrow::util::TotalBufferSize(*batch);
      slot.items.push_back(Item{std::move(batch), arrow::Status::OK()});
      shared.changed.notify_all();
      shared.changed.wait(lock, [&] {
        return slot.abandoned || slot.unbounded ||
               (slot.items.size() < kReadAheadBatches && slot.queued_bytes < kReadAheadBytes);
      });
    }
    slot.call = nullptr;
    lock.unlock();
    if (call != nullptr && !finished) {
      call->TryCancel();
      static_cast<void>(call->Finish(arrow::Status::OK()));
    }
  }

  void give_up() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (slot_->abandoned) return;
    slot_->abandoned = true;
    slot_->items.clear();
    if (slot_->call != nullptr) slot_->call->TryCancel();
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

ResultStream::ResultStream(std::shared_ptr<FlightTransport> transport, std::shared_ptr<arrow::Schema> schema,
                           std::vector<fl::Ticket> tickets, std::string token, std::optional<uint64_t> max_rows,
                           double timeout_seconds, int (*interrupted)(), bool keeps_all)
    : transport_(std::move(transport)),
      schema_(std::move(schema)),
      tickets_(tickets.begin(), tickets.end()),
      token_(std::move(token)),
      timeout_(timeout_duration(timeout_seconds)),
      keeps_all_(keeps_all),
      interrupted_(interrupted),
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
  tasks_.clear();  // each call is cancelled; its thread finishes it and ends
}

// The endpoint being drained counts as one of the two calls in flight.
void ResultStream::start_tasks() {
  while (tasks_.size() + (current_ != nullptr ? 1 : 0) < 2 && !tickets_.empty()) {
    tasks_.push_back(std::make_unique<EndpointTask>(transport_, std::move(tickets_.front()), token_, timeout_, shared_,
                                                    keeps_all_ && !budget_));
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
    // Woken by an answer, at a deadline, or to run the interrupt check.
    if (shared_->changed.wait_until(lock, std::min(next, now + kInterruptPoll)) == std::cv_status::timeout) {
      lock.unlock();
      if (asked_to_stop(interrupted_)) return interrupted_status();
      lock.lock();
    }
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
    EndpointTask::Item item = current_->next(timeout_, interrupted_);
    if (is_interrupted(item.status)) return item.status;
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
  // With no size limit, a compressed message could inflate without bound: none is offered, and
  // one that comes compressed anyway fails the call before it is inflated.
  options.generic_options.emplace_back("grpc.compression_enabled_algorithms_bitset", 1);
  // Straight to the endpoint, whatever proxy variables the environment holds.
  options.generic_options.emplace_back("grpc.enable_http_proxy", 0);
  // A connection attempt is bounded by the query's timeout alone.
  options.generic_options.emplace_back(
      "grpc.min_reconnect_backoff_ms",
      grpc_connect_timeout_ms(std::chrono::duration<double>(timeout_duration(request.timeout_seconds)).count()));
  if (!request.keeps_all) {
    // gRPC otherwise grows the receive window with the measured bandwidth, and a server faster
    // than the reader then fills memory with what it sent ahead, up to the whole result.
    options.generic_options.emplace_back("grpc.http2.bdp_probe", 0);
    options.generic_options.emplace_back("grpc.http2.lookahead_bytes", static_cast<int>(kStreamWindowBytes));
  }
  auto transport = connect_transport(*location, options);
  if (!transport.ok()) {
    if (tls) {
      return FetchError{FetchError::Kind::TlsSetup, "cannot set up TLS for the Flight channel",
                        transport.status().ToString()};
    }
    return query_failed(transport.status().ToString());
  }

  fl::FlightCallOptions list_options = call_options(request.token);
  if (request.trace_context) list_options.headers.emplace_back("traceparent", *request.trace_context);
  std::chrono::nanoseconds timeout = timeout_duration(request.timeout_seconds);
  list_options.timeout = std::chrono::duration_cast<fl::TimeoutDuration>(timeout);
  bool stopped = false;
  auto listing = list_flights(*transport, std::move(list_options), fl::Criteria{criteria_text(request.max_rows)},
                              request.interrupted, &stopped);
  if (stopped) return FetchError{FetchError::Kind::Interrupted, "interrupted", {}};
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
      // Its names reach the caller even when no batch comes.
      if (auto names = check_field_names(**decoded); !names.ok()) return query_failed(names.message());
      schema = *decoded;
    }
    // The C++ client cannot tell an absent ticket from an empty one: both are skipped.
    for (const auto& endpoint : (*info)->endpoints()) {
      if (!endpoint.ticket.ticket.empty()) tickets.push_back(endpoint.ticket);
    }
  }
  return FetchResult{schema, std::make_unique<ResultStream>(std::move(*transport), schema, std::move(tickets),
                                                            request.token, request.max_rows, request.timeout_seconds,
                                                            request.interrupted, request.keeps_all)};
}

}  // namespace morvane::flight
