// The JSON envelope of every REST answer and the decoders that turn an answer (status and body)
// into a record, a page of records, a catalog reference or an ApiRequestError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/error.h"
#include "api/page.h"
#include "api/records.h"
#include "json/json.h"
#include "util/expected.h"

namespace morvane::api {

// The "metadata" member of a success envelope.
struct RawMetadata {
  std::optional<std::string> pagination_token;
};

// A REST answer body, read without a discriminator: the failure shape {"error"} is tried first,
// then the success shape {"data", "metadata", "ref"}.
struct RawApiResponse {
  struct Error {
    RawApiError error;
  };
  struct Data {
    json::Value data;  // any JSON value, null included
    RawMetadata metadata;
    std::optional<CatalogRef> ref;
  };
  std::variant<Error, Data> shape;
};

// Log targets of the decoders' events.
inline constexpr std::string_view kRestLogTarget = "morvane::api";
inline constexpr std::string_view kPageLogTarget = "morvane::api::paginate";

// Parses `body` (at most 127 nested arrays or objects, only whitespace after the value) and fits
// it to one of the two shapes. When neither fits the error is "data did not match any variant of
// untagged enum RawApiResponse" at the end of the value.
Expected<RawApiResponse, json::ParseError> read_raw_api_response(std::string_view body);

// Single-record decoders. The status only annotates failures: a success envelope succeeds and an
// error envelope fails whatever it is.
Expected<Tag, ApiRequestError> decode_tag_response(uint16_t status, std::string_view body);
Expected<Branch, ApiRequestError> decode_branch_response(uint16_t status, std::string_view body);
Expected<Namespace, ApiRequestError> decode_namespace_response(uint16_t status, std::string_view body);
Expected<Table, ApiRequestError> decode_table_response(uint16_t status, std::string_view body);

// The "ref" of a success envelope; "data" is not read. A missing or null "ref" is an undecodable
// response (no log event).
Expected<CatalogRef, ApiRequestError> decode_ref_response(uint16_t status, std::string_view body);

// Page decoders: the records of the "data" array and the "pagination_token" of "metadata".
Expected<Page<Tag>, ApiRequestError> decode_tag_page(uint16_t status, std::string_view body);
Expected<Page<Branch>, ApiRequestError> decode_branch_page(uint16_t status, std::string_view body);
Expected<Page<Namespace>, ApiRequestError> decode_namespace_page(uint16_t status, std::string_view body);
Expected<Page<Table>, ApiRequestError> decode_table_page(uint16_t status, std::string_view body);
Expected<Page<Commit>, ApiRequestError> decode_commit_page(uint16_t status, std::string_view body);

// Which decoder's log event an unreadable body produces.
enum class DecodeRoute : uint8_t { Record, Page, Ref };

// For a body that could not be read off the connection (lost connection, time limit): emits the
// route's "Failed to parse API response: " event with `error` and returns the undecodable case.
ApiRequestError unreadable_body(uint16_t status, const json::ParseError& error, DecodeRoute route);

}  // namespace morvane::api
