// Our own rendering of a filter expression from its parse tree, for the filters whose rendering by
// libpg_query would read back as another condition: the library leaves out parentheses that the tree
// needs (around the operand of IS NULL, of ::, of IN, ...), so this rendering puts every operand that
// is not an atom between parentheses.
#pragma once

#include <rapidjson/document.h>

#include <optional>
#include <string>
#include <string_view>

namespace morvane::scan {

// The text of `expression`, one expression node of libpg_query's JSON tree of `source`, or nothing
// for a node this rendering does not write (a subquery, an aggregate's ORDER BY or FILTER, a window,
// XML, ...). `source` is the text the tree was parsed from: the JSON form leaves out integer
// constants of 0 and below, whose value is read back there. The result is not yet checked: the
// caller parses it back and compares the trees.
std::optional<std::string> render_condition(const rapidjson::Value& expression, std::string_view source);

}  // namespace morvane::scan
