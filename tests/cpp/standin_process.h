// The stand-in service (tests/standin/server.py) as a child process of a C++ test, and its control
// API: scripting answers, seeding jobs and reading back the job-service calls it received.
#pragma once

#include <curl/curl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "json/json.h"

namespace morvane::testing {

class Standin {
 public:
  // Starts the stand-in without REST-only extras; with `tls`, it serves TLS with a test CA.
  explicit Standin(bool tls) {
    const std::string tree = MORVANE_TEST_SOURCE_DIR;
    std::vector<std::string> argv = {MORVANE_TEST_PYTHON, tree + "/tests/standin/server.py", "--watch-stdin",
                                     "--no-flight"};
    if (tls) argv.push_back("--tls");
    server_ = std::make_unique<ChildServer>(std::move(argv), std::chrono::seconds(120), ready_port);
    auto info = json::parse(server_->first_line());
    endpoint_ = info->find("endpoint")->as_string();
    control_ = info->find("control")->as_string();
    if (const json::Value* ca = info->find("ca_file"); ca && ca->is_string()) ca_file_ = ca->as_string();
  }

  const std::string& endpoint() const { return endpoint_; }
  const std::string& ca_file() const { return ca_file_; }
  int port() const { return server_->port(); }

  // A control call; `body` is JSON text (empty for GET). Throws on any failure.
  json::Value control(const std::string& verb, const std::string& path, const std::string& body = "") const {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    std::string url = control_ + path, answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(data, size * n);
      return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (verb == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status != 200) {
      throw std::runtime_error("stand-in control " + verb + " " + path + " failed: " + std::to_string(status) + " " +
                               answer);
    }
    auto value = json::parse(answer);
    if (!value) throw std::runtime_error("stand-in control answer is no JSON: " + answer);
    return std::move(*value);
  }

  // The job-service calls received (newest last), of `method` when given.
  std::vector<json::Value> calls(const std::string& method = "") const {
    json::Value all = control("GET", "/grpc/calls" + (method.empty() ? "" : "?method=" + method));
    return all.find("calls")->as_array();
  }
  // The latest call of `method`; throws when there is none.
  json::Value last_call(const std::string& method) const {
    auto all = calls(method);
    if (all.empty()) throw std::runtime_error("no " + method + " call was received");
    return all.back();
  }
  // Accepted public connections of the job service (HTTP/2).
  size_t grpc_connections() const {
    size_t n = 0;
    json::Value all = control("GET", "/connections");
    for (const auto& c : all.find("connections")->as_array()) {
      const json::Value* kind = c.find("kind");
      if (kind != nullptr && kind->is_string() && kind->as_string() == "grpc") ++n;
    }
    return n;
  }
  void script(const std::string& plan_json) const { control("POST", "/grpc/script", plan_json); }
  void script_stream(const std::string& plan_json) const { control("POST", "/grpc/stream", plan_json); }
  // The next job-service connection is answered by the front with this HTTP status and no
  // grpc-status, as a proxy would answer.
  void script_http2(int status) const {
    control("POST", "/grpc/http2", R"({"status": )" + std::to_string(status) + "}");
  }
  void seed_jobs(const std::string& body_json) const { control("POST", "/jobs/seed", body_json); }
  void reset() const { control("POST", "/reset", "{}"); }

 private:
  static int ready_port(const std::string& line) {
    auto info = json::parse(line);
    if (!info || !info->is_object() || info->find("port") == nullptr) {
      throw std::runtime_error("unexpected stand-in output: " + line);
    }
    return static_cast<int>(info->find("port")->as_unsigned());
  }

  std::unique_ptr<ChildServer> server_;
  std::string endpoint_;
  std::string control_;
  std::string ca_file_;
};

// Metadata values of a recorded call for `name`, in order.
inline std::vector<std::string> metadata_values(const json::Value& call, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& pair : call.find("metadata")->as_array()) {
    if (pair.as_array()[0].as_string() == name) out.push_back(pair.as_array()[1].as_string());
  }
  return out;
}

// Seconds left when the call arrived; nullopt without a deadline.
inline std::optional<double> remaining_deadline(const json::Value& call) {
  const json::Value* d = call.find("deadline");
  if (d == nullptr || d->is_null()) return std::nullopt;
  if (d->is_float()) return d->as_float();
  return static_cast<double>(d->as_unsigned());
}

}  // namespace morvane::testing
