// Load-table result of the Iceberg registration and the reading of its answer.
#include "api/iceberg.h"

#include "api/envelope.h"
#include "log/log.h"

namespace morvane::api {
namespace {

using iceberg::last_member;
using iceberg::read_text_map;

// Reads one entry of storage-credentials. Both members are required: "prefix" must be a string and
// "config" goes through read_text_map. A failure inside either is reported under that member's
// key.
ReadResult<StorageCredential> read_credential(const json::Value& v) {
  if (!v.is_object()) return unexpected(reader::invalid_type(v, "a storage credential object"));
  StorageCredential c;
  const json::Value* prefix = last_member(v, "prefix");
  if (!prefix) return unexpected(reader::missing_field("prefix"));
  if (!prefix->is_string()) {
    return unexpected(reader::within(reader::invalid_type(*prefix, "a string"), PathSegment::key("prefix")));
  }
  c.prefix = prefix->as_string();
  const json::Value* config = last_member(v, "config");
  if (!config) return unexpected(reader::missing_field("config"));
  auto map = read_text_map(*config);
  if (!map) return unexpected(reader::within(std::move(map).error(), PathSegment::key("config")));
  c.config = std::move(map).value();
  return c;
}

// Logs `text` at error level under the Iceberg target, also carrying it as a "message" field; the
// field copies the text before it is moved into the call.
void report(std::string text) {
  std::vector<log::Field> fields;
  fields.push_back({"message", text});
  log::error(kIcebergLogTarget, std::move(text), std::move(fields));
}

}  // namespace

// Only "metadata" is required; a failure inside it is returned under the "metadata" key.
ReadResult<LoadTableResult> read_load_table_result(const json::Value& v) {
  if (!v.is_object()) return unexpected(reader::invalid_type(v, "struct LoadTableResult"));
  LoadTableResult out;
  const json::Value* metadata = last_member(v, "metadata");
  if (!metadata) return unexpected(reader::missing_field("metadata"));
  auto md = iceberg::read_table_metadata(*metadata);
  if (!md) return unexpected(reader::within(std::move(md).error(), PathSegment::key("metadata")));
  out.metadata = std::move(md).value();

  // An absent member and an explicit null are treated alike here and for the two members below:
  // the field keeps its default.
  if (const json::Value* loc = last_member(v, "metadata-location"); loc && !loc->is_null()) {
    if (!loc->is_string()) {
      return unexpected(reader::within(reader::invalid_type(*loc, "a string"), PathSegment::key("metadata-location")));
    }
    out.metadata_location = loc->as_string();
  }
  if (const json::Value* config = last_member(v, "config"); config && !config->is_null()) {
    auto map = read_text_map(*config);
    if (!map) return unexpected(reader::within(std::move(map).error(), PathSegment::key("config")));
    out.config = std::move(map).value();
  }
  if (const json::Value* creds = last_member(v, "storage-credentials"); creds && !creds->is_null()) {
    // Adds the list's key around the entry's index, so a failure in the entry at index 2 carries
    // both segments.
    auto in_list = [](RecordReadError e) {
      return reader::within(std::move(e), PathSegment::key("storage-credentials"));
    };
    if (!creds->is_array()) return unexpected(in_list(reader::invalid_type(*creds, "a sequence")));
    // The first bad entry stops the read, and the entries already read are dropped with `out`.
    for (size_t i = 0; i < creds->as_array().size(); ++i) {
      auto c = read_credential(creds->as_array()[i]);
      if (!c) return unexpected(in_list(reader::within(std::move(c).error(), PathSegment::at(i))));
      out.storage_credentials.push_back(std::move(c).value());
    }
  }
  return out;
}

Expected<LoadTableResult, ApiRequestError> parse_load_table_result(uint16_t status, std::string_view body) {
  // Any status outside 200–299 is a failure. An error-shaped envelope keeps its error with the
  // status; an unreadable body or another shape gives StatusOnly.
  if (status < 200 || status > 299) {
    auto envelope = read_raw_api_response(body);
    if (envelope) {
      if (auto* error = std::get_if<RawApiResponse::Error>(&envelope->shape)) {
        return unexpected(ApiRequestError{ApiRequestError::ErrorResponse{std::move(error->error), status}});
      }
    }
    return unexpected(ApiRequestError{ApiRequestError::StatusOnly{status}});
  }
  // A 2xx body that is not JSON, or not a LoadTableResult, is logged and returned as Undecodable
  // with the status.
  auto root = json::parse(body, json::kMaxDepth);
  if (!root) {
    report("Failed to parse iceberg response: " + root.error().display());
    return unexpected(ApiRequestError{ApiRequestError::Undecodable{status}});
  }
  auto result = read_load_table_result(*root);
  if (!result) {
    report("Failed to parse iceberg response: " + result.error().text());
    return unexpected(ApiRequestError{ApiRequestError::Undecodable{status}});
  }
  return std::move(result).value();
}

}  // namespace morvane::api
