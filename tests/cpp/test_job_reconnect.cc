// A job-service call after failed connects tries to connect again instead of failing until the
// library's reconnect backoff has run out: here the runner-event stream of the job wait, against a
// service that starts listening on 127.0.0.1 only after several failed attempts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "closed_port.h"
#include "config/uri.h"
#include "jobs/call_status.h"
#include "jobs/commander.h"
#include "jobs/job_wait.h"
#include "jobs/stub.h"

namespace morvane::jobs {
namespace {

using testing::closed_port;

std::shared_ptr<CommanderClient> client_of_port(int port) {
  config::ClientConfig c;
  c.profile = "default";
  c.user_agent = "morvane-test/1.0";
  c.api_key = "k";
  c.api_endpoint = *config::parse_uri("http://127.0.0.1:" + std::to_string(port));
  auto made = connect_commander(c, 20);
  if (!made) throw std::runtime_error(std::string(made.error().display()));
  return *made;
}

// Ends every runner-event stream at once, counting them.
class EndingStreams final : public v2::V2CommanderService::Service {
 public:
  ::grpc::Status SubscribeLogs(::grpc::ServerContext*, const v2::SubscribeLogsRequest*,
                               ::grpc::ServerWriter<v2::SubscribeLogsResponse>*) override {
    ++streams;
    return ::grpc::Status::OK;
  }
  std::atomic<int> streams{0};
};

TEST(Reconnect, TheStreamAfterFailedConnectsReachesTheServiceOnceItListens) {
  const int port = closed_port();
  auto client = client_of_port(port);
  // Spread over more than the library's first backoff, so that the next one has grown past it.
  for (int i = 0; i < 4; ++i) {
    RunnerEventStream stream(*client, "j-1", 20);
    RunnerEventPoll failed = stream.poll();
    ASSERT_TRUE(std::holds_alternative<Status>(failed)) << i;
    EXPECT_EQ(std::get<Status>(failed).code, StatusCode::Unavailable) << status_text(std::get<Status>(failed));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }

  EndingStreams service;
  ::grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), ::grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(&service);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  ASSERT_EQ(bound, port);

  RunnerEventStream stream(*client, "j-1", 20);
  RunnerEventPoll next = stream.poll();
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(next))
      << (std::holds_alternative<Status>(next) ? status_text(std::get<Status>(next)) : "an event");
  EXPECT_EQ(service.streams.load(), 1);
  server->Shutdown();
}

}  // namespace
}  // namespace morvane::jobs
