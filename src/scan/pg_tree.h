// PostgreSQL parse trees through libpg_query: the JSON tree as a RapidJSON document, the library's
// own rendering of a statement, and tree comparison without source positions.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::scan {

// The parse tree of `sql` (libpg_query's JSON form), or nothing when it does not parse. A text with
// a NUL never parses: the parser would read it only up to the NUL.
std::optional<rapidjson::Document> parse_tree(std::string_view sql);

// libpg_query's rendering of the statements of `sql`, or nothing when it does not parse or the
// library cannot render it.
std::optional<std::string> deparse(std::string_view sql);

// The expression of the one select item of a tree that holds exactly one SELECT with that one item,
// no alias, no star and no other clause; null otherwise. Borrowed from `tree`.
const rapidjson::Value* single_select_item(const rapidjson::Value& tree);

// The WHERE condition of a tree that holds exactly one SELECT; null when there is none. Borrowed.
const rapidjson::Value* single_select_where(const rapidjson::Value& tree);

// True when the two trees are equal once every "location" member (a source position) is set aside.
// The JSON form writes no integer node whose value is 0 or below, so two trees equal here may still
// differ in such values; the library's renderings of them tell them apart.
bool same_tree(const rapidjson::Value& a, const rapidjson::Value& b);

// The nesting depth of a tree: 0 for a scalar, 1 for an object or array of scalars, and so on.
size_t tree_depth(const rapidjson::Value& tree);

}  // namespace morvane::scan
