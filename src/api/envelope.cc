// Response envelope and decoders of the REST road.
#include "api/envelope.h"

#include "api/catalog_records.h"
#include "api/catalog_ref.h"
#include "api/error_body.h"
#include "log/log.h"

namespace morvane::api {
namespace {

// Members of `object` named `name`: none, the one, or nullptr with `repeated` set.
const json::Value::Member* single_member(const json::Value::Object& object, std::string_view name, bool& repeated) {
  const json::Value::Member* found = nullptr;
  // Cleared on entry because fit_data_shape reuses one flag across lookups and reads it only after
  // the lookup it belongs to.
  repeated = false;
  for (const auto& m : object) {
    if (m.name != name) continue;
    // A second match stops the scan with nullptr, the same result as no match, so only `repeated`
    // tells the two apart.
    if (found) {
      repeated = true;
      return nullptr;
    }
    found = &m;
  }
  return found;
}

// A non-object root, a missing or repeated "error", or an "error" value that read_raw_api_error
// rejects all give nullopt, and the failure text is dropped; other root members are not looked at.
std::optional<RawApiResponse::Error> fit_error_shape(const json::Value& root) {
  if (!root.is_object()) return std::nullopt;
  bool repeated = false;
  const json::Value::Member* error = single_member(root.as_object(), "error", repeated);
  if (!error) return std::nullopt;
  auto raw = read_raw_api_error(error->value);
  if (!raw) return std::nullopt;
  return RawApiResponse::Error{std::move(raw).value()};
}

std::optional<RawMetadata> fit_metadata(const json::Value& v) {
  // Outer nullopt marks a value of the wrong type; an engaged outer with an empty inner is a JSON
  // null, which gives no token.
  auto token = [](const json::Value& t) -> std::optional<std::optional<std::string>> {
    if (t.is_null()) return std::optional<std::string>();
    if (t.is_string()) return std::optional<std::string>(t.as_string());
    return std::nullopt;
  };
  // Object form: an absent "pagination_token" gives empty metadata, a repeated one fails, and
  // other members are ignored.
  if (v.is_object()) {
    bool repeated = false;
    const json::Value::Member* m = single_member(v.as_object(), "pagination_token", repeated);
    if (repeated) return std::nullopt;
    if (!m) return RawMetadata{};
    auto t = token(m->value);
    if (!t) return std::nullopt;
    return RawMetadata{std::move(*t)};
  }
  // Array form: exactly one element, read by position, so ["abc"] gives token "abc" while [] or a
  // longer array fails.
  if (v.is_array() && v.as_array().size() == 1) {
    auto t = token(v.as_array()[0]);
    if (!t) return std::nullopt;
    return RawMetadata{std::move(*t)};
  }
  return std::nullopt;
}

// Moves "data" out of `root` only once every member has been found to fit.
std::optional<RawApiResponse::Data> fit_data_shape(json::Value& root) {
  if (!root.is_object()) return std::nullopt;
  const auto& object = root.as_object();
  bool repeated = false;
  // "data" and "metadata" are required, so a null pointer alone ends the fit; "data" may hold any
  // value, null included.
  const json::Value::Member* data = single_member(object, "data", repeated);
  if (!data) return std::nullopt;
  const json::Value::Member* metadata_member = single_member(object, "metadata", repeated);
  if (!metadata_member) return std::nullopt;
  auto metadata = fit_metadata(metadata_member->value);
  if (!metadata) return std::nullopt;
  const json::Value::Member* ref_member = single_member(object, "ref", repeated);
  // "ref" is optional, so only the flag separates a repeat, which fails, from an absent member,
  // which gives no ref.
  if (repeated) return std::nullopt;
  std::optional<CatalogRef> ref;
  if (ref_member) {
    auto r = read_catalog_ref(ref_member->value);
    if (!r) return std::nullopt;
    ref = std::move(r).value();
  }
  RawApiResponse::Data out{json::Value(), std::move(*metadata), std::move(ref)};
  // `data` points to a const member, so the same member is found again by address in the mutable
  // object to move its value out.
  for (auto& m : root.as_object()) {
    if (&m == data) out.data = std::move(m.value);
  }
  return out;
}

// Line and column (1-based) of the last character of the value, where the shape check fails.
json::ParseError no_variant(std::string_view body) {
  // Line and column stay 0 when the body is nothing but whitespace.
  json::ParseError e{"data did not match any variant of untagged enum RawApiResponse", 0, 0};
  size_t end = body.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) return e;
  size_t line_start = body.rfind('\n', end);
  e.line = 1;
  for (size_t i = 0; i < end; ++i) e.line += body[i] == '\n';
  // With no newline before it, the column is the index plus one, so index 0 gives column 1.
  e.column = line_start == std::string_view::npos ? end + 1 : end - line_start;
  return e;
}

void emit(std::string_view target, std::string text) {
  std::vector<log::Field> fields;
  // The field copies `text` before the call moves it, so the event carries the text both as its
  // message and as the "message" field.
  fields.push_back({"message", text});
  log::error(target, std::move(text), std::move(fields));
}

std::string_view target_of(DecodeRoute route) {
  // Record and Ref share the REST target; only Page logs under the paginate target.
  return route == DecodeRoute::Page ? kPageLogTarget : kRestLogTarget;
}

ApiRequestError undecodable(uint16_t status) { return ApiRequestError{ApiRequestError::Undecodable{status}}; }

// Steps 1 and 2 shared by every decoder: the envelope, or the failure that ends the decoding.
Expected<RawApiResponse::Data, ApiRequestError> open_envelope(uint16_t status, std::string_view body,
                                                              DecodeRoute route) {
  auto response = read_raw_api_response(body);
  if (!response) return unexpected(unreadable_body(status, response.error(), route));
  // An error envelope fails whatever the status and is passed on without a log event, unlike an
  // unreadable body.
  if (auto* error = std::get_if<RawApiResponse::Error>(&response->shape)) {
    return unexpected(ApiRequestError{ApiRequestError::ErrorResponse{std::move(error->error), status}});
  }
  return std::get<RawApiResponse::Data>(std::move(response->shape));
}

template <class T>
Expected<T, ApiRequestError> decode_record(uint16_t status, std::string_view body,
                                           ReadResult<T> (*read)(json::Value)) {
  auto data = open_envelope(status, body, DecodeRoute::Record);
  if (!data) return unexpected(std::move(data).error());
  ReadResult<T> record = read(std::move(data->data));
  // A data reader failure is logged under the REST target with the reader's text and becomes
  // Undecodable with the status.
  if (!record) {
    emit(kRestLogTarget, "Failed to parse API response data: " + record.error().text());
    return unexpected(undecodable(status));
  }
  return std::move(record).value();
}

template <class T>
Expected<Page<T>, ApiRequestError> decode_page(uint16_t status, std::string_view body,
                                               ReadResult<std::vector<T>> (*read)(json::Value)) {
  auto data = open_envelope(status, body, DecodeRoute::Page);
  if (!data) return unexpected(std::move(data).error());
  auto items = read(std::move(data->data));
  if (!items) {
    emit(kPageLogTarget, "Failed to parse API response data: " + items.error().text());
    return unexpected(undecodable(status));
  }
  // The token moves into the page as is, so a null or absent token gives a page without one.
  return Page<T>{std::move(items).value(), std::move(data->metadata.pagination_token)};
}

}  // namespace

Expected<RawApiResponse, json::ParseError> read_raw_api_response(std::string_view body) {
  auto root = json::parse(body, json::kMaxDepth);
  if (!root) return unexpected(std::move(root).error());
  // The failure shape is tried first, so a body with both "error" and "data" reads as a failure.
  if (auto error = fit_error_shape(*root)) return RawApiResponse{std::move(*error)};
  if (auto data = fit_data_shape(*root)) return RawApiResponse{std::move(*data)};
  // The position comes from the raw body text, not from the parser.
  return unexpected(no_variant(body));
}

ApiRequestError unreadable_body(uint16_t status, const json::ParseError& error, DecodeRoute route) {
  // Only the Ref route logs the parse error's debug form; Record and Page log its display form.
  std::string shown = route == DecodeRoute::Ref ? error.debug() : error.display();
  emit(target_of(route), "Failed to parse API response: " + shown);
  return undecodable(status);
}

Expected<Tag, ApiRequestError> decode_tag_response(uint16_t status, std::string_view body) {
  return decode_record<Tag>(status, body, read_tag);
}
Expected<Branch, ApiRequestError> decode_branch_response(uint16_t status, std::string_view body) {
  return decode_record<Branch>(status, body, read_branch);
}
Expected<Namespace, ApiRequestError> decode_namespace_response(uint16_t status, std::string_view body) {
  return decode_record<Namespace>(status, body, read_namespace);
}
Expected<Table, ApiRequestError> decode_table_response(uint16_t status, std::string_view body) {
  return decode_record<Table>(status, body, read_table);
}

Expected<CatalogRef, ApiRequestError> decode_ref_response(uint16_t status, std::string_view body) {
  auto data = open_envelope(status, body, DecodeRoute::Ref);
  if (!data) return unexpected(std::move(data).error());
  // Whatever "data" holds never fails here, unlike in the record and page decoders.
  if (!data->ref) return unexpected(undecodable(status));
  return std::move(*data->ref);
}

Expected<Page<Tag>, ApiRequestError> decode_tag_page(uint16_t status, std::string_view body) {
  return decode_page<Tag>(status, body, read_tag_page);
}
Expected<Page<Branch>, ApiRequestError> decode_branch_page(uint16_t status, std::string_view body) {
  return decode_page<Branch>(status, body, read_branch_page);
}
Expected<Page<Namespace>, ApiRequestError> decode_namespace_page(uint16_t status, std::string_view body) {
  return decode_page<Namespace>(status, body, read_namespace_page);
}
Expected<Page<Table>, ApiRequestError> decode_table_page(uint16_t status, std::string_view body) {
  return decode_page<Table>(status, body, read_table_page);
}
Expected<Page<Commit>, ApiRequestError> decode_commit_page(uint16_t status, std::string_view body) {
  return decode_page<Commit>(status, body, read_commit_page);
}

}  // namespace morvane::api
