// A module linked like _internal that certainly pulls in Debian's gRPC, protobuf and libcurl, for
// deps_bindings.py: _internal itself may not reference all of them.
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include "mrvn_proto/commander/service/v2/messages.pb.h"

extern "C" __attribute__((visibility("default"))) int morvane_deps_probe(void) {
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  mrvn_proto::commander::service::v2::CancelJobRequest request;
  request.mutable_job()->set_job_id("abc");
  return (channel != nullptr && curl_version() != nullptr) ? static_cast<int>(request.ByteSizeLong()) : -1;
}
