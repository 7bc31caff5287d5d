// The SELECT statement of Client.scan: identifiers quoted by our own rule, the filter checked and
// re-rendered from its parse tree, so no text of the caller reaches the statement except as a name
// or as one expression, and that expression reads back as the very condition the caller wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace morvane::scan {

enum class ScanError {
  EmptyColumnList,  // "Empty column list"
  InvalidFilter,    // "Invalid SQL filter"
};

// The ValueError text of each failure.
std::string_view scan_error_text(ScanError error);

struct ScanRequest {
  std::string table;
  std::optional<std::string> namespace_name;
  std::optional<std::vector<std::string>> columns;
  std::optional<std::string> filters;
  std::optional<uint64_t> limit;
};

// True for a plain name: a letter or "_", then ASCII letters, digits and "_".
bool is_plain_identifier(std::string_view name);

// A plain name unchanged, unless the grammar knows it as a keyword other than an unreserved one
// (`default`, `order`, `User`: PostgreSQL's own rule for quoting a name); any other name, and such a
// keyword, between double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

// A requested column: "*" is the star; a name with "." is split at its last "." into a qualifier and
// the column, each part quoted on its own.
std::string column_reference(std::string_view name);

// The filter as one expression re-rendered from its parse tree, or nothing when the text is not
// exactly one plain expression (one select item, no alias, no star, no other clause, one statement,
// no NUL) or no rendering reads back as the same tree. The rendering is libpg_query's where it reads
// back as the filter's own tree; where the library drops parentheses that the tree needs, our own
// (condition_text.h), checked the same way.
std::optional<std::string> parse_scan_filter(std::string_view filter);

// "SELECT <items> FROM [<schema>.]<table>[ WHERE <filter>][ LIMIT <n>]". Checks columns before the
// filter; the built statement is parsed back and its WHERE tree must be the filter's own, or the
// filter fails as invalid. Emits the debug event "built SQL query" with the field `sql` on success.
Expected<std::string, ScanError> build_scan_statement(const ScanRequest& request);

}  // namespace morvane::scan
