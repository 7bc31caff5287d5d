// Reader of the "error" member of a failure envelope: the optional message and the kind tagged by
// the "type"/"context" pair, with the fields of the kind read from the context.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "api/error.h"
#include "json/json.h"
#include "util/expected.h"

namespace morvane::api {

// Reads the JSON value of "error" (members in document order, repeats kept). The failure text
// only ever tells the envelope reader that the failure shape does not fit.
Expected<RawApiError, std::string> read_raw_api_error(const json::Value& error);

// Reads the kind from the members of the error object other than "message", in document order.
Expected<ApiErrorKind, std::string> read_api_error_kind(std::span<const json::Value::Member* const> pending);

// Reads the context object of the kind at `index` (0..29): the same reader for every kind, driven
// by the kind's fields in kKinds.
Expected<ApiErrorKind, std::string> read_api_error_context(uint8_t index, const json::Value& context);

// Finds the kind of a wire tag such as "BRANCH_NOT_FOUND" (exact match), or -1.
int find_api_error_kind(std::string_view wire_tag);

}  // namespace morvane::api
