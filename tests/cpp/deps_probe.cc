// A module that certainly pulls in Debian's gRPC, protobuf, libcurl and OpenSSL, loaded next to
// _internal by deps_bindings.py: _internal itself may not reference all of them. It embeds no
// generated message code, which _internal registers with the same protobuf runtime.
#include <curl/curl.h>
#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>

extern "C" __attribute__((visibility("default"))) int morvane_deps_probe(void) {
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  google::protobuf::Timestamp stamp;
  stamp.set_seconds(1);
  bool ok = channel != nullptr && curl_version() != nullptr && EVP_sha256() != nullptr;
  return ok ? static_cast<int>(stamp.ByteSizeLong()) : -1;
}
