// The answer of the Iceberg table registration: the load-table result of the Iceberg REST catalog.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/iceberg_metadata.h"
#include "util/expected.h"

namespace morvane::api {

struct StorageCredential {
  std::string prefix;
  std::map<std::string, std::string> config;
};

struct LoadTableResult {
  iceberg::TableMetadata metadata;
  std::optional<std::string> metadata_location;
  std::map<std::string, std::string> config;
  std::vector<StorageCredential> storage_credentials;
};

inline constexpr std::string_view kIcebergLogTarget = "morvane::api::iceberg";

// Reads the load-table result from a 2xx answer; reading it is the confirmation that the table was
// registered. A 2xx body that does not read emits the ERROR event "Failed to parse iceberg
// response: " + the reader's text and gives the undecodable case. Any other status gives the
// error case of an error envelope, else the status-only case (no event).
Expected<LoadTableResult, ApiRequestError> parse_load_table_result(uint16_t status, std::string_view body);

// The reader behind it: a parsed body as a load-table result, failures with their paths.
ReadResult<LoadTableResult> read_load_table_result(const json::Value& v);

}  // namespace morvane::api
