// libpg_query's parse trees and renderings; see pg_tree.h.
#include "scan/pg_tree.h"

#include <pg_query.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace morvane::scan {
namespace {

// Views a rapidjson string as a std::string_view by its stored length, so member names holding NUL
// bytes compare whole.
std::string_view key_of(const rapidjson::Value& name) { return {name.GetString(), name.GetStringLength()}; }

bool is_location(const rapidjson::Value& name) { return key_of(name) == "location"; }

// Null when `object` is not an object or lacks the member, so lookups can chain through unknown
// shapes without type checks at each step.
const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto found = object.FindMember(name);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

// The SelectStmt object of a tree that holds exactly one statement, that statement being a SELECT.
const rapidjson::Value* single_select(const rapidjson::Value& tree) {
  const rapidjson::Value* stmts = member(tree, "stmts");
  if (stmts == nullptr || !stmts->IsArray() || stmts->Size() != 1) return nullptr;
  const rapidjson::Value* stmt = member((*stmts)[0], "stmt");
  if (stmt == nullptr) return nullptr;
  const rapidjson::Value* select = member(*stmt, "SelectStmt");
  return select != nullptr && select->IsObject() ? select : nullptr;
}

bool is_string(const rapidjson::Value* value, std::string_view text) {
  return value != nullptr && value->IsString() && key_of(*value) == text;
}

}  // namespace

std::optional<rapidjson::Document> parse_tree(std::string_view sql) {
  // c_str() would cut the text at an embedded NUL and parse only a prefix, so such input is
  // refused instead.
  if (sql.find('\0') != std::string_view::npos) return std::nullopt;
  PgQueryParseResult parsed = pg_query_parse(std::string(sql).c_str());
  // Frees the library's result on every return path, including the failures below; `parsed` must
  // outlive the guard, which it does as a local declared first.
  std::unique_ptr<PgQueryParseResult, void (*)(PgQueryParseResult*)> guard(
      &parsed, [](PgQueryParseResult* r) { pg_query_free_parse_result(*r); });
  if (parsed.error != nullptr || parsed.parse_tree == nullptr) return std::nullopt;
  rapidjson::Document tree;
  // Iterative: a deeply nested filter must not exhaust the stack here.
  tree.Parse<rapidjson::kParseIterativeFlag>(parsed.parse_tree);
  // Any valid JSON that is not an object (an array, a scalar) is refused, since callers look
  // members up on the root.
  if (tree.HasParseError() || !tree.IsObject()) return std::nullopt;
  return tree;
}

// Parses to the protobuf form and deparses that, giving libpg_query's own rendering of the whole
// statement; each result is freed by its own guard.
std::optional<std::string> deparse(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return std::nullopt;
  PgQueryProtobufParseResult parsed = pg_query_parse_protobuf(std::string(sql).c_str());
  std::unique_ptr<PgQueryProtobufParseResult, void (*)(PgQueryProtobufParseResult*)> parsed_guard(
      &parsed, [](PgQueryProtobufParseResult* r) { pg_query_free_protobuf_parse_result(*r); });
  if (parsed.error != nullptr) return std::nullopt;
  PgQueryDeparseResult text = pg_query_deparse_protobuf(parsed.parse_tree);
  std::unique_ptr<PgQueryDeparseResult, void (*)(PgQueryDeparseResult*)> text_guard(
      &text, [](PgQueryDeparseResult* r) { pg_query_free_deparse_result(*r); });
  if (text.error != nullptr || text.query == nullptr) return std::nullopt;
  return std::string(text.query);
}

const rapidjson::Value* single_select_item(const rapidjson::Value& tree) {
  const rapidjson::Value* select = single_select(tree);
  if (select == nullptr) return nullptr;
  const rapidjson::Value* target_list = nullptr;
  // Walks every member of the SelectStmt: besides targetList only limitOption and op are accepted,
  // and only at LIMIT_OPTION_DEFAULT and SETOP_NONE, so any other clause makes the result null.
  for (const auto& field : select->GetObject()) {
    std::string_view key = key_of(field.name);
    if (key == "targetList") {
      target_list = &field.value;
    } else if (key == "limitOption") {
      if (!is_string(&field.value, "LIMIT_OPTION_DEFAULT")) return nullptr;
    } else if (key == "op") {
      if (!is_string(&field.value, "SETOP_NONE")) return nullptr;
    } else {
      return nullptr;  // FROM, WHERE, GROUP BY, DISTINCT, INTO, a set operation, ...
    }
  }
  if (target_list == nullptr || !target_list->IsArray() || target_list->Size() != 1) return nullptr;
  const rapidjson::Value* item = member((*target_list)[0], "ResTarget");
  // An alias (`name`) or an indirection such as a subscript on the item would make it more than a
  // bare expression, so both are refused.
  if (item == nullptr || !item->IsObject() || item->HasMember("name") || item->HasMember("indirection")) {
    return nullptr;
  }
  const rapidjson::Value* value = member(*item, "val");
  if (value == nullptr || !value->IsObject()) return nullptr;
  if (const rapidjson::Value* column = member(*value, "ColumnRef")) {
    const rapidjson::Value* fields = member(*column, "fields");
    if (fields != nullptr && fields->IsArray()) {
      // A star anywhere among the column's fields (`*` or `t.*`) is refused, as it names no single
      // value.
      for (const auto& field : fields->GetArray()) {
        if (member(field, "A_Star") != nullptr) return nullptr;
      }
    }
  }
  return value;
}

const rapidjson::Value* single_select_where(const rapidjson::Value& tree) {
  const rapidjson::Value* select = single_select(tree);
  // Null when there is no single SELECT or it has no WHERE clause.
  return select == nullptr ? nullptr : member(*select, "whereClause");
}

bool same_tree(const rapidjson::Value& a, const rapidjson::Value& b) {
  // An explicit stack instead of recursion keeps deep trees off the call stack; the order pairs
  // are checked in does not change the outcome.
  std::vector<std::pair<const rapidjson::Value*, const rapidjson::Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->GetType() != y->GetType()) return false;
    if (x->IsObject()) {
      size_t x_count = 0;
      for (const auto& field : x->GetObject()) {
        // Location members are skipped on both sides, so {"A_Const":{"location":7}} and
        // {"A_Const":{"location":12}} compare equal.
        if (is_location(field.name)) continue;
        ++x_count;
        auto other = y->FindMember(field.name);
        if (other == y->MemberEnd()) return false;
        pending.emplace_back(&field.value, &other->value);
      }
      size_t y_count = 0;
      // Counting y's non-location members catches a member present only in y, which the lookup
      // loop above cannot see.
      for (const auto& field : y->GetObject()) y_count += is_location(field.name) ? 0 : 1;
      if (x_count != y_count) return false;
    } else if (x->IsArray()) {
      if (x->Size() != y->Size()) return false;
      for (rapidjson::SizeType i = 0; i < x->Size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

// Counts nested levels of objects and arrays, ignoring scalars: {"a":[1]} gives 1 for the root
// object, then 2 for the array, and the 1 adds nothing, so 2; a scalar root gives 0.
size_t tree_depth(const rapidjson::Value& tree) {
  size_t deepest = 0;
  std::vector<std::pair<const rapidjson::Value*, size_t>> pending{{&tree, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (value->IsObject()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& field : value->GetObject()) pending.emplace_back(&field.value, depth + 1);
    } else if (value->IsArray()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& item : value->GetArray()) pending.emplace_back(&item, depth + 1);
    }
  }
  return deepest;
}

}  // namespace morvane::scan
