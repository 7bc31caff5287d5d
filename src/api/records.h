// Catalog records as the REST API returns them and the Python classes hold them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/values.h"

namespace morvane::api {

using common::DateTime;
using common::Uuid;

// The defaulted equality compares every member, so two branch or tag refs are equal only when both
// name and hash match; a detached ref has only a hash.
struct BranchRef {
  std::string name;
  std::string hash;
  bool operator==(const BranchRef&) const = default;
};
struct TagRef {
  std::string name;
  std::string hash;
  bool operator==(const TagRef&) const = default;
};
struct DetachedRef {
  std::string hash;
  bool operator==(const DetachedRef&) const = default;
};

// A catalog reference, one of three cases in this order: Branch, Tag, Detached.
using CatalogRef = std::variant<BranchRef, TagRef, DetachedRef>;

// Tag and Branch hold the same members as TagRef and BranchRef but define no equality.
struct Tag {
  std::string name;
  std::string hash;
};

struct Branch {
  std::string name;
  std::string hash;
};

struct Namespace {
  std::string name;
};

// The explicit numbers fix each kind's underlying value.
enum class TableKind : uint8_t { Table = 0, ExternalTable = 1 };

struct TableField {
  int32_t id = 0;
  std::string name;
  bool required = false;
  std::string type;
};

struct PartitionField {
  std::string name;
  std::string transform;
};

// records, size and snapshots are optional, so an absent count stays distinct from a count of
// zero.
struct Table {
  Uuid id;
  std::string name;
  std::string namespace_;
  TableKind kind = TableKind::Table;
  std::optional<uint64_t> records;
  std::optional<uint64_t> size;
  DateTime last_updated_at;
  std::vector<TableField> fields;
  std::optional<uint32_t> snapshots;
  std::vector<PartitionField> partitions;
  std::string metadata_location;
  std::optional<int64_t> current_snapshot_id;
  std::optional<int32_t> current_schema_id;
  std::map<std::string, std::string> properties;  // ascending byte order of keys
};

// email may be absent; name is always present.
struct Actor {
  std::string name;
  std::optional<std::string> email;
};

// A commit holds both its own reference and its parent's as CatalogRef values, next to a separate
// list of parent hashes; the author and sign-off lists may be empty.
struct Commit {
  CatalogRef ref;
  std::optional<std::string> message;
  std::vector<Actor> authors;
  DateTime authored_date;
  Actor committer;
  DateTime committed_date;
  CatalogRef parent_ref;
  std::vector<std::string> parent_hashes;
  std::map<std::string, std::string> properties;
  std::vector<Actor> signed_off_by;
};

}  // namespace morvane::api
