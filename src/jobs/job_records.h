// The job model and account information handed to Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/values.h"

namespace morvane::jobs {

using common::DateTime;

struct Job {
  std::string id;
  uint8_t status = 0;  // JobState member number, 0..6
  std::string human_readable_status;
  uint8_t kind = 0;  // JobKind member number, 0..7
  std::string user;
  std::optional<DateTime> created_at;
  std::optional<DateTime> started_at;
  std::optional<DateTime> finished_at;
  std::string runner;
};

struct JobLogEvent {
  uint8_t stream = 0;  // JobLogStream member number, 0..1
  uint8_t level = 0;   // JobLogLevel member number, 0..4
  std::string message;
};

struct DAGNode {
  std::string id;
  std::string name;
};

struct DAGEdge {
  std::optional<std::string> source_model;
  std::string destination_model;
};

struct JobContext {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> ref;
  std::optional<std::string> tx_ref;
  std::vector<JobLogEvent> logs;
  std::vector<DAGNode> dag_nodes;
  std::vector<DAGEdge> dag_edges;
  std::unordered_map<std::string, std::string> snapshot_dict;
};

struct OrganizationInfo {
  std::string id;
  std::string name;
  std::string slug;
  std::optional<std::string> default_parameter_secret_key;
  std::optional<std::string> default_parameter_secret_public_key;
};

struct UserInfo {
  std::string id;
  std::string username;
  std::string first_name;
  std::string last_name;
};

struct RunnerNodeInfo {
  std::string hostname;
};

struct InfoState {
  std::string client_version;
  std::optional<OrganizationInfo> organization;
  std::optional<UserInfo> user;
  std::vector<RunnerNodeInfo> runners;
};

}  // namespace morvane::jobs
