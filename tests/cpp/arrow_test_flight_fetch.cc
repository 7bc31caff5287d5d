// The Flight fetch against the stand-in's pyarrow.flight server: listing, metadata, the two DoGet
// calls in flight, the row budget, failures as items, the timeout, interrupted waits and calls
// that are given up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

#include "flight/fetch.h"
#include "flight_test_support.h"

namespace morvane::flight {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using morvane::testing::batch_sizes;
using morvane::testing::calls_of;
using morvane::testing::drain;
using morvane::testing::FlightPeer;
using morvane::testing::Item;

// Every request presents the token "tok". It has no row budget and a 20-second timeout unless told
// otherwise.
FetchRequest request_for(const FlightPeer& peer, std::optional<uint64_t> max_rows = std::nullopt,
                         double timeout = 20) {
  FetchRequest request;
  request.endpoint = peer.endpoint();
  request.token = "tok";
  request.max_rows = max_rows;
  request.timeout_seconds = timeout;
  return request;
}

// A fetch that should succeed but fails stops the test with the error's text and detail.
FetchResult fetched(const FetchRequest& request) {
  auto outcome = fetch_flight_results(request);
  if (!outcome) throw std::runtime_error(outcome.error().text + ": " + outcome.error().detail);
  return std::move(*outcome);
}

// The failure of a fetch that must fail.
FetchError failure(const FetchRequest& request) {
  // Throws when the fetch succeeds, so a test cannot read the error of a fetch that did not fail.
  auto outcome = fetch_flight_results(request);
  if (outcome) throw std::runtime_error("the fetch did not fail");
  return outcome.error();
}

// Joins the n values of every item in the order the items arrived.
std::vector<int64_t> all_values(const std::vector<Item>& items) {
  std::vector<int64_t> out;
  for (const auto& item : items) out.insert(out.end(), item.n.begin(), item.n.end());
  return out;
}

TEST(FlightEndpoint, NormalisationAndCriteria) {
  struct Case {
    std::string given, normalised;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:5005", "https://127.0.0.1:5005"},
           {"http://h:1", "http://h:1"},
           {"https://h:1/x", "https://h:1/x"},
           {"HTTP://h:1", "https://HTTP://h:1"},
           {"grpc+tcp://h:1", "https://grpc+tcp://h:1"},
           {" h:1", "https:// h:1"},
       }) {
    EXPECT_EQ(normalise_endpoint(c.given), c.normalised) << c.given;
  }
  // The budget is sent as JSON, with null for no budget and the full unsigned value for
  // UINT64_MAX.
  EXPECT_EQ(criteria_text(std::nullopt), "{\"max_rows\":null}");
  EXPECT_EQ(criteria_text(5), "{\"max_rows\":5}");
  EXPECT_EQ(criteria_text(UINT64_MAX), "{\"max_rows\":18446744073709551615}");
  // {"max_rows":null} is 17 characters long, and {"max_rows":5} is 14.
  EXPECT_EQ(criteria_text(std::nullopt).size(), 17u);
  EXPECT_EQ(criteria_text(5).size(), 14u);
}

TEST(FlightEndpoint, InvalidEndpointAndTokenFailBeforeAnyCall) {
  FlightPeer peer(R"({"results": {"a": {"rows": 2}}})");
  FetchRequest request = request_for(peer);
  request.endpoint = "127.0.0.1:1 x";
  FetchError bad_uri = failure(request);
  EXPECT_EQ(bad_uri.kind, FetchError::Kind::InvalidEndpoint);
  EXPECT_EQ(bad_uri.text, "invalid flight endpoint: https://127.0.0.1:1 x");

  // A newline, carriage return, NUL or non-ASCII byte in the token fails with the generic query
  // error.
  for (const std::string& token : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "caf\xc3\xa9"}) {
    request = request_for(peer);
    request.token = token;
    FetchError outcome = failure(request);
    EXPECT_EQ(outcome.kind, FetchError::Kind::QueryFailed);
    EXPECT_EQ(outcome.text, "failed to fetch query results");
  }
  request = request_for(peer);
  // A trace context with a newline is refused as well.
  request.trace_context = "00-\n";
  EXPECT_FALSE(fetch_flight_results(request));
  // None of these requests reached the server, so each was refused before any call was made.
  EXPECT_EQ(peer.stop_and_read_calls().Size(), 0u);
}

TEST(FlightListing, CriteriaAndMetadataOnEveryCall) {
  FlightPeer peer(R"({"token": "tok", "results": {"a": {"rows": 3}, "b": {"rows": 2, "start": 10}}})");
  FetchRequest request = request_for(peer, 7);
  request.trace_context = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  FetchResult result = fetched(request);
  EXPECT_EQ(result.schema->ToString(), "n: int64");
  // Sorted, because a and b are delivered in whichever order they answer.
  auto values = all_values(drain(*result.stream));  // a and b in the order they answered
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int64_t>{0, 1, 2, 10, 11}));
  result.stream.reset();
  auto calls = peer.stop_and_read_calls();
  auto listings = calls_of(calls, "ListFlights");
  ASSERT_EQ(listings.size(), 1u);
  // Only the listing carries the criteria and the traceparent header, while the listing and both
  // DoGet calls carry the bearer token.
  EXPECT_STREQ((*listings[0])["criteria"].GetString(), "{\"max_rows\":7}");
  EXPECT_STREQ((*listings[0])["headers"]["traceparent"][0].GetString(), request.trace_context->c_str());
  auto gets = calls_of(calls, "DoGet");
  ASSERT_EQ(gets.size(), 2u);
  for (const auto* call : {listings[0], gets[0], gets[1]}) {
    ASSERT_TRUE((*call)["headers"].HasMember("authorization"));
    EXPECT_STREQ((*call)["headers"]["authorization"][0].GetString(), "Bearer tok");
  }
  EXPECT_FALSE((*gets[0])["headers"].HasMember("traceparent"));
  EXPECT_FALSE((*gets[1])["headers"].HasMember("traceparent"));
}

TEST(FlightListing, EmptyFailedOrTicketlessListings) {
  {
    // An empty listing fails, with a detail that names the cause.
    FlightPeer peer(R"({"listing": []})");
    FetchError outcome = failure(request_for(peer));
    EXPECT_EQ(outcome.text, "failed to fetch query results");
    EXPECT_EQ(outcome.detail, "ListFlights returned no flights");
  }
  {
    // A listing that fails on the server gives QueryFailed, with the server's message in the
    // detail.
    FlightPeer peer(R"({"listing_error": {"code": "unavailable", "message": "down"}})");
    FetchError outcome = failure(request_for(peer));
    EXPECT_EQ(outcome.kind, FetchError::Kind::QueryFailed);
    EXPECT_THAT(outcome.detail, HasSubstr("down"));
  }
  {
    // The server expects the token "right", so the listing is refused.
    FlightPeer peer(R"({"token": "right", "results": {"a": {"rows": 1}}})");
    FetchError outcome = failure(request_for(peer));  // presents "tok"
    EXPECT_EQ(outcome.text, "failed to fetch query results");
  }
  {
    // Tickets that are all null still give a schema through schema_ticket. The stream is empty and
    // no DoGet is made.
    FlightPeer peer(R"({"results": {"a": {"rows": 1}}, "listing": [{"tickets": [null, null], "schema_ticket": "a"}]})");
    FetchResult result = fetched(request_for(peer));
    EXPECT_EQ(result.schema->ToString(), "n: int64");
    EXPECT_TRUE(drain(*result.stream).empty());
    result.stream.reset();
    EXPECT_TRUE(calls_of(peer.stop_and_read_calls(), "DoGet").empty());
  }
  {
    // Nothing listens: the refused connection ends the listing within the timeout.
    FetchRequest request;
    // Nothing listens on port 1. With a 5-second timeout, the refused connection must end the
    // fetch well within 10 seconds.
    request.endpoint = "http://127.0.0.1:1";
    request.timeout_seconds = 5;
    auto start = std::chrono::steady_clock::now();
    FetchError outcome = failure(request);
    EXPECT_EQ(outcome.text, "failed to fetch query results");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(FlightScheduling, TwoCallsInFlightFirstAnswerFirstNeverInterleaved) {
  // a answers late; b at once; c is issued only once b has been drained, and answers before a.
  FlightPeer peer(R"({"results": {
      "a": {"rows": 4, "start": 0, "batches": [2, 2], "delay": 1.5},
      "b": {"rows": 6, "start": 100, "batches": [2, 2, 2], "batch_delay": 0.2},
      "c": {"rows": 2, "start": 200}},
    "listing": [{"tickets": ["a", "b"]}, {"tickets": ["c"]}]})");
  FetchResult result = fetched(request_for(peer));
  auto items = drain(*result.stream);
  // b's six values come first, then c's two, then a's four. b answered first and was drained whole
  // before c was issued, and c answered while a was still delayed.
  EXPECT_EQ(all_values(items), (std::vector<int64_t>{100, 101, 102, 103, 104, 105, 200, 201, 0, 1, 2, 3}));
  result.stream.reset();
  auto calls = peer.stop_and_read_calls();
  auto gets = calls_of(calls, "DoGet");
  ASSERT_EQ(gets.size(), 3u);
  auto time_of = [&](const char* ticket, const char* key) {
    for (const auto* call : gets) {
      if (std::string((*call)["ticket"].GetString()) == ticket) return (*call)[key].GetDouble();
    }
    throw std::runtime_error(std::string("no DoGet of ") + ticket);
  };
  // a and b were issued within half a second of each other.
  EXPECT_LT(std::abs(time_of("a", "time") - time_of("b", "time")), 0.5);  // a and b together
  // c started no earlier than 50 ms before b finished; the 50 ms allows for timing between the
  // recorded times.
  EXPECT_GE(time_of("c", "time"), time_of("b", "finished") - 0.05);      // c after b's end
  EXPECT_LT(time_of("c", "time"), time_of("a", "finished"));              // ... while a is still pending
}

TEST(FlightScheduling, AConsumerThatStopsEarlyFetchesNoMoreEndpoints) {
  FlightPeer peer(R"({"results": {"a": {"rows": 2}, "b": {"rows": 2}, "c": {"rows": 2}, "d": {"rows": 2}}})");
  FetchResult result = fetched(request_for(peer));
  // After a single batch the stream is dropped, so at most the two calls already in flight can
  // have been made.
  auto first = result.stream->Next();
  ASSERT_TRUE(first.ok());
  ASSERT_NE(*first, nullptr);
  result.stream.reset();
  EXPECT_LE(calls_of(peer.stop_and_read_calls(), "DoGet").size(), 2u);
}

TEST(FlightBudget, MaxRowsCutsAndEnds) {
  struct Case {
    std::optional<uint64_t> max_rows;
    std::vector<size_t> sizes;
    size_t gets_at_most;
  };
  // One endpoint per batch so that the DoGet calls made can be counted.
  FlightPeer peer(R"({"results": {"a": {"rows": 2}, "b": {"rows": 2, "start": 2}, "c": {"rows": 2, "start": 4}}})");
  // With batches of 2 and a budget of 3, a gives 2 rows and b is cut to 1. A budget of 1 cuts a to
  // 1, and 0 gives nothing. From 2^63 up the budget does not fit the signed count, so all 6 rows
  // come.
  for (const Case& c : std::vector<Case>{
           {3, {2, 1}, 3},
           {4, {2, 2}, 3},
           {0, {}, 0},
           {1, {1}, 2},
           {std::nullopt, {2, 2, 2}, 3},
           {uint64_t{1} << 63, {2, 2, 2}, 3},  // beyond the signed budget: no cut
           {UINT64_MAX, {2, 2, 2}, 3},
       }) {
    FetchResult result = fetched(request_for(peer, c.max_rows));
    auto items = drain(*result.stream);
    EXPECT_EQ(batch_sizes(items), c.sizes) << (c.max_rows ? std::to_string(*c.max_rows) : "none");
    // The stream stays ended.
    auto again = result.stream->Next();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, nullptr);
  }
  auto calls = peer.stop_and_read_calls();
  std::vector<std::string> criteria;
  // There is one listing per case, in the order of the cases, each sending the budget as given.
  for (const auto* call : calls_of(calls, "ListFlights")) criteria.push_back((*call)["criteria"].GetString());
  EXPECT_THAT(criteria, ElementsAre("{\"max_rows\":3}", "{\"max_rows\":4}", "{\"max_rows\":0}", "{\"max_rows\":1}",
                                    "{\"max_rows\":null}", "{\"max_rows\":9223372036854775808}",
                                    "{\"max_rows\":18446744073709551615}"));
}

TEST(FlightBudget, NoRowAllowedFetchesNothing) {
  FlightPeer peer(R"({"results": {"a": {"rows": 2}}})");
  FetchResult result = fetched(request_for(peer, 0));
  EXPECT_EQ(result.schema->ToString(), "n: int64");
  EXPECT_TRUE(drain(*result.stream).empty());
  result.stream.reset();
  auto calls = peer.stop_and_read_calls();
  // A zero budget still lists the flights, which gives the schema, but makes no DoGet.
  EXPECT_EQ(calls_of(calls, "ListFlights").size(), 1u);
  EXPECT_TRUE(calls_of(calls, "DoGet").empty());
}

TEST(FlightBudget, EmptyBatchesAreSkipped) {
  FlightPeer peer(R"({"results": {"a": {"rows": 10, "batches": [5, 0, 0, 5]}, "b": {"rows": 0, "batches": [0]}}})");
  for (std::optional<uint64_t> max_rows : {std::optional<uint64_t>{}, std::optional<uint64_t>{7}}) {
    FetchResult result = fetched(request_for(peer, max_rows));
    auto items = drain(*result.stream);
    // Batches of 0 rows are never delivered. With 7 allowed, a's second batch of 5 is cut to 2,
    // and b's single empty batch adds nothing.
    std::vector<size_t> expected = max_rows ? std::vector<size_t>{5, 2} : std::vector<size_t>{5, 5};
    EXPECT_EQ(batch_sizes(items), expected);
  }
}

TEST(FlightFailures, AFailedEndpointIsOneItemAndTheOthersFollow) {
  FlightPeer peer(R"({"results": {
      "a": {"rows": 2, "error": {"code": "unavailable", "message": "endpoint a is gone"}},
      "b": {"rows": 6, "start": 10, "batches": [2, 2, 2], "fail_after": 1, "error": {"message": "b broke"}},
      "c": {"rows": 1, "start": 20}},
    "listing": [{"tickets": ["a"]}, {"tickets": ["b"]}, {"tickets": ["c"]}]})");
  FetchResult result = fetched(request_for(peer));
  auto items = drain(*result.stream);
  std::vector<std::string> errors;
  for (const auto& item : items) {
    if (item.failed) errors.push_back(item.text);
  }
  // a fails outright and b fails after its first batch. That leaves b's 10 and 11 and c's 20 among
  // the values.
  ASSERT_EQ(errors.size(), 2u);
  auto values = all_values(items);  // endpoints in the order they answered
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int64_t>{10, 11, 20}));
  std::string joined = errors[0] + " | " + errors[1];
  EXPECT_THAT(joined, HasSubstr("endpoint a is gone"));
  EXPECT_THAT(joined, HasSubstr("b broke"));
}

// A batch whose offsets point outside its data never reaches the consumer: it is one error item and
// ends its endpoint; the other endpoints follow.
TEST(FlightFailures, AMalformedBatchIsItsEndpointsFailure) {
  FlightPeer peer(R"({"results": {"bad": {"crafted": "offsets_into_heap"}, "c": {"rows": 1, "start": 20}},
    "listing": [{"tickets": ["bad"]}, {"tickets": ["c"]}]})");
  FetchResult result = fetched(request_for(peer));
  auto items = drain(*result.stream);
  // The three items are the bad endpoint's sound batch, which has no n values, its failure, and
  // c's batch.
  ASSERT_EQ(items.size(), 3u);
  auto failed = std::find_if(items.begin(), items.end(), [](const Item& item) { return item.failed; });
  ASSERT_NE(failed, items.end());
  // The text is Arrow's "Invalid: " status prefix followed by the check's message about column s.
  EXPECT_EQ(failed->text,
            "Invalid: the Flight server sent a malformed record batch: column \"s\" (string): "
            "Offset invariant failure: offset for slot 1 out of bounds: 4096 > 5");
  ASSERT_NE(failed, items.begin());  // after the endpoint's sound batch
  EXPECT_TRUE(std::prev(failed)->n.empty() && !std::prev(failed)->failed);
  EXPECT_EQ(all_values(items), (std::vector<int64_t>{20}));
}

TEST(FlightTimeout, BoundsTheFirstAnswerButNotAStreamStillDelivering) {
  FlightPeer peer(R"({"results": {
      "slow_answer": {"rows": 1, "delay": 6},
      "slow_stream": {"rows": 6, "start": 10, "batches": [1, 1, 1, 1, 1, 1], "batch_delay": 0.5}},
    "listing": [{"tickets": ["slow_answer"]}, {"tickets": ["slow_stream"]}]})");
  auto start = std::chrono::steady_clock::now();
  // slow_answer's first answer comes after 6 seconds, beyond the 1.5-second timeout, and becomes
  // one failed item. slow_stream's gaps of 0.5 seconds each stay within it, so its six batches all
  // arrive, seven items in all. The whole fetch ends well before the 6-second answer.
  FetchResult result = fetched(request_for(peer, std::nullopt, 1.5));
  auto items = drain(*result.stream);
  auto took = std::chrono::steady_clock::now() - start;
  // The stream of six batches took about 2.5 s with a timeout of 1.5 s and came through whole.
  EXPECT_EQ(all_values(items), (std::vector<int64_t>{10, 11, 12, 13, 14, 15}));
  ASSERT_EQ(items.size(), 7u);
  size_t failed = 0;
  for (const auto& item : items) failed += item.failed ? 1 : 0;
  EXPECT_EQ(failed, 1u);
  EXPECT_LT(took, std::chrono::milliseconds(5500));
}

TEST(FlightTimeout, AStalledStreamEnds) {
  FlightPeer peer(R"({"results": {"a": {"rows": 2, "batches": [1, 1], "batch_delay": 30}}})");
  auto start = std::chrono::steady_clock::now();
  // The first batch arrives, then the 30-second gap before the second exceeds the 1-second timeout
  // and ends the stream with a failed item.
  FetchResult result = fetched(request_for(peer, std::nullopt, 1));
  auto items = drain(*result.stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].failed);
  EXPECT_TRUE(items[1].failed);
  EXPECT_THAT(items[1].text, HasSubstr("sent nothing within the timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FlightTimeout, AStalledListingEnds) {
  // The server takes the connection and holds the listing far beyond the timeout.
  FlightPeer peer(R"({"results": {"a": {"rows": 2}}, "listing_delay": 30})");
  auto start = std::chrono::steady_clock::now();
  FetchError outcome = failure(request_for(peer, std::nullopt, 1));
  EXPECT_EQ(outcome.kind, FetchError::Kind::QueryFailed);
  EXPECT_EQ(outcome.text, "failed to fetch query results");
  // The listing held for 30 seconds fails after the 1-second timeout, with gRPC's Deadline
  // Exceeded in the detail.
  EXPECT_THAT(outcome.detail, HasSubstr("Deadline Exceeded"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FlightSize, ABatchLargerThanGrpcsDefaultMessageLimit) {
  // 3 rows of 8 MiB text each in one batch: one message of 24 MiB.
  FlightPeer peer(R"({"results": {"a": {"rows": 3, "width": 8388608}}})");
  // One 24 MiB message is larger than gRPC's default receive limit, so this passes only if the
  // client accepts larger messages.
  FetchResult result = fetched(request_for(peer));
  auto batch = result.stream->Next();
  ASSERT_TRUE(batch.ok()) << batch.status().ToString();
  ASSERT_NE(*batch, nullptr);
  EXPECT_EQ((*batch)->num_rows(), 3);
}

TEST(FlightTls, HttpsTrustsTheGivenRootsOnly) {
  FlightPeer peer(R"({"tls": true, "results": {"a": {"rows": 2}}})");
  FetchRequest request = request_for(peer);
  request.endpoint = peer.tls_endpoint();
  request.tls_roots_pem = peer.ca_pem();
  FetchResult result = fetched(request);
  EXPECT_EQ(all_values(drain(*result.stream)), (std::vector<int64_t>{0, 1}));
  result.stream.reset();
  // The endpoint without a scheme is https too.
  request.endpoint = peer.tls_endpoint().substr(8);
  EXPECT_TRUE(fetch_flight_results(request));
  // Plain text against the TLS server, or roots that did not sign its certificate, fail.
  request.endpoint = peer.endpoint();
  EXPECT_FALSE(fetch_flight_results(request));
  request.endpoint = peer.tls_endpoint();
  // The system's root bundle did not sign the test server's certificate, so the fetch fails.
  request.tls_roots_pem = morvane::testing::read_file("/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(failure(request).text, "failed to fetch query results");
  // No roots at all is a fault of the caller, not a default set of roots.
  request.tls_roots_pem.clear();
  // Empty roots give TlsSetup, not a fallback to a default set of roots.
  FetchError no_roots = failure(request);
  EXPECT_EQ(no_roots.kind, FetchError::Kind::TlsSetup);
  EXPECT_EQ(no_roots.detail, "no root certificates were given");
}

// ---- interrupted waits, calls given up ----

std::atomic<bool> g_stop{false};
// Reads a global flag, so a test can turn the interrupt on or off outside any call.
int stop_when_asked() { return g_stop ? 1 : 0; }

TEST(FlightInterrupt, AListingThatNeverAnswersIsLeftAtOnce) {
  // The listing would answer after 60 seconds with a 30-second timeout. With the flag already set,
  // the fetch must be left as Interrupted in well under 20 seconds.
  FlightPeer peer(R"({"results": {"a": {"rows": 1}}, "listing_delay": 60})");
  FetchRequest request = request_for(peer, std::nullopt, 30);
  request.interrupted = &stop_when_asked;
  g_stop = true;
  auto start = std::chrono::steady_clock::now();
  auto outcome = fetch_flight_results(request);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, FetchError::Kind::Interrupted);
}

TEST(FlightInterrupt, AnInterruptedNextLeavesTheStreamAsItWas) {
  FlightPeer peer(R"({"results": {"a": {"rows": 2, "start": 5, "delay": 2}}})");
  FetchRequest request = request_for(peer);
  request.interrupted = &stop_when_asked;
  g_stop = false;
  FetchResult result = fetched(request);
  g_stop = true;
  // The interrupted first Next returns an interrupted status. Once the flag is cleared, the whole
  // of a (5 and 6) still arrives as one item, so nothing was lost.
  auto first = result.stream->Next();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(is_interrupted(first.status())) << first.status().ToString();
  g_stop = false;
  auto items = drain(*result.stream);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].failed) << items[0].text;
  EXPECT_EQ(all_values(items), (std::vector<int64_t>{5, 6}));
}

// Waits until at most `most` Flight calls are in progress (the calls given up end then).
void expect_calls_at_most(size_t most) {
  // Polls every 20 ms for up to 30 seconds, then asserts on the last count.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls_in_progress() > most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(calls_in_progress(), most);
}

// The calls in progress once the count stays put: a listing's thread counts itself until just after
// it has handed the listing over, so right after a fetch it may or may not be counted yet.
size_t settled_calls() {
  // Polls up to 40 times, 50 ms apart, and returns the first count seen twice in a row, or the
  // last count if none repeats.
  size_t seen = calls_in_progress();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t now = calls_in_progress();
    if (now == seen) return now;
    seen = now;
  }
  return seen;
}

TEST(FlightGiveUp, AStreamDroppedWhileItsCallsWaitCancelsThem) {
  FlightPeer peer(R"({"results": {"a": {"rows": 1, "delay": 600}, "b": {"rows": 1, "delay": 600}},
                      "listing": [{"tickets": ["a", "b"]}]})");
  // Both DoGet calls would wait 600 seconds, as long as the timeout, so only dropping the stream
  // can end them.
  FetchRequest request = request_for(peer, std::nullopt, 600);
  request.interrupted = &stop_when_asked;
  g_stop = false;
  FetchResult result = fetched(request);
  size_t before = settled_calls();
  g_stop = true;
  auto next = result.stream->Next();  // starts both calls, then stops waiting for them
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(is_interrupted(next.status()));
  // Next issued both DoGet calls before giving up its wait, so both are still counted.
  EXPECT_GE(calls_in_progress(), before + 2);
  result.stream.reset();
  // Dropping the stream must cancel both calls, bringing the count back to what it was before.
  expect_calls_at_most(before);
}

TEST(FlightGiveUp, DoGetCallsThatNeverAnswerAreCancelledAndTheirThreadsEnd) {
  FlightPeer peer(R"({"results": {"a": {"rows": 1, "delay": 600}, "b": {"rows": 1, "delay": 600}},
                      "listing": [{"tickets": ["a", "b"]}]})");
  FetchResult result = fetched(request_for(peer, std::nullopt, 1));
  size_t before = settled_calls();
  // With a 1-second timeout, each 600-second call fails as an item of its own, and its thread must
  // end once the stream is dropped.
  auto items = drain(*result.stream);  // each call gives up after a second
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].failed && items[1].failed);
  result.stream.reset();
  expect_calls_at_most(before);
}

}  // namespace
}  // namespace morvane::flight
