// Both gRPC stacks in one process: Debian's gRPC C++ (job service) and the pyarrow wheel's Flight,
// reached through _arrow.so and the same loader that morvane._internal uses.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "flight/abi.h"
#include "morvane/arrow_build.h"
#include "mrvn_proto/commander/service/v2/service.grpc.pb.h"
#include "client/arrow_library.h"

namespace {

namespace v2 = mrvn_proto::commander::service::v2;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A helper server of deps_servers.py, run with `args` after the script's path.
morvane::testing::ChildServer start_peer(std::vector<std::string> args) {
  // The interpreter and the servers script come first, so the test's own arguments select the
  // script's mode: {"grpc", dir} runs the gRPC peer with that proto folder, and {"flight"} runs
  // the Flight peer.
  std::vector<std::string> argv = {MORVANE_TEST_PYTHON, MORVANE_TEST_SERVERS};
  argv.insert(argv.end(), args.begin(), args.end());
  return morvane::testing::ChildServer(std::move(argv));
}

// Each call goes through the loader with the pyarrow folder. A failed load becomes a runtime_error
// carrying the loader's text, which fails the calling test instead of leaving it with a null
// table.
const MorvaneArrowApi& arrow_api() {
  auto api = morvane::client::load_arrow_library(MORVANE_TEST_PYARROW_DIR);
  if (!api) throw std::runtime_error(api.error());
  return **api;
}

// The outcome of one fetch as far as it got. A non-OK status means no stream was opened, so
// read_error and rows stay 0.
struct RowCount {
  int status;      // of flight_fetch, a MorvaneArrowStatus
  int read_error;  // of the stream's get_next, an errno value; 0 when every item was a batch
  int64_t rows;
  std::string error;
};

// Fetches through _arrow.so's table as the module does and counts the rows of the stream. The
// flight peer lists the caller's token as the one ticket, so the token picks the result.
RowCount count_rows(const std::string& endpoint, const std::string& ticket, double timeout = 20) {
  // Starts as a successful, empty fetch, and each step below overwrites only the fields it
  // reaches.
  RowCount out{MORVANE_ARROW_OK, 0, 0, {}};
  MorvaneFlightQuery query{};
  query.endpoint = endpoint.data();
  query.endpoint_size = endpoint.size();
  query.token = ticket.data();
  query.token_size = ticket.size();
  query.timeout_seconds = timeout;
  ArrowArrayStream stream{};
  char* error = nullptr;
  // The error text is copied whatever the status is, then handed back to the library's free_text
  // rather than freed here.
  out.status = arrow_api().flight_fetch(&query, &stream, &error);
  if (error != nullptr) {
    out.error = error;
    arrow_api().free_text(error);
  }
  // Only an OK status leaves a stream in `stream` to read and release.
  if (out.status != MORVANE_ARROW_OK) return out;
  // get_next returns an errno value on failure, with its text from get_last_error. A batch whose
  // release is null marks the end of the stream, as in the Arrow C stream interface. Each other
  // batch adds its length to rows and is released at once.
  while (true) {
    ArrowArray batch{};
    out.read_error = stream.get_next(&stream, &batch);
    if (out.read_error != 0) {
      const char* text = stream.get_last_error(&stream);
      out.error = text != nullptr ? text : "";
      break;
    }
    if (batch.release == nullptr) break;
    out.rows += batch.length;
    batch.release(&batch);
  }
  // Reached both after a read error and at the end of the stream, so the stream is released on
  // either path.
  stream.release(&stream);
  return out;
}

// A plaintext channel to the peer on loopback, one per stub.
std::unique_ptr<v2::V2CommanderService::Stub> commander_stub(int port) {
  return v2::V2CommanderService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

grpc::Status get_info(v2::V2CommanderService::Stub& stub, v2::GetMorvaneInfoResponse* response) {
  grpc::ClientContext context;
  // The gRPC peer answers with this header's value as the username, which
  // UnaryCallToPythonGrpcServer checks.
  context.AddMetadata("authorization", "Bearer test-key");
  // A stuck peer fails the call at the deadline instead of hanging the test.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return stub.GetMorvaneInfo(&context, v2::GetMorvaneInfoRequest(), response);
}

std::string flight_endpoint(int port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST(JobServiceStack, UnaryCallToPythonGrpcServer) {
  auto peer = start_peer({"grpc", MORVANE_TEST_PROTO_DIR});
  auto stub = commander_stub(peer.port());
  v2::GetMorvaneInfoResponse response;
  grpc::Status status = get_info(*stub, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.client_version(), "deps-server");
  ASSERT_EQ(response.runners_size(), 2);
  EXPECT_EQ(response.runners(1).hostname(), "runner-2");
  EXPECT_EQ(response.user_info().username(), "Bearer test-key");
  EXPECT_EQ(response.user_info().first_name(), "Ada");
  EXPECT_EQ(response.organization_info().name(), "org");
  // Optional fields keep presence across the two implementations: sent empty, read as present.
  EXPECT_TRUE(response.organization_info().has_default_parameter_secret_key());
  EXPECT_FALSE(response.organization_info().has_default_parameter_secret_public_key());
}

// The call carries no authorization header. UNIMPLEMENTED must come back as a Status from the
// call, not as a crash or a hang.
TEST(JobServiceStack, UnimplementedMethodIsAStatus) {
  auto peer = start_peer({"grpc", MORVANE_TEST_PROTO_DIR});
  auto stub = commander_stub(peer.port());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  v2::CancelJobRequest request;
  request.mutable_job()->set_job_id("abc");
  v2::CancelJobResponse response;
  grpc::Status status = stub->CancelJob(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// The first load names the folder and the second names none. Both must give the same table
// pointer, and its interface version must match this build's.
TEST(ArrowLibrary, LoadsOnceFromTheModuleDirectory) {
  auto first = morvane::client::load_arrow_library(MORVANE_TEST_PYARROW_DIR);
  ASSERT_TRUE(first) << first.error();
  auto second = morvane::client::load_arrow_library();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*first)->abi_version, MORVANE_ARROW_ABI_VERSION);
  EXPECT_STREQ((*first)->arrow_version, morvane::kPyarrowBuildVersion);
  // The Arrow in the process is the wheel's, with the same major version as at build time.
  std::string build = morvane::kPyarrowBuildVersion;
  // The prefix keeps the major version and its dot: "15.0.2" gives "15.", so a runtime "15.1.0"
  // passes and "16.0.0" fails. A version without a dot gives find == npos, npos + 1 == 0 and an
  // empty prefix, which matches anything.
  EXPECT_THAT(std::string((*first)->runtime_arrow_version()), StartsWith(build.substr(0, build.find('.') + 1)));
}

TEST(ArrowFlightStack, FetchReadsEveryRow) {
  auto peer = start_peer({"flight"});
  // A ticket "rows:N" asks the peer for N rows, so 0, 1 and 2500 cover an empty stream, a single
  // row and a larger count.
  for (auto [ticket, rows] : std::vector<std::pair<std::string, int64_t>>{{"rows:0", 0}, {"rows:1", 1}, {"rows:2500", 2500}}) {
    RowCount got = count_rows(flight_endpoint(peer.port()), ticket);
    EXPECT_EQ(got.status, MORVANE_ARROW_OK) << ticket << ": " << got.error;
    EXPECT_EQ(got.read_error, 0) << ticket << ": " << got.error;
    EXPECT_EQ(got.rows, rows) << ticket;
  }
}

TEST(ArrowFlightStack, FailuresComeBackAsText) {
  auto peer = start_peer({"flight"});
  struct Case {
    std::string endpoint, ticket;
    int status, read_error;
    std::string expected;
  };
  // The three failures surface at different steps. An unknown ticket opens the stream (OK) and
  // fails on get_next with EIO. A closed port fails the fetch itself with QUERY_ERROR. An
  // unparsable endpoint fails with INVALID_ENDPOINT.
  for (const Case& c : std::vector<Case>{
           {flight_endpoint(peer.port()), "bogus", MORVANE_ARROW_OK, EIO, "unknown ticket 'bogus'"},
           // Nothing listens on port 1.
           {"http://127.0.0.1:1", "rows:1", MORVANE_ARROW_QUERY_ERROR, 0, "failed to fetch query results"},
           {"not a uri", "rows:1", MORVANE_ARROW_INVALID_ENDPOINT, 0, "invalid flight endpoint: https://not a uri"},
       }) {
    // The 5-second fetch timeout against a 15-second bound checks that each failure returns
    // promptly rather than waiting out longer retries.
    auto start = std::chrono::steady_clock::now();
    RowCount got = count_rows(c.endpoint, c.ticket, 5);
    EXPECT_EQ(got.status, c.status) << c.endpoint;
    EXPECT_EQ(got.read_error, c.read_error) << c.endpoint;
    EXPECT_THAT(got.error, HasSubstr(c.expected)) << c.endpoint;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.endpoint;
  }
  // A null query must be refused before anything is read. The text still comes allocated and goes
  // back through free_text.
  ArrowArrayStream stream{};
  char* error = nullptr;
  EXPECT_EQ(arrow_api().flight_fetch(nullptr, &stream, &error), MORVANE_ARROW_BAD_ARGUMENT);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "flight_fetch: null argument");
  arrow_api().free_text(error);
}

// The two stacks run calls at the same time in one process, each on its own threads.
TEST(BothStacks, ConcurrentCallsInOneProcess) {
  // There are two threads per stack, each making 20 calls, so each counter must reach 2 × 20 = 40.
  // A call counts only when it succeeds with the full content.
  auto grpc_peer = start_peer({"grpc", MORVANE_TEST_PROTO_DIR});
  auto flight_peer = start_peer({"flight"});
  std::atomic<int> grpc_ok{0}, flight_ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      auto stub = commander_stub(grpc_peer.port());
      for (int i = 0; i < 20; ++i) {
        v2::GetMorvaneInfoResponse response;
        if (get_info(*stub, &response).ok() && response.runners_size() == 2) ++grpc_ok;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (count_rows(flight_endpoint(flight_peer.port()), "rows:3000").rows == 3000) ++flight_ok;
      }
    });
  }
  // All threads are joined before the counters are read, so the totals are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(grpc_ok.load(), 40);
  EXPECT_EQ(flight_ok.load(), 40);
}

TEST(ArrowLoader, RefusesWrongLibraries) {
  // Each case loads a given path with an optional pyarrow folder.
  const std::string fakes = MORVANE_TEST_FAKES_DIR;
  const std::string prefix = "the Arrow library of morvane (";
  struct Case {
    std::string path, pyarrow_dir, expected;
    bool exact;
  };
  for (const Case& c : std::vector<Case>{
           {fakes + "/_arrow_no_entry.so", "", prefix + fakes + "/_arrow_no_entry.so) has no entry point morvane_arrow_api", true},
           {fakes + "/_arrow_wrong_version.so", "",
            prefix + fakes + "/_arrow_wrong_version.so) has interface version 1000, this module expects " +
                std::to_string(MORVANE_ARROW_ABI_VERSION) + "; the two files come from different builds",
            true},
           {fakes + "/missing.so", "", "failed to load the Arrow library of morvane (" + fakes + "/missing.so): ", false},
           {fakes + "/_arrow_no_entry.so", fakes, "failed to load " + fakes + "/" + morvane::kPyarrowLibraries[0] + " (pyarrow ", false},
       }) {
    // Exact cases must match the whole message. The others check only its start, because the text
    // goes on past what the test fixes.
    auto got = morvane::client::load_arrow_library_at(c.path, c.pyarrow_dir);
    ASSERT_FALSE(got) << c.path;
    if (c.exact) {
      EXPECT_EQ(got.error(), c.expected);
    } else {
      EXPECT_THAT(got.error(), StartsWith(c.expected));
    }
  }
}

// The loader's folder must be the one the test module was built into.
TEST(ArrowLoader, DirectoryIsThatOfTheLoadingObject) {
  EXPECT_EQ(morvane::client::loader_directory(), MORVANE_TEST_MODULE_DIR);
}

}  // namespace
