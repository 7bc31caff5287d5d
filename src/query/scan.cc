// Building the scan statement; see scan.h.
#include "query/scan.h"

#include <pg_query.h>
#include <rapidjson/document.h>

#include <memory>

#include "log/log.h"

namespace morvane::query {
namespace {

constexpr std::string_view kLogTarget = "morvane::python::query";
// The same prefix builds the statement a filter is parsed in and is stripped from the deparsed
// text, so both uses must stay identical.
constexpr std::string_view kSelectPrefix = "SELECT ";

// Only ASCII letters count, so any byte outside A-Z and a-z fails the test.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The one select item of the parse tree of "SELECT <filter>" passes the checks when the tree is one
// SELECT statement with that item only (no alias, no star) and no clause besides.
bool is_single_plain_expression(const char* parse_tree_json) {
  rapidjson::Document tree;
  tree.Parse(parse_tree_json);
  if (tree.HasParseError() || !tree.IsObject()) return false;
  auto stmts = tree.FindMember("stmts");
  // The parse must contain exactly one statement; a filter such as "x > 1; SELECT 2" yields two
  // statements and is refused.
  if (stmts == tree.MemberEnd() || !stmts->value.IsArray() || stmts->value.Size() != 1) return false;
  const auto& wrapper = stmts->value[0];
  if (!wrapper.IsObject()) return false;
  auto stmt = wrapper.FindMember("stmt");
  if (stmt == wrapper.MemberEnd() || !stmt->value.IsObject()) return false;
  auto select = stmt->value.FindMember("SelectStmt");
  if (select == stmt->value.MemberEnd() || !select->value.IsObject()) return false;
  const rapidjson::Value* target_list = nullptr;
  // Only targetList, a default limitOption and a SETOP_NONE op may appear. Any other key refuses
  // the filter, such as the fromClause that "1 FROM t" would add.
  for (const auto& member : select->value.GetObject()) {
    std::string_view key(member.name.GetString(), member.name.GetStringLength());
    if (key == "targetList") {
      target_list = &member.value;
    } else if (key == "limitOption") {
      if (!member.value.IsString() || std::string_view(member.value.GetString()) != "LIMIT_OPTION_DEFAULT") return false;
    } else if (key == "op") {
      if (!member.value.IsString() || std::string_view(member.value.GetString()) != "SETOP_NONE") return false;
    } else {
      return false;  // FROM, WHERE, GROUP BY, DISTINCT, INTO, a set operation, ...
    }
  }
  // Exactly one select item is allowed, so a filter like "a, b" is refused.
  if (target_list == nullptr || !target_list->IsArray() || target_list->Size() != 1) return false;
  const auto& item = (*target_list)[0];
  if (!item.IsObject()) return false;
  auto res_target = item.FindMember("ResTarget");
  if (res_target == item.MemberEnd() || !res_target->value.IsObject()) return false;
  // An alias ("x AS y" sets name) or indirection on the target refuses the filter.
  if (res_target->value.HasMember("name") || res_target->value.HasMember("indirection")) return false;
  auto val = res_target->value.FindMember("val");
  if (val == res_target->value.MemberEnd() || !val->value.IsObject()) return false;
  auto column_ref = val->value.FindMember("ColumnRef");
  // A ColumnRef containing a star ("*" or "t.*") is refused, since it is not a condition.
  if (column_ref != val->value.MemberEnd() && column_ref->value.IsObject()) {
    auto fields = column_ref->value.FindMember("fields");
    if (fields != column_ref->value.MemberEnd() && fields->value.IsArray()) {
      for (const auto& field : fields->value.GetArray()) {
        if (field.IsObject() && field.HasMember("A_Star")) return false;
      }
    }
  }
  return true;
}

// libpg_query's own rendering of the parsed statement, or nothing.
std::optional<std::string> deparse(const std::string& sql) {
  // The statement is parsed a second time in protobuf form because the deparser takes that form
  // rather than the JSON tree.
  PgQueryProtobufParseResult parsed = pg_query_parse_protobuf(sql.c_str());
  // Each guard frees the library's result on every return path. The deleter frees the struct's
  // contents, while the struct itself lives on the stack.
  std::unique_ptr<PgQueryProtobufParseResult, void (*)(PgQueryProtobufParseResult*)> parsed_guard(
      &parsed, [](PgQueryProtobufParseResult* r) { pg_query_free_protobuf_parse_result(*r); });
  if (parsed.error != nullptr) return std::nullopt;
  PgQueryDeparseResult text = pg_query_deparse_protobuf(parsed.parse_tree);
  std::unique_ptr<PgQueryDeparseResult, void (*)(PgQueryDeparseResult*)> text_guard(
      &text, [](PgQueryDeparseResult* r) { pg_query_free_deparse_result(*r); });
  // A deparse error or a null query both count as failure.
  if (text.error != nullptr || text.query == nullptr) return std::nullopt;
  return std::string(text.query);
}

}  // namespace

std::string_view scan_error_text(ScanError error) {
  switch (error) {
    case ScanError::EmptyColumnList:
      return "Empty column list";
    case ScanError::InvalidFilter:
      return "Invalid SQL filter";
  }
  // This line is reached only for a value outside the enum's listed cases.
  return "Invalid SQL filter";
}

bool is_plain_identifier(std::string_view name) {
  // A plain identifier starts with a letter or underscore and contains only letters, digits and
  // underscores; uppercase letters count as plain. For example, "_a1" and "Name" pass, while "1a"
  // and "my col" do not.
  if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_')) return false;
  }
  return true;
}

std::string quote_identifier(std::string_view name) {
  // A plain name is written bare. Any other name is wrapped in double quotes with each inner quote
  // doubled, so a"b becomes "a""b".
  if (is_plain_identifier(name)) return std::string(name);
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string column_reference(std::string_view name) {
  // "*" passes through unquoted as the star.
  if (name == "*") return "*";
  // The name is split at the last dot only. For example, "s.t.c" becomes quote_identifier("s.t") +
  // "." + "c", which is "s.t".c with "s.t" in quotes.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return quote_identifier(name);
  return quote_identifier(name.substr(0, dot)) + "." + quote_identifier(name.substr(dot + 1));
}

std::optional<std::string> parse_scan_filter(std::string_view filter) {
  // The parser reads a C string: a NUL would silently cut the caller's condition short.
  if (filter.find('\0') != std::string_view::npos) return std::nullopt;
  // The filter is placed after SELECT so that the grammar accepts it only as one expression, which
  // is_single_plain_expression then checks.
  std::string sql = std::string(kSelectPrefix) + std::string(filter);
  PgQueryParseResult parsed = pg_query_parse(sql.c_str());
  bool plain = parsed.error == nullptr && parsed.parse_tree != nullptr && is_single_plain_expression(parsed.parse_tree);
  // The JSON parse result is freed right after the check, before deparse parses the statement
  // again.
  pg_query_free_parse_result(parsed);
  if (!plain) return std::nullopt;
  // The WHERE text is libpg_query's own rendering of what was parsed, not the caller's text.
  auto rendered = deparse(sql);
  // The rendering must start with the prefix and have something after it; otherwise no expression
  // can be cut out.
  if (!rendered || rendered->size() <= kSelectPrefix.size() || rendered->compare(0, kSelectPrefix.size(), kSelectPrefix) != 0) {
    return std::nullopt;
  }
  return rendered->substr(kSelectPrefix.size());
}

Expected<std::string, ScanError> build_scan_statement(const ScanRequest& request) {
  std::string items;
  // Absent columns select "*", while a present but empty list is the EmptyColumnList error.
  if (!request.columns) {
    items = "*";
  } else {
    if (request.columns->empty()) return ScanError::EmptyColumnList;
    for (const auto& column : *request.columns) {
      if (!items.empty()) items += ", ";
      // Each column goes through column_reference; for example, ["id", "my col"] gives id, "my
      // col" with the second name quoted.
      items += column_reference(column);
    }
  }
  std::string where;
  // With no filter there is no WHERE clause, while a filter that fails parse_scan_filter stops the
  // build with InvalidFilter.
  if (request.filters) {
    auto expression = parse_scan_filter(*request.filters);
    if (!expression) return ScanError::InvalidFilter;
    where = " WHERE " + *expression;
  }
  std::string sql = "SELECT " + items + " FROM ";
  // The namespace and table are quoted separately, and the table name is quoted whole, so a dot in
  // it stays inside the quotes. For example, columns ["id", "my col"], table "t" and limit 5 build
  // SELECT id, "my col" FROM t LIMIT 5.
  if (request.namespace_name) sql += quote_identifier(*request.namespace_name) + ".";
  sql += quote_identifier(request.table);
  sql += where;
  if (request.limit) sql += " LIMIT " + std::to_string(*request.limit);
  log::debug(kLogTarget, "built SQL query", {{"sql", sql}});
  return sql;
}

}  // namespace morvane::query
