// The query functions of _arrow.so reached the way morvane._internal reaches them: the library
// loaded by the module's loader, plain C calls through its table, results as Arrow C streams.
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "flight/abi.h"
#include "flight_test_support.h"
#include "client/arrow_library.h"

namespace {

using ::testing::HasSubstr;
using morvane::testing::FlightPeer;
using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;

// Every test reaches the library through this function, and each call goes back through the
// module's loader. If loading fails, the loader's error text is thrown as a runtime_error, so the
// test stops with that reason instead of using a missing table.
const MorvaneArrowApi& api() {
  auto loaded = morvane::client::load_arrow_library(MORVANE_TEST_PYARROW_DIR);
  if (!loaded) throw std::runtime_error(loaded.error());
  return **loaded;
}

// The text handed out through `char** error`, released with the library's free_text.
std::string take_text(char* text) {
  // The text is copied before free_text releases it. A null pointer, meaning no error was written,
  // becomes an empty string, and free_text is still called with that null.
  std::string out = text != nullptr ? text : "";
  api().free_text(text);
  return out;
}

// The outcome of one C call: its status code, plus the error text already copied out and released.
struct Call {
  int status;
  std::string error;
};

// Holds the fields of MorvaneFlightQuery that the tests change. Every query presents the token
// "tok" unless a test replaces it, and has_max_rows false means no row budget is sent.
struct Query {
  std::string endpoint, token = "tok";
  bool has_max_rows = false;
  uint64_t max_rows = 0;

  // The zero-initialised C query borrows pointers and sizes from this object's strings, so it is
  // valid only for this call. The timeout is always 20 seconds, and the error text is taken and
  // freed before returning.
  Call fetch(ArrowArrayStream* out) const {
    MorvaneFlightQuery query{};
    query.endpoint = endpoint.data();
    query.endpoint_size = endpoint.size();
    query.token = token.data();
    query.token_size = token.size();
    query.has_max_rows = has_max_rows;
    query.max_rows = max_rows;
    query.timeout_seconds = 20;
    char* error = nullptr;
    int status = api().flight_fetch(&query, out, &error);
    return Call{status, take_text(error)};
  }
};

// ImportRecordBatchReader takes over the C stream, and ToTable reads it to its end. Either step's
// failure is thrown as its Arrow status text.
std::shared_ptr<arrow::Table> import_table(ArrowArrayStream* stream) {
  auto reader = arrow::ImportRecordBatchReader(stream);
  if (!reader.ok()) throw std::runtime_error(reader.status().ToString());
  auto table = (*reader)->ToTable();
  if (!table.ok()) throw std::runtime_error(table.status().ToString());
  return *table;
}

// Version 5 and a table_size equal to the struct as compiled here show that the library and this
// header agree on the table's layout.
TEST(ArrowCTable, LoadsWithTheCurrentInterfaceVersion) {
  EXPECT_EQ(api().abi_version, 5u);
  EXPECT_EQ(api().table_size, sizeof(MorvaneArrowApi));
  EXPECT_NE(api().flight_fetch, nullptr);
  EXPECT_NE(api().collect_stream, nullptr);
  EXPECT_NE(api().write_result_file, nullptr);
}

// There are two listing entries with one ticket each: a fails outright, and b sends 3 rows
// starting at 10 in batches of 2 and 1.
TEST(ArrowCTable, FetchHandsOutALazyStreamThatGoesOnAfterAFailedItem) {
  FlightPeer peer(R"({"results": {
      "a": {"rows": 2, "error": {"message": "a failed"}},
      "b": {"rows": 3, "start": 10, "batches": [2, 1]}},
    "listing": [{"tickets": ["a"]}, {"tickets": ["b"]}]})");
  ArrowArrayStream stream{};
  Call call = Query{peer.endpoint()}.fetch(&stream);
  ASSERT_EQ(call.status, MORVANE_ARROW_OK) << call.error;
  ArrowSchema schema{};
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  auto imported_schema = arrow::ImportSchema(&schema).ValueOrDie();
  EXPECT_EQ(imported_schema->ToString(), "n: int64");

  // Both calls are in flight at once; whichever answers first comes first.
  ArrowArray array{};
  std::vector<int64_t> rows;
  std::vector<std::string> errors;
  // The loop stops after ten reads, so a stream that never ends fails the assertions below instead
  // of hanging the test.
  for (int i = 0; i < 10; ++i) {
    int rc = stream.get_next(&stream, &array);
    // A failed item must come back as EIO, with its text read through get_last_error. The loop
    // then goes on, which shows that one failed endpoint does not end the stream.
    if (rc != 0) {
      ASSERT_EQ(rc, EIO);
      errors.push_back(stream.get_last_error(&stream));
      continue;
    }
    // An array whose release is null marks the end of the stream, following the Arrow C stream
    // interface.
    if (array.release == nullptr) break;
    rows.push_back(arrow::ImportRecordBatch(&array, imported_schema).ValueOrDie()->num_rows());
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("a failed"));
  EXPECT_EQ(rows, (std::vector<int64_t>{2, 1}));
  stream.release(&stream);
  // Releasing a C stream sets its release callback to null; later checks in these tests use that
  // to tell a released stream.
  EXPECT_EQ(stream.release, nullptr);
}

TEST(ArrowCTable, FetchFailuresNameTheirException) {
  ArrowArrayStream stream{};
  Query bad_endpoint{"host:1 x"};
  Call call = bad_endpoint.fetch(&stream);
  EXPECT_EQ(call.status, MORVANE_ARROW_INVALID_ENDPOINT);
  EXPECT_EQ(call.error, "invalid flight endpoint: https://host:1 x");
  Query bad_token{"http://127.0.0.1:1"};
  bad_token.token = "line\nbreak";
  call = bad_token.fetch(&stream);
  EXPECT_EQ(call.status, MORVANE_ARROW_QUERY_ERROR);
  EXPECT_EQ(call.error, "failed to fetch query results");
  EXPECT_EQ(stream.release, nullptr);  // untouched on failure
  char* error = nullptr;
  EXPECT_EQ(api().flight_fetch(nullptr, &stream, &error), MORVANE_ARROW_BAD_ARGUMENT);
  take_text(error);
  // The stream was never filled, so its null release makes it a bad argument to collect_stream as
  // well.
  EXPECT_EQ(api().collect_stream(&stream, &stream, &error), MORVANE_ARROW_BAD_ARGUMENT);  // released
  take_text(error);
}

TEST(ArrowCTable, CollectGathersTheWholeResultOrTheFirstFailure) {
  {
    // Endpoint a sends rows 0 to 3 in batches of 1 and 3, and b sends 2 rows from 4: 6 rows in 3
    // batches in all.
    FlightPeer good(R"({"results": {"a": {"rows": 4, "batches": [1, 3]}, "b": {"rows": 2, "start": 4}}})");
    ArrowArrayStream source{}, collected{};
    ASSERT_EQ(Query{good.endpoint()}.fetch(&source).status, MORVANE_ARROW_OK);
    char* error = nullptr;
    ASSERT_EQ(api().collect_stream(&source, &collected, &error), MORVANE_ARROW_OK) << take_text(error);
    // collect_stream takes over the source, so its release is null afterwards.
    EXPECT_EQ(source.release, nullptr);  // taken over
    auto table = import_table(&collected);
    EXPECT_EQ(table->num_rows(), 6);
    EXPECT_EQ(table->column(0)->num_chunks(), 3);  // the batches as they came, not copied together
  }
  // Each scenario pairs a failing endpoint with its status and text: one endpoint reports an
  // error, and the other sends n as int32 where the rest send int64.
  for (const auto& [scenario, status, text] : std::vector<std::tuple<std::string, int, std::string>>{
           {R"({"results": {"a": {"rows": 2}, "bad": {"rows": 1, "error": {"message": "bad endpoint"}}}})",
            MORVANE_ARROW_QUERY_ERROR, "bad endpoint"},
           {R"({"results": {"a": {"rows": 2}, "narrow": {"rows": 1, "n_type": "int32"}}})", MORVANE_ARROW_SCHEMA_MISMATCH,
            "All batches must have same schema"},
       }) {
    FlightPeer failing(scenario);
    ArrowArrayStream source{}, collected{};
    ASSERT_EQ(Query{failing.endpoint()}.fetch(&source).status, MORVANE_ARROW_OK);
    char* error = nullptr;
    EXPECT_EQ(api().collect_stream(&source, &collected, &error), status);
    EXPECT_THAT(take_text(error), HasSubstr(text));
    // When collecting fails, both streams are left released, so nothing is left for the caller to
    // release.
    EXPECT_EQ(source.release, nullptr);
    EXPECT_EQ(collected.release, nullptr);
  }
}

TEST(ArrowCTable, WriteResultFileFromTheFetch) {
  TempDir dir;
  std::string target = dir.file("out.csv");
  {
    FlightPeer peer(R"({"results": {"a": {"rows": 3, "batches": [2, 1]}}})");
    ArrowArrayStream source{};
    Query query{peer.endpoint()};
    query.has_max_rows = true;
    // A budget of 2 keeps only the first batch, rows 0 and 1, and the CSV writer puts the header
    // line "n" first.
    query.max_rows = 2;
    ASSERT_EQ(query.fetch(&source).status, MORVANE_ARROW_OK);
    char* error = nullptr;
    ASSERT_EQ(api().write_result_file(&source, MORVANE_FORMAT_CSV, target.data(), target.size(), 30, nullptr, &error),
              MORVANE_ARROW_OK)
        << take_text(error);
    EXPECT_EQ(read_file(target), "n\n0\n1\n");
  }
  {
    // A result that fails part way leaves the earlier file as it was.
    FlightPeer peer(R"({"results": {"a": {"rows": 3, "batches": [2, 1], "fail_after": 1, "error": {"message": "gone"}}}})");
    // In every format, a stream that fails after its first batch must leave the CSV from the block
    // above unchanged, not a partly written file.
    for (int format : {MORVANE_FORMAT_CSV, MORVANE_FORMAT_JSON, MORVANE_FORMAT_JSON_LINES, MORVANE_FORMAT_PARQUET}) {
      ArrowArrayStream source{};
      ASSERT_EQ(Query{peer.endpoint()}.fetch(&source).status, MORVANE_ARROW_OK);
      char* error = nullptr;
      EXPECT_EQ(api().write_result_file(&source, format, target.data(), target.size(), 30, nullptr, &error),
                MORVANE_ARROW_QUERY_ERROR);
      EXPECT_THAT(take_text(error), HasSubstr("gone"));
      EXPECT_EQ(read_file(target), "n\n0\n1\n");
    }
  }
  {
    FlightPeer peer(R"({"results": {"a": {"rows": 1}}})");
    ArrowArrayStream source{};
    ASSERT_EQ(Query{peer.endpoint()}.fetch(&source).status, MORVANE_ARROW_OK);
    // The parent directory does not exist, so writing fails with the I/O error's text. The source
    // stream is still taken over and released.
    std::string missing = dir.file("no/such/dir.json");
    char* error = nullptr;
    EXPECT_EQ(api().write_result_file(&source, MORVANE_FORMAT_JSON, missing.data(), missing.size(), 30, nullptr, &error),
              MORVANE_ARROW_QUERY_ERROR);
    EXPECT_EQ(take_text(error), "Io error: No such file or directory");
    EXPECT_EQ(source.release, nullptr);
  }
}

}  // namespace
