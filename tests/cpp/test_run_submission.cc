// The CodeSnapshotRun submission: a request that gRPC could not serialize is refused before it
// reaches the service, and a run stopped by the interrupt check while its parameters are resolved
// sends nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/run.h"
#include "counting_check.h"
#include "jobs/channel.h"
#include "jobs/submissions.h"
#include "fake_stub.h"
#include "jobs/stub.h"
#include "project/archive.h"
#include "project/project_file.h"
#include "util/runtime.h"

namespace morvane::jobs {
namespace {

// A service that answers CodeSnapshotRun with a job id and counts what it received.
class RunService final : public testing::UnansweringStub {
 public:
  std::atomic<int> runs{0};

  ::grpc::Status CodeSnapshotRun(::grpc::ClientContext*, const v2::CodeSnapshotRunRequest&,
                                 WireMessage* response) override {
    ++runs;
    v2::CodeSnapshotRunResponse answer;
    answer.mutable_job_response_common()->set_job_id("run-1");
    *response = wire_message(answer.SerializeAsString());
    return ::grpc::Status::OK;
  }
};

CodeSnapshotRunFields fields_with_args_of(size_t bytes) {
  CodeSnapshotRunFields fields;
  fields.code_snapshot = std::string(1000, 'z');
  fields.args["big"] = std::string(bytes, 'a');  // counts like any other part of the request
  fields.project_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  return fields;
}

TEST(RunSubmission, ARequestPastTheMessageLimitIsNeverSent) {
  auto service = std::make_shared<RunService>();
  auto client = client_over_stub(service, 30);
  Runtime runtime(1);
  const uint64_t limit = 64 << 10;

  auto refused = submit_code_snapshot_run(*client, runtime, fields_with_args_of(limit), limit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "run request larger than gRPC's message limit of 2147483647 bytes");
  EXPECT_EQ(service->runs.load(), 0);

  auto sent = submit_code_snapshot_run(*client, runtime, fields_with_args_of(limit - 2000), limit);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->job_id, "run-1");
  EXPECT_EQ(service->runs.load(), 1);
}

// A client core whose job service is `service`.
client::Client client_of(std::shared_ptr<CommanderStub> service) {
  client::ClientOptions options;
  options.api_key = "run-key";
  const config::Environment env{[](const char*) -> std::optional<std::string> { return std::nullopt; },
                                []() -> std::optional<std::filesystem::path> { return "/nonexistent"; }};
  auto built = client::build_client(options, env);
  if (!built) throw std::runtime_error("client could not be built: " + built.error().message);
  built->commander = client_over_stub(std::move(service), 30);
  return std::move(*built);
}

// The interrupt check that fires while a run's parameters are resolved (the first check after the
// project file was read and the project packed) stops the run as interrupted, the Ctrl-C that
// Python raises as KeyboardInterrupt, and nothing is sent.
TEST(RunSubmission, AnInterruptWhileTheParametersAreResolvedStopsTheRun) {
  char folder_template[] = "/tmp/morvane-run-interrupt-XXXXXX";
  const std::filesystem::path folder = mkdtemp(folder_template);
  {
    // Four names of a MiB: resolution hashes and compares each, and runs the check after every MiB.
    std::ofstream file(folder / "morvane_project.yml", std::ios::binary);
    file << "project: {id: 67e55044-10b1-426f-9247-bb680e5fe0c8}\nparameters:\n";
    for (int i = 0; i < 4; ++i) file << "  ? " << std::string(1 << 20, 'n') << i << "\n  : {default: d}\n";
  }
  int before_resolution = 0;
  {
    testing::Armed never(0);
    auto found = project::find_project_file(folder);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(project::pack_project(*found));
    before_resolution = testing::g_check_runs;
  }
  auto service = std::make_shared<RunService>();
  const client::Client client = client_of(service);
  const auto run = [&] {
    client::RunArguments arguments;
    arguments.project_dir = folder;
    arguments.detach = true;
    return client::run_project(client, std::move(arguments));
  };
  {
    testing::Armed never(0);
    auto ran = run();
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_GT(testing::g_check_runs, before_resolution + 1) << "resolution runs the check more than once";
    ASSERT_EQ(service->runs.load(), 1);
  }
  for (int after : {1, 2}) {
    SCOPED_TRACE("stopped at resolution's check " + std::to_string(after));
    testing::Armed fires(before_resolution + after);
    auto stopped = run();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, client::Failure::Code::Interrupted);
    EXPECT_EQ(stopped.error().message, "interrupted");
    EXPECT_EQ(testing::g_check_runs, before_resolution + after);
    EXPECT_EQ(service->runs.load(), 1);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace morvane::jobs
