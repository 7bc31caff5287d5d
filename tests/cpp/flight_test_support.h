// What the tests of the Flight fetch share: the stand-in's Flight server run from a scenario, and
// reading a result stream to its end.
#pragma once

#include <arrow/array.h>
#include <arrow/json/from_string.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "flight/fetch.h"

namespace morvane::testing {

// An array of `type` from its values in JSON ("[1, null, 3]").
inline std::shared_ptr<arrow::Array> array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto out = arrow::json::ArrayFromJSONString(type, json);
  if (!out.ok()) throw std::runtime_error(out.status().ToString());
  return *out;
}

// A scratch folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// tests/cpp/flight_peer.py serving `scenario` (JSON, see there).
class FlightPeer {
 public:
  explicit FlightPeer(const std::string& scenario) {
    write_file(dir_.file("scenario.json"), scenario);
    server_ = std::make_unique<ChildServer>(std::vector<std::string>{
        MORVANE_TEST_PYTHON, MORVANE_TEST_SOURCE_DIR "/tests/cpp/flight_peer.py", dir_.file("scenario.json"),
        dir_.file("calls.json")});
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // For a scenario with "tls": the endpoint and the PEM of the CA that signed the server's certificate.
  std::string tls_endpoint() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  std::string ca_pem() const { return read_file(dir_.file("ca.pem")); }

  // Stops the server and returns the calls it received (method, headers, criteria, ticket, time, finished).
  rapidjson::Document stop_and_read_calls() {
    server_.reset();
    rapidjson::Document calls;
    calls.Parse(read_file(dir_.file("calls.json")).c_str());
    if (calls.HasParseError() || !calls.IsArray()) throw std::runtime_error("no call record");
    return calls;
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildServer> server_;
};

inline std::vector<const rapidjson::Value*> calls_of(const rapidjson::Document& calls, const std::string& method) {
  std::vector<const rapidjson::Value*> out;
  for (const auto& call : calls.GetArray()) {
    if (method == call["method"].GetString()) out.push_back(&call);
  }
  return out;
}

// One item of a result stream: the values of column "n" of a batch (none for a batch without that
// column), or an error text.
struct Item {
  bool failed = false;
  std::string text;
  std::vector<int64_t> n;
};

inline std::vector<Item> drain(flight::ResultStream& stream, size_t limit = 1000) {
  std::vector<Item> items;
  while (items.size() < limit) {
    auto next = stream.Next();
    if (!next.ok()) {
      items.push_back(Item{true, next.status().ToString(), {}});
      continue;
    }
    if (*next == nullptr) break;
    Item item;
    auto column = (*next)->GetColumnByName("n");
    if (column == nullptr) {  // a result of another shape: the item without values
      items.push_back(std::move(item));
      continue;
    }
    // Buffers arrive wherever gRPC left them: read the values without assuming their alignment.
    const auto& data = *column->data();
    const uint8_t* raw = data.buffers[1]->data() + data.offset * sizeof(int64_t);
    for (int64_t i = 0; i < data.length; ++i) {
      int64_t v;
      std::memcpy(&v, raw + i * sizeof(int64_t), sizeof v);
      item.n.push_back(v);
    }
    items.push_back(std::move(item));
  }
  return items;
}

inline std::vector<size_t> batch_sizes(const std::vector<Item>& items) {
  std::vector<size_t> sizes;
  for (const auto& item : items) sizes.push_back(item.failed ? 0 : item.n.size());
  return sizes;
}

}  // namespace morvane::testing
