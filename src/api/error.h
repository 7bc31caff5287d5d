// Failures of REST requests and the 30 API error kinds read from error bodies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/records.h"

namespace morvane::api {

enum class FieldType : uint8_t { Text, Ref };

struct KindField {
  const char* name;       // Python name; the wire key is the same except "catalog_ref" <- "ref"
  const char* wire_key;
  FieldType type;
};

struct KindInfo {
  const char* wire_tag;   // e.g. "BRANCH_NOT_FOUND"
  const char* variant;    // e.g. "BranchNotFound"
  uint8_t field_count;
  std::array<KindField, 3> fields;
};

inline constexpr size_t kKindCount = 30;

// The 30 kinds in their fixed order (the index is the discriminant).
extern const std::array<KindInfo, kKindCount> kKinds;

using KindValue = std::variant<std::string, CatalogRef>;

// One API error kind: its index into kKinds and its fields in declaration order (each a text or a
// catalog reference as kKinds says). Copying is a deep copy.
struct ApiErrorKind {
  uint8_t index = 0;
  std::vector<KindValue> fields;

  const KindInfo& info() const { return kKinds[index]; }
  const std::string& text(size_t i) const { return std::get<std::string>(fields[i]); }
  const CatalogRef& ref(size_t i) const { return std::get<CatalogRef>(fields[i]); }
};

// The "error" member of a failure envelope.
struct RawApiError {
  std::optional<std::string> message;
  ApiErrorKind kind;
};

// The failure of one REST request.
struct ApiRequestError {
  struct ErrorResponse {  // the body had the failure shape (kind index 0..29)
    RawApiError error;
    uint16_t status;
  };
  struct StatusOnly {  // a non-2xx answer without an error body (Iceberg registration only)
    uint16_t status;
  };
  struct Undecodable {  // the body was no valid envelope or its data did not read
    uint16_t status;
  };
  struct BuildFailed {  // the request could not be built; nothing was sent
    std::string detail;
  };
  struct Transport {  // sending or receiving the head failed
    std::string text;
  };
  std::variant<ErrorResponse, StatusOnly, Undecodable, BuildFailed, Transport> v;

  // The case index: 0..29 for an error response (its kind), then 30..33.
  size_t case_index() const;
  // Kind index of an error response, else nullopt.
  std::optional<uint8_t> kind_index() const;
};

}  // namespace morvane::api
