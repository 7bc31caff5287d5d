// The Iceberg table-metadata model (format versions 1 to 3) behind the load-table result, and its
// reader. It checks what the Iceberg table format requires of a metadata document (the
// required members, their JSON types, that the current schema, spec and sort-order ids name
// entries that exist) and accepts the documents that the Python Iceberg client accepts, with its
// lenient number and flag forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/record_reader.h"
#include "api/records.h"
#include "json/json.h"

namespace morvane::api::iceberg {

struct NestedField;

// A column type: a primitive named by its text ("long", "decimal(10, 2)", "fixed[16]", ...) or a
// struct, list or map.
struct IcebergType {
  enum class Kind : uint8_t { Primitive, Struct, List, Map };
  Kind kind = Kind::Primitive;
  std::string primitive;            // Primitive
  std::vector<NestedField> fields;  // Struct
  // List: the element; Map: the key, then the value.
  std::vector<NestedField> children;
};

struct NestedField {
  int64_t id = 0;
  std::string name;
  IcebergType type;
  bool required = false;
  std::optional<std::string> doc;
  std::optional<json::Value> initial_default;
  std::optional<json::Value> write_default;
};

struct Schema {
  int64_t schema_id = 0;
  std::vector<NestedField> fields;
  std::vector<int64_t> identifier_field_ids;
};

struct PartitionField {
  int64_t source_id = 0;
  int64_t field_id = 0;
  std::string transform;  // "identity", "bucket[16]", "day", ... (unknown transforms are kept as text)
  std::string name;
};

struct PartitionSpec {
  int64_t spec_id = 0;
  std::vector<PartitionField> fields;
};

enum class SortDirection : uint8_t { Asc, Desc };
enum class NullOrder : uint8_t { NullsFirst, NullsLast };

struct SortField {
  int64_t source_id = 0;
  std::string transform = "identity";
  SortDirection direction = SortDirection::Asc;
  NullOrder null_order = NullOrder::NullsFirst;
};

struct SortOrder {
  int64_t order_id = 1;
  std::vector<SortField> fields;
};

struct Summary {
  std::string operation;  // "append", "replace", "overwrite" or "delete"
  std::map<std::string, std::string> properties;
};

struct Snapshot {
  int64_t snapshot_id = 0;
  std::optional<int64_t> parent_snapshot_id;
  std::optional<int64_t> sequence_number;
  std::optional<int64_t> timestamp_ms;
  std::string manifest_list;
  std::optional<Summary> summary;
  std::optional<int64_t> schema_id;
  std::optional<int64_t> first_row_id;
  std::optional<int64_t> added_rows;
};

struct SnapshotLogEntry {
  int64_t snapshot_id = 0;
  int64_t timestamp_ms = 0;
};

struct MetadataLogEntry {
  std::string metadata_file;
  int64_t timestamp_ms = 0;
};

enum class SnapshotRefType : uint8_t { Branch, Tag };

struct SnapshotRef {
  int64_t snapshot_id = 0;
  SnapshotRefType type = SnapshotRefType::Branch;
  std::optional<int64_t> min_snapshots_to_keep;
  std::optional<int64_t> max_snapshot_age_ms;
  std::optional<int64_t> max_ref_age_ms;
};

struct BlobMetadata {
  std::string type;  // "apache-datasketches-theta-v1" or "deletion-vector-v1"
  int64_t snapshot_id = 0;
  int64_t sequence_number = 0;
  std::vector<int64_t> fields;
  std::optional<std::map<std::string, std::string>> properties;
};

struct StatisticsFile {
  int64_t snapshot_id = 0;
  std::string statistics_path;
  int64_t file_size_in_bytes = 0;
  int64_t file_footer_size_in_bytes = 0;
  std::optional<std::string> key_metadata;
  std::vector<BlobMetadata> blob_metadata;
};

struct PartitionStatisticsFile {
  int64_t snapshot_id = 0;
  std::string statistics_path;
  int64_t file_size_in_bytes = 0;
};

struct TableMetadata {
  int format_version = 2;
  std::optional<Uuid> table_uuid;
  std::string location;
  int64_t last_sequence_number = 0;  // versions 2 and 3
  std::optional<int64_t> last_updated_ms;
  int64_t last_column_id = 0;
  std::vector<Schema> schemas;  // version 1: built from "schema" when "schemas" is missing or empty
  int64_t current_schema_id = 0;
  std::vector<PartitionSpec> partition_specs;  // version 1: built from "partition-spec"
  int64_t default_spec_id = 0;
  std::optional<int64_t> last_partition_id;
  std::map<std::string, std::string> properties;
  std::optional<int64_t> current_snapshot_id;  // -1 in the document means none
  std::vector<Snapshot> snapshots;
  std::vector<SnapshotLogEntry> snapshot_log;
  std::vector<MetadataLogEntry> metadata_log;
  std::vector<SortOrder> sort_orders;
  int64_t default_sort_order_id = 0;
  std::map<std::string, SnapshotRef> refs;  // holds "main" whenever there is a current snapshot
  std::vector<StatisticsFile> statistics;
  std::vector<PartitionStatisticsFile> partition_statistics;
  std::optional<int64_t> next_row_id;  // version 3
};

// Reads a table-metadata document; failures name the path within the document.
ReadResult<TableMetadata> read_table_metadata(const json::Value& v);

// Shared with the load-table result: the last member of an object with that name (or nullptr),
// and an object of text values.
const json::Value* last_member(const json::Value& object, std::string_view name);
ReadResult<std::map<std::string, std::string>> read_text_map(const json::Value& v);

}  // namespace morvane::api::iceberg
