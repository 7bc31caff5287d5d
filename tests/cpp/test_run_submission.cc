// The CodeSnapshotRun submission: a request that gRPC could not serialize is refused before it
// reaches the service.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "jobs/channel.h"
#include "jobs/submissions.h"
#include "fake_stub.h"
#include "jobs/stub.h"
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

}  // namespace
}  // namespace morvane::jobs
