// The parenthesising rendering of a filter expression; see condition_text.h.
#include "scan/condition_text.h"

#include <cstdint>
#include <map>
#include <utility>

#include "scan/pg_tree.h"

namespace morvane::scan {
namespace {

using rapidjson::Value;

// Deeper trees are refused rather than risk the stack; a real filter stays far below.
constexpr int kMaxNesting = 1000;

// The length is taken from the value rather than from a NUL terminator, so an embedded NUL does
// not cut the text short.
std::string_view text_of(const Value& value) { return {value.GetString(), value.GetStringLength()}; }

// This returns null both when `object` is not an object and when the member is missing.
const Value* field(const Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto found = object.FindMember(name);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

// A node of the JSON tree is an object with one member: its type name, holding its fields.
bool node_kind(const Value& node, std::string_view& kind, const Value*& fields) {
  // A node must have exactly one member holding an object. For example, {"ColumnRef": {...}} gives
  // kind "ColumnRef" and its fields.
  if (!node.IsObject() || node.MemberCount() != 1) return false;
  const auto& only = *node.MemberBegin();
  if (!only.value.IsObject()) return false;
  kind = text_of(only.name);
  fields = &only.value;
  return true;
}

// An absent member and a non-string member both give an empty view, so callers cannot tell them
// apart from "".
std::string_view string_field(const Value& fields, const char* name) {
  const Value* value = field(fields, name);
  return value != nullptr && value->IsString() ? text_of(*value) : std::string_view();
}

// An absent member or a non-bool member reads as false.
bool bool_field(const Value& fields, const char* name) {
  const Value* value = field(fields, name);
  return value != nullptr && value->IsBool() && value->GetBool();
}

// An absent member or a non-integer member reads as 0.
int64_t int_field(const Value& fields, const char* name) {
  const Value* value = field(fields, name);
  return value != nullptr && value->IsInt64() ? value->GetInt64() : 0;
}

// The sval of a {"String": {"sval": ...}} node, or nothing.
std::optional<std::string_view> string_node(const Value& node) {
  const Value* string = field(node, "String");
  if (string == nullptr || !string->IsObject()) return std::nullopt;
  return string_field(*string, "sval");
}

// The items of an array field; null when absent (an empty list is written as no member at all).
const Value* list_field(const Value& fields, const char* name) {
  const Value* value = field(fields, name);
  return value != nullptr && value->IsArray() ? value : nullptr;
}

// Only lowercase ASCII letters, digits and underscores are allowed, with no digit first. For
// example, "Foo" is not plain and gets quoted.
bool is_plain_lower_name(std::string_view name) {
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Each quote character inside the text is doubled; it's written with single quotes becomes
// 'it''s'.
void append_quoted(std::string_view text, char quote, std::string& out) {
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
}

// Where a name stands decides which keywords it may be without quotes.
enum class NameSlot { Column, Function, Type };

// One writer renders one expression tree. It reads integer constants back from the source text and
// caches which names may stay bare.
class ConditionWriter {
 public:
  explicit ConditionWriter(std::string_view source) : source_(source) {}

  bool expression(const Value& node, std::string& out) {
    // Every nested expression raises the count and lowers it again whatever the outcome. Passing
    // kMaxNesting fails the whole rendering instead of recursing further.
    if (++nesting_ > kMaxNesting) return false;
    bool written = write_node(node, out);
    --nesting_;
    return written;
  }

 private:
  // An operand: between parentheses unless it is an atom.
  bool operand(const Value& node, std::string& out) {
    // Parentheses keep an operand's precedence fixed. For example, a + b as a cast's operand
    // becomes (a + b)::int.
    if (is_atom(node)) return expression(node, out);
    out += '(';
    if (!expression(node, out)) return false;
    out += ')';
    return true;
  }

  // An atom can stand beside any operator without parentheses.
  bool is_atom(const Value& node) {
    std::string_view kind;
    const Value* fields = nullptr;
    if (!node_kind(node, kind, fields)) return false;
    // :: binds more tightly than any operator that takes an operand here (a subscript or field
    // always gets its parentheses), so a cast needs none of its own.
    if (kind == "ColumnRef" || kind == "ParamRef" || kind == "A_Indirection" || kind == "A_ArrayExpr" ||
        kind == "RowExpr" || kind == "CaseExpr" || kind == "CoalesceExpr" || kind == "MinMaxExpr" ||
        kind == "SQLValueFunction" || kind == "TypeCast") {
      return true;
    }
    // A negative constant gets parentheses, so x - -5 is written x - (-5) and a cast of -5 becomes
    // (-5)::int.
    if (kind == "A_Const") return !is_negative_constant(*fields);
    if (kind == "A_Expr") return string_field(*fields, "kind") == "AEXPR_NULLIF";
    if (kind == "FuncCall") {
      // An explicit call is an atom. So are calls from SQL syntax, except the three written in
      // infix form (AT TIME ZONE, IS NORMALIZED, OVERLAPS).
      if (string_field(*fields, "funcformat") != "COERCE_SQL_SYNTAX") return true;
      std::string_view name = qualified_builtin(*fields);
      return name != "timezone" && name != "is_normalized" && name != "overlaps";
    }
    return false;
  }

  bool write_node(const Value& node, std::string& out) {
    std::string_view kind;
    const Value* fields = nullptr;
    if (!node_kind(node, kind, fields)) return false;
    const Value& f = *fields;
    if (kind == "ColumnRef") return column_ref(f, out);
    if (kind == "A_Const") return constant(f, out);
    if (kind == "ParamRef") {
      int64_t number = int_field(f, "number");
      // A parameter number must be 1 or more, so number 3 writes $3.
      if (number < 1) return false;
      out += '$';
      out += std::to_string(number);
      return true;
    }
    if (kind == "A_Expr") return a_expr(f, out);
    if (kind == "BoolExpr") return bool_expr(f, out);
    if (kind == "NullTest") return null_test(f, out);
    if (kind == "BooleanTest") return boolean_test(f, out);
    if (kind == "TypeCast") {
      const Value* arg = field(f, "arg");
      const Value* type = field(f, "typeName");
      // The cast's argument is written as an operand so that the cast applies to all of it.
      if (arg == nullptr || type == nullptr || !operand(*arg, out)) return false;
      out += "::";
      return type_name(*type, out);
    }
    if (kind == "CollateClause") {
      const Value* arg = field(f, "arg");
      const Value* names = list_field(f, "collname");
      if (arg == nullptr || names == nullptr || !operand(*arg, out)) return false;
      out += " COLLATE ";
      // Quoting keeps every part as written, keyword or not.
      return dotted_names(*names, out, [](std::string_view part, std::string& o) { append_quoted(part, '"', o); });
    }
    if (kind == "FuncCall") return func_call(f, out);
    if (kind == "A_Indirection") return indirection(f, out);
    if (kind == "A_ArrayExpr") {
      out += "ARRAY[";
      // An absent element list writes ARRAY[].
      if (!expression_list(list_field(f, "elements"), out)) return false;
      out += ']';
      return true;
    }
    if (kind == "RowExpr") {
      const Value* args = list_field(f, "args");
      std::string_view format = string_field(f, "row_format");
      if (format == "COERCE_EXPLICIT_CALL") {
        out += "ROW";
      } else if (format != "COERCE_IMPLICIT_CAST" || args == nullptr || args->Size() < 2) {
        return false;
      }
      out += '(';
      if (!expression_list(args, out)) return false;
      out += ')';
      return true;
    }
    if (kind == "CaseExpr") return case_expr(f, out);
    if (kind == "CoalesceExpr") return call_like("COALESCE", list_field(f, "args"), out);
    if (kind == "MinMaxExpr") {
      std::string_view op = string_field(f, "op");
      if (op != "IS_GREATEST" && op != "IS_LEAST") return false;
      // Only IS_GREATEST and IS_LEAST map to GREATEST and LEAST; any other op fails.
      return call_like(op == "IS_GREATEST" ? "GREATEST" : "LEAST", list_field(f, "args"), out);
    }
    if (kind == "SQLValueFunction") return sql_value_function(f, out);
    return false;  // SubLink, XmlExpr, GroupingFunc, ...
  }

  bool column_ref(const Value& f, std::string& out) {
    // The first part is written in the column slot and later parts as attribute names. An A_Star
    // part writes *, as in t.*.
    const Value* parts = list_field(f, "fields");
    if (parts == nullptr || parts->Empty()) return false;
    bool first = true;
    for (const auto& part : parts->GetArray()) {
      if (!first) out += '.';
      if (field(part, "A_Star") != nullptr) {
        out += '*';
      } else {
        auto name = string_node(part);
        if (!name) return false;
        first ? name_in(NameSlot::Column, *name, out) : attribute_name(*name, out);
      }
      first = false;
    }
    return true;
  }

  bool constant(const Value& f, std::string& out) {
    // A null constant writes NULL whatever other members it has.
    if (bool_field(f, "isnull")) {
      out += "NULL";
      return true;
    }
    if (const Value* integer = field(f, "ival")) {
      auto value = integer_constant(f, *integer);
      if (!value) return false;
      out += std::to_string(*value);
      return true;
    }
    if (const Value* number = field(f, "fval")) {
      // The float text is written as the tree stores it, and an empty text fails.
      std::string_view digits = string_field(*number, "fval");
      if (digits.empty()) return false;
      out += digits;
      return true;
    }
    if (const Value* boolean = field(f, "boolval")) {
      out += bool_field(*boolean, "boolval") ? "TRUE" : "FALSE";
      return true;
    }
    if (const Value* string = field(f, "sval")) {
      // String constants use single quotes, with inner quotes doubled.
      append_quoted(string_field(*string, "sval"), '\'', out);
      return true;
    }
    if (const Value* bits = field(f, "bsval")) {
      std::string_view text = string_field(*bits, "bsval");
      // A bit string must start with b or x, which is written in uppercase before the quoted
      // digits; for example, "b101" becomes B'101'.
      if (text.empty() || (text[0] != 'b' && text[0] != 'x')) return false;
      out += text[0] == 'b' ? 'B' : 'X';
      append_quoted(text.substr(1), '\'', out);
      return true;
    }
    // A constant of any other form fails the rendering.
    return false;
  }

  bool is_negative_constant(const Value& f) {
    if (const Value* integer = field(f, "ival")) {
      auto value = integer_constant(f, *integer);
      // An integer that cannot be read counts as negative here, and constant() then fails on it
      // anyway.
      return !value || *value < 0;
    }
    if (const Value* number = field(f, "fval")) return string_field(*number, "fval").substr(0, 1) == "-";
    return false;
  }

  // The JSON form writes an integer constant's value only when it is above 0; otherwise the value is
  // read from the source at the constant's position: the parser folds minus signs into a literal
  // ("-5", "- (5)") and puts the constant where the first of them stands.
  std::optional<int64_t> integer_constant(const Value& f, const Value& integer) {
    // A stored ival is trusted only when it is a positive int64.
    if (const Value* value = field(integer, "ival")) {
      if (!value->IsInt64() || value->GetInt64() <= 0) return std::nullopt;
      return value->GetInt64();
    }
    const Value* location = field(f, "location");
    // Without a usable location inside the source, the value cannot be recovered and the constant
    // fails.
    if (location == nullptr || !location->IsUint64() || location->GetUint64() >= source_.size()) return std::nullopt;
    size_t at = location->GetUint64();
    bool negative = false;
    // This skips '(' and whitespace, flipping the sign at each '-'. For example, "- (5)" sets
    // negative once and stops on '5'.
    for (; at < source_.size(); ++at) {
      char c = source_[at];
      if (c == '-') {
        negative = !negative;
      } else if (c != '(' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
        break;
      }
    }
    int64_t magnitude = 0;
    size_t digits = 0;
    // The loop reads at most 11 digits so that an 11th digit can be detected; 11 digits fail
    // rather than being trusted.
    for (; at < source_.size() && source_[at] >= '0' && source_[at] <= '9' && digits <= 10; ++at, ++digits) {
      magnitude = magnitude * 10 + (source_[at] - '0');
    }
    if (digits == 0 || digits > 10) return std::nullopt;
    int64_t value = negative ? -magnitude : magnitude;
    // A positive result would have had its ival written in the tree, so getting one here means the
    // source does not match the tree, and the constant is refused. Zero passes as 0.
    if (value > 0) return std::nullopt;  // not what the tree says
    return value;
  }

  bool a_expr(const Value& f, std::string& out) {
    std::string_view kind = string_field(f, "kind");
    const Value* names = list_field(f, "name");
    const Value* left = field(f, "lexpr");
    const Value* right = field(f, "rexpr");
    // Every kind needs a non-empty operator name and a right side; the operator is the name's last
    // part.
    if (names == nullptr || names->Empty() || right == nullptr) return false;
    auto op = string_node((*names)[names->Size() - 1]);
    if (!op) return false;
    if (kind == "AEXPR_OP" || kind == "AEXPR_OP_ANY" || kind == "AEXPR_OP_ALL") {
      // Only AEXPR_OP may lack a left side, and then it is written as a prefix operator, so -x
      // becomes "- x".
      if (left != nullptr) {
        if (!operand(*left, out)) return false;
        out += ' ';
      } else if (kind != "AEXPR_OP") {
        return false;
      }
      if (!operator_name(*names, out)) return false;
      if (kind == "AEXPR_OP") {
        out += ' ';
        return operand(*right, out);
      }
      // The right side of ANY or ALL is written whole inside its own parentheses, as in x = ANY
      // (arr).
      out += kind == "AEXPR_OP_ANY" ? " ANY (" : " ALL (";
      if (!expression(*right, out)) return false;
      out += ')';
      return true;
    }
    // Every kind below needs a left side and an unqualified operator.
    if (left == nullptr || names->Size() != 1) return false;
    if (kind == "AEXPR_NULLIF") {
      out += "NULLIF(";
      if (!expression(*left, out)) return false;
      out += ", ";
      if (!expression(*right, out)) return false;
      out += ')';
      return true;
    }
    if (kind == "AEXPR_DISTINCT" || kind == "AEXPR_NOT_DISTINCT") {
      if (!operand(*left, out)) return false;
      out += kind == "AEXPR_DISTINCT" ? " IS DISTINCT FROM " : " IS NOT DISTINCT FROM ";
      return operand(*right, out);
    }
    if (kind == "AEXPR_IN") {
      // IN maps "=" to IN and "<>" to NOT IN, and the right side must be a List node.
      if (*op != "=" && *op != "<>") return false;
      const Value* list = field(*right, "List");
      if (list == nullptr || !operand(*left, out)) return false;
      out += *op == "=" ? " IN (" : " NOT IN (";
      if (!expression_list(list_field(*list, "items"), out)) return false;
      out += ')';
      return true;
    }
    if (kind == "AEXPR_LIKE" || kind == "AEXPR_ILIKE") {
      static const std::map<std::string_view, std::string_view> kWords = {
          {"~~", " LIKE "}, {"!~~", " NOT LIKE "}, {"~~*", " ILIKE "}, {"!~~*", " NOT ILIKE "}};
      auto word = kWords.find(*op);
      // The kind must agree with the operator's case: a trailing '*' marks ILIKE. So AEXPR_LIKE
      // with ~~* is refused.
      if (word == kWords.end() || (kind == "AEXPR_LIKE") != (op->back() != '*')) return false;
      if (!operand(*left, out)) return false;
      out += word->second;
      return operand(*right, out);  // ESCAPE is already a call of like_escape in the tree
    }
    if (kind == "AEXPR_SIMILAR") {
      // The parser wraps the pattern in similar_to_escape(pattern[, escape]); written back as SQL.
      std::string_view call_kind;
      const Value* call = nullptr;
      // Only ~ and !~ with an explicit pg_catalog.similar_to_escape call on the right can be
      // written back as SIMILAR TO.
      if ((*op != "~" && *op != "!~") || !node_kind(*right, call_kind, call) || call_kind != "FuncCall" ||
          qualified_builtin(*call) != "similar_to_escape" ||
          string_field(*call, "funcformat") != "COERCE_EXPLICIT_CALL") {
        return false;
      }
      const Value* args = list_field(*call, "args");
      if (args == nullptr || args->Size() < 1 || args->Size() > 2) return false;
      if (!operand(*left, out)) return false;
      out += *op == "~" ? " SIMILAR TO " : " NOT SIMILAR TO ";
      if (!operand((*args)[0], out)) return false;
      if (args->Size() == 2) {
        out += " ESCAPE ";
        if (!operand((*args)[1], out)) return false;
      }
      return true;
    }
    static const std::map<std::string_view, std::string_view> kBetween = {
        {"AEXPR_BETWEEN", " BETWEEN "},
        {"AEXPR_NOT_BETWEEN", " NOT BETWEEN "},
        {"AEXPR_BETWEEN_SYM", " BETWEEN SYMMETRIC "},
        {"AEXPR_NOT_BETWEEN_SYM", " NOT BETWEEN SYMMETRIC "}};
    auto between = kBetween.find(kind);
    // Any kind not handled above and not a BETWEEN form fails here.
    if (between == kBetween.end()) return false;
    const Value* list = field(*right, "List");
    const Value* bounds = list == nullptr ? nullptr : list_field(*list, "items");
    // BETWEEN needs a List of exactly two bounds, written lower AND upper.
    if (bounds == nullptr || bounds->Size() != 2 || !operand(*left, out)) return false;
    out += between->second;
    if (!operand((*bounds)[0], out)) return false;
    out += " AND ";
    return operand((*bounds)[1], out);
  }

  bool operator_name(const Value& names, std::string& out) {
    auto op = string_node(names[names.Size() - 1]);
    if (!op || op->empty()) return false;
    for (char c : *op) {
      // Every character must be an operator character, so a name such as "and" cannot be written
      // as an operator.
      if (std::string_view("+-*/<>=~!@#%^&|`?").find(c) == std::string_view::npos) return false;
    }
    if (names.Size() == 1) {
      out += *op;
      return true;
    }
    // A schema-qualified operator is written as OPERATOR(schema.op), with the schema named as in a
    // column slot; more than two parts are refused.
    if (names.Size() != 2) return false;
    auto schema = string_node(names[0]);
    if (!schema) return false;
    out += "OPERATOR(";
    name_in(NameSlot::Column, *schema, out);
    out += '.';
    out += *op;
    out += ')';
    return true;
  }

  bool bool_expr(const Value& f, std::string& out) {
    std::string_view op = string_field(f, "boolop");
    const Value* args = list_field(f, "args");
    if (args == nullptr || args->Empty()) return false;
    // NOT and every test and comparison bind more tightly than AND and OR: only a nested AND or OR
    // needs parentheses here.
    auto arg = [&](const Value& node) {
      std::string_view kind;
      const Value* fields = nullptr;
      // Only a nested AND or OR gets parentheses, as in a AND (b OR c); NOT and every other node
      // are written bare.
      bool nested = node_kind(node, kind, fields) && kind == "BoolExpr" &&
                    string_field(*fields, "boolop") != "NOT_EXPR";
      if (!nested) return expression(node, out);
      out += '(';
      if (!expression(node, out)) return false;
      out += ')';
      return true;
    };
    if (op == "NOT_EXPR") {
      // NOT takes exactly one argument, while AND and OR need at least two.
      if (args->Size() != 1) return false;
      out += "NOT ";
      return arg((*args)[0]);
    }
    if ((op != "AND_EXPR" && op != "OR_EXPR") || args->Size() < 2) return false;
    bool first = true;
    for (const auto& item : args->GetArray()) {
      if (!first) out += op == "AND_EXPR" ? " AND " : " OR ";
      if (!arg(item)) return false;
      first = false;
    }
    return true;
  }

  bool null_test(const Value& f, std::string& out) {
    std::string_view test = string_field(f, "nulltesttype");
    const Value* arg = field(f, "arg");
    // Only IS NULL and IS NOT NULL are written, and a row test (argisrow) is refused.
    if (arg == nullptr || (test != "IS_NULL" && test != "IS_NOT_NULL") || bool_field(f, "argisrow")) return false;
    if (!operand(*arg, out)) return false;
    out += test == "IS_NULL" ? " IS NULL" : " IS NOT NULL";
    return true;
  }

  bool boolean_test(const Value& f, std::string& out) {
    static const std::map<std::string_view, std::string_view> kTests = {
        {"IS_TRUE", " IS TRUE"},       {"IS_NOT_TRUE", " IS NOT TRUE"},
        {"IS_FALSE", " IS FALSE"},     {"IS_NOT_FALSE", " IS NOT FALSE"},
        {"IS_UNKNOWN", " IS UNKNOWN"}, {"IS_NOT_UNKNOWN", " IS NOT UNKNOWN"}};
    auto test = kTests.find(string_field(f, "booltesttype"));
    const Value* arg = field(f, "arg");
    // An unknown test type or a missing argument fails the rendering.
    if (arg == nullptr || test == kTests.end() || !operand(*arg, out)) return false;
    out += test->second;
    return true;
  }

  // Types the parser turns into pg_catalog names, written back in their SQL spelling: the generic
  // spelling pg_catalog.int4 reads back the same but is not what anyone writes. The typmods of the
  // ones marked go in parentheses right after the first word.
  struct SqlType {
    // head is written before any typmods and tail after them, so timestamptz with typmod 3 becomes
    // "timestamp(3) with time zone".
    std::string_view head, tail;
    bool takes_typmods;
  };

  bool type_name(const Value& f, std::string& out) {
    static const std::map<std::string_view, SqlType> kSqlTypes = {
        {"int2", {"smallint", "", false}},
        {"int4", {"int", "", false}},
        {"int8", {"bigint", "", false}},
        {"float4", {"real", "", false}},
        {"float8", {"double precision", "", false}},
        {"bool", {"boolean", "", false}},
        {"numeric", {"numeric", "", true}},
        {"varchar", {"varchar", "", true}},
        {"bpchar", {"char", "", true}},
        {"bit", {"bit", "", true}},
        {"varbit", {"bit varying", "", true}},
        {"timestamp", {"timestamp", "", true}},
        {"timestamptz", {"timestamp", " with time zone", true}},
        {"time", {"time", "", true}},
        {"timetz", {"time", " with time zone", true}},
        {"interval", {"interval", "", false}},
    };
    const Value* names = list_field(f, "names");
    const Value* typmods = list_field(f, "typmods");
    // A %TYPE reference or an empty name fails.
    if (names == nullptr || names->Empty() || bool_field(f, "pct_type")) return false;
    if (bool_field(f, "setof")) out += "SETOF ";
    const SqlType* sql = nullptr;
    if (names->Size() == 2 && string_node((*names)[0]) == "pg_catalog") {
      auto found = kSqlTypes.find(string_node((*names)[1]).value_or(""));
      // Only a two-part pg_catalog name in the table is mapped. A mapped type that carries typmods
      // it does not take falls back to the dotted form.
      if (found != kSqlTypes.end() && (typmods == nullptr || found->second.takes_typmods)) sql = &found->second;
    }
    if (sql != nullptr) {
      out += sql->head;
    } else {
      // The fallback writes the first part in the type slot and later parts as attribute names.
      if (!dotted_name(*names, NameSlot::Type, out)) return false;
    }
    if (typmods != nullptr) {
      out += '(';
      if (!expression_list(typmods, out)) return false;
      out += ')';
    }
    if (sql != nullptr) out += sql->tail;
    if (const Value* bounds = list_field(f, "arrayBounds")) {
      for (const auto& bound : bounds->GetArray()) {
        const Value* integer = field(bound, "Integer");
        if (integer == nullptr) return false;
        // A bound of 0 or below is not written in the JSON form; "[]" (-1) is the one in use.
        int64_t size = int_field(*integer, "ival");
        // A bound of 0 or below (or none) writes "[]", and a bound of 3 writes "[3]".
        out += size > 0 ? "[" + std::to_string(size) + "]" : std::string("[]");
      }
    }
    return true;
  }

  // The X of a call whose name is pg_catalog.X, or "".
  static std::string_view qualified_builtin(const Value& call) {
    const Value* names = list_field(call, "funcname");
    // Any name that is not exactly two parts with pg_catalog first gives "", which matches no
    // known builtin.
    if (names == nullptr || names->Size() != 2 || string_node((*names)[0]) != "pg_catalog") return {};
    return string_node((*names)[1]).value_or("");
  }

  bool func_call(const Value& f, std::string& out) {
    // Aggregate clauses such as ORDER BY, FILTER, OVER and WITHIN GROUP are refused.
    if (field(f, "agg_order") || field(f, "agg_filter") || field(f, "over") || bool_field(f, "agg_within_group")) {
      return false;
    }
    const Value* names = list_field(f, "funcname");
    const Value* args = list_field(f, "args");
    if (names == nullptr || names->Empty()) return false;
    std::string_view format = string_field(f, "funcformat");
    if (format == "COERCE_SQL_SYNTAX") {
      // Calls from SQL syntax may not carry star, DISTINCT or VARIADIC flags.
      if (bool_field(f, "agg_star") || bool_field(f, "agg_distinct") || bool_field(f, "func_variadic")) return false;
      return sql_syntax_call(qualified_builtin(f), args, out);
    }
    if (format != "COERCE_EXPLICIT_CALL") return false;
    // A one-part function name is tested in the function slot. For a qualified name, the first
    // part is tested as a column name and later parts as attributes.
    if (names->Size() == 1) {
      auto name = string_node((*names)[0]);
      if (!name) return false;
      name_in(NameSlot::Function, *name, out);
    } else if (!dotted_name(*names, NameSlot::Column, out)) {
      return false;
    }
    out += '(';
    if (bool_field(f, "agg_star")) {
      // count(*) takes no arguments, so a star together with arguments fails.
      if (args != nullptr) return false;
      out += "*)";
      return true;
    }
    if (bool_field(f, "agg_distinct")) out += "DISTINCT ";
    if (args != nullptr) {
      for (rapidjson::SizeType i = 0; i < args->Size(); ++i) {
        if (i > 0) out += ", ";
        // VARIADIC marks only the last argument.
        if (i + 1 == args->Size() && bool_field(f, "func_variadic")) out += "VARIADIC ";
        const Value* named = field((*args)[i], "NamedArgExpr");
        if (named != nullptr) {
          const Value* arg = field(*named, "arg");
          std::string_view name = string_field(*named, "name");
          // A named argument needs both a value and a name, and is written name => value.
          if (arg == nullptr || name.empty()) return false;
          name_in(NameSlot::Function, name, out);
          out += " => ";
          if (!expression(*arg, out)) return false;
        } else if (!expression((*args)[i], out)) {
          return false;
        }
      }
    }
    out += ')';
    return true;
  }

  // The calls the parser makes from SQL's own syntax (AT TIME ZONE, EXTRACT, SUBSTRING, ...), written
  // back in that syntax: a plain call of the same function would read back as another tree.
  bool sql_syntax_call(std::string_view name, const Value* args, std::string& out) {
    // The tree's argument order differs from the SQL order. For example, timezone('UTC', ts) is
    // written ts AT TIME ZONE 'UTC'.
    size_t count = args == nullptr ? 0 : args->Size();
    auto arg = [&](size_t i) -> const Value& { return (*args)[static_cast<rapidjson::SizeType>(i)]; };
    auto put = [&](std::string_view text) {
      out += text;
      return true;
    };
    if (name == "timezone" && count == 2) {
      return operand(arg(1), out) && put(" AT TIME ZONE ") && operand(arg(0), out);
    }
    if (name == "extract" && count == 2) {
      return put("EXTRACT(") && expression(arg(0), out) && put(" FROM ") && expression(arg(1), out) && put(")");
    }
    if (name == "position" && count == 2) {
      // position(str, sub) is written POSITION(sub IN str).
      return put("POSITION(") && operand(arg(1), out) && put(" IN ") && operand(arg(0), out) && put(")");
    }
    if (name == "substring" && (count == 2 || count == 3)) {
      if (!put("SUBSTRING(") || !expression(arg(0), out) || !put(" FROM ") || !expression(arg(1), out)) return false;
      if (count == 3 && (!put(" FOR ") || !expression(arg(2), out))) return false;
      return put(")");
    }
    if (name == "overlay" && (count == 3 || count == 4)) {
      if (!put("OVERLAY(") || !expression(arg(0), out) || !put(" PLACING ") || !expression(arg(1), out) ||
          !put(" FROM ") || !expression(arg(2), out)) {
        return false;
      }
      if (count == 4 && (!put(" FOR ") || !expression(arg(3), out))) return false;
      return put(")");
    }
    if ((name == "btrim" || name == "ltrim" || name == "rtrim") && count >= 1) {
      out += name == "btrim" ? "TRIM(BOTH " : name == "ltrim" ? "TRIM(LEADING " : "TRIM(TRAILING ";
      // TRIM(BOTH x FROM a) is the call btrim(a, x); TRIM(BOTH FROM a, b, ...) lists its arguments.
      if (count == 2) return operand(arg(1), out) && put(" FROM ") && operand(arg(0), out) && put(")");
      out += "FROM ";
      return expression_list(args, out) && put(")");
    }
    if ((name == "normalize" || name == "is_normalized") && (count == 1 || count == 2)) {
      std::string_view form;
      if (count == 2) {
        const Value* constant = field(arg(1), "A_Const");
        const Value* string = constant == nullptr ? nullptr : field(*constant, "sval");
        form = string == nullptr ? std::string_view() : string_field(*string, "sval");
        // The form must be a string constant naming one of the four forms; anything else fails.
        if (form != "NFC" && form != "NFD" && form != "NFKC" && form != "NFKD") return false;
      }
      if (name == "normalize") {
        return put("NORMALIZE(") && expression(arg(0), out) && (form.empty() || (put(", ") && put(form))) &&
               put(")");
      }
      // With a form, is_normalized is written x IS NFC NORMALIZED; without one, it is x IS
      // NORMALIZED.
      return operand(arg(0), out) && put(" IS ") && (form.empty() || (put(form) && put(" "))) && put("NORMALIZED");
    }
    if (name == "pg_collation_for" && count == 1) {
      return put("COLLATION FOR (") && expression(arg(0), out) && put(")");
    }
    if (name == "overlaps" && count == 4) {
      return put("(") && expression(arg(0), out) && put(", ") && expression(arg(1), out) && put(") OVERLAPS (") &&
             expression(arg(2), out) && put(", ") && expression(arg(3), out) && put(")");
    }
    // A builtin name or an argument count outside these cases fails.
    return false;
  }

  bool indirection(const Value& f, std::string& out) {
    const Value* arg = field(f, "arg");
    const Value* steps = list_field(f, "indirection");
    if (arg == nullptr || steps == nullptr || steps->Empty()) return false;
    // The grammar takes a field or subscript only after a name or a parenthesised expression.
    out += '(';
    if (!expression(*arg, out)) return false;
    out += ')';
    for (const auto& step : steps->GetArray()) {
      if (field(step, "A_Star") != nullptr) {
        out += ".*";
      } else if (auto name = string_node(step)) {
        out += '.';
        attribute_name(*name, out);
      } else if (const Value* indices = field(step, "A_Indices")) {
        const Value* lower = field(*indices, "lidx");
        const Value* upper = field(*indices, "uidx");
        bool slice = bool_field(*indices, "is_slice");
        // A plain subscript must have an upper index only; a slice may omit either end, as in
        // [:3].
        if (!slice && (lower != nullptr || upper == nullptr)) return false;
        out += '[';
        if (lower != nullptr && !expression(*lower, out)) return false;
        if (slice) out += ':';
        if (upper != nullptr && !expression(*upper, out)) return false;
        out += ']';
      } else {
        return false;
      }
    }
    return true;
  }

  bool case_expr(const Value& f, std::string& out) {
    const Value* whens = list_field(f, "args");
    if (whens == nullptr || whens->Empty()) return false;
    out += "CASE";
    // A simple CASE writes its test value after CASE; a searched CASE has none.
    if (const Value* arg = field(f, "arg")) {
      out += ' ';
      if (!expression(*arg, out)) return false;
    }
    for (const auto& item : whens->GetArray()) {
      const Value* when = field(item, "CaseWhen");
      const Value* condition = when == nullptr ? nullptr : field(*when, "expr");
      const Value* result = when == nullptr ? nullptr : field(*when, "result");
      // Each WHEN needs both a condition and a result.
      if (condition == nullptr || result == nullptr) return false;
      out += " WHEN ";
      if (!expression(*condition, out)) return false;
      out += " THEN ";
      if (!expression(*result, out)) return false;
    }
    if (const Value* otherwise = field(f, "defresult")) {
      out += " ELSE ";
      if (!expression(*otherwise, out)) return false;
    }
    out += " END";
    return true;
  }

  bool sql_value_function(const Value& f, std::string& out) {
    static const std::map<std::string_view, std::pair<std::string_view, bool>> kFunctions = {
        {"SVFOP_CURRENT_DATE", {"CURRENT_DATE", false}},
        {"SVFOP_CURRENT_TIME", {"CURRENT_TIME", false}},
        {"SVFOP_CURRENT_TIME_N", {"CURRENT_TIME", true}},
        {"SVFOP_CURRENT_TIMESTAMP", {"CURRENT_TIMESTAMP", false}},
        {"SVFOP_CURRENT_TIMESTAMP_N", {"CURRENT_TIMESTAMP", true}},
        {"SVFOP_LOCALTIME", {"LOCALTIME", false}},
        {"SVFOP_LOCALTIME_N", {"LOCALTIME", true}},
        {"SVFOP_LOCALTIMESTAMP", {"LOCALTIMESTAMP", false}},
        {"SVFOP_LOCALTIMESTAMP_N", {"LOCALTIMESTAMP", true}},
        {"SVFOP_CURRENT_ROLE", {"CURRENT_ROLE", false}},
        {"SVFOP_CURRENT_USER", {"CURRENT_USER", false}},
        {"SVFOP_USER", {"USER", false}},
        {"SVFOP_SESSION_USER", {"SESSION_USER", false}},
        {"SVFOP_CURRENT_CATALOG", {"CURRENT_CATALOG", false}},
        {"SVFOP_CURRENT_SCHEMA", {"CURRENT_SCHEMA", false}},
    };
    auto function = kFunctions.find(string_field(f, "op"));
    if (function == kFunctions.end()) return false;
    out += function->second.first;
    if (function->second.second) {
      // The _N forms write their precision from typmod, so CURRENT_TIME with typmod 3 becomes
      // CURRENT_TIME(3); a negative typmod fails.
      int64_t precision = int_field(f, "typmod");
      if (precision < 0) return false;
      out += '(' + std::to_string(precision) + ')';
    }
    return true;
  }

  bool call_like(std::string_view name, const Value* args, std::string& out) {
    // COALESCE, GREATEST and LEAST need at least one argument.
    if (args == nullptr || args->Empty()) return false;
    out += name;
    out += '(';
    if (!expression_list(args, out)) return false;
    out += ')';
    return true;
  }

  // Items separated by ", " (an absent list writes nothing); each item is a whole expression.
  bool expression_list(const Value* items, std::string& out) {
    if (items == nullptr) return true;
    bool first = true;
    for (const auto& item : items->GetArray()) {
      if (!first) out += ", ";
      if (!expression(item, out)) return false;
      first = false;
    }
    return true;
  }

  template <class WritePart>
  bool dotted_names(const Value& names, std::string& out, WritePart write_part) {
    bool first = true;
    for (const auto& part : names.GetArray()) {
      auto name = string_node(part);
      if (!name) return false;
      if (!first) out += '.';
      write_part(*name, out);
      first = false;
    }
    // An empty list returns false because `first` never changes.
    return !first;
  }

  // A qualified name: its first part in `slot`, every later one after a ".".
  bool dotted_name(const Value& names, NameSlot slot, std::string& out) {
    // Unlike dotted_names, this returns true for an empty list, and its callers check that the
    // names are non-empty first.
    bool first = true;
    for (const auto& part : names.GetArray()) {
      auto name = string_node(part);
      if (!name) return false;
      if (!first) out += '.';
      first ? name_in(slot, *name, out) : attribute_name(*name, out);
      first = false;
    }
    return true;
  }

  // A name after a ".": any keyword may stand there, so only the spelling decides the quotes.
  static void attribute_name(std::string_view name, std::string& out) {
    // After a dot, only the spelling decides quoting, so "select" stays bare while "Foo" becomes
    // quoted.
    if (is_plain_lower_name(name)) {
      out += name;
    } else {
      append_quoted(name, '"', out);
    }
  }

  // A name that may be a keyword in its place: bare only when the parser reads it back, bare in
  // that place, as the same name (a keyword would be refused, or read as a built-in type or call).
  void name_in(NameSlot slot, std::string_view name, std::string& out) {
    if (reads_back_bare(slot, name)) {
      out += name;
    } else {
      append_quoted(name, '"', out);
    }
  }

  bool reads_back_bare(NameSlot slot, std::string_view name) {
    // The spelling is checked before the cache and the probe, so a name such as "Foo" is quoted
    // without parsing.
    if (!is_plain_lower_name(name)) return false;
    auto key = std::make_pair(slot, std::string(name));
    auto known = bare_names_.find(key);
    if (known != bare_names_.end()) return known->second;
    bool bare = false;
    // Each slot has its own probe statement: "SELECT name" for a column, "SELECT name()" for a
    // function and "SELECT NULL::name" for a type.
    std::string probe = slot == NameSlot::Column   ? "SELECT " + key.second
                        : slot == NameSlot::Function ? "SELECT " + key.second + "()"
                                                     : "SELECT NULL::" + key.second;
    if (auto tree = parse_tree(probe)) {
      if (const Value* item = single_select_item(*tree)) {
        const Value* fields = nullptr;
        const Value* parts = nullptr;
        if (slot == NameSlot::Column) {
          fields = field(*item, "ColumnRef");
          parts = fields == nullptr ? nullptr : list_field(*fields, "fields");
        } else if (slot == NameSlot::Function) {
          fields = field(*item, "FuncCall");
          parts = fields == nullptr ? nullptr : list_field(*fields, "funcname");
        } else {
          fields = field(*item, "TypeCast");
          fields = fields == nullptr ? nullptr : field(*fields, "typeName");
          parts = fields == nullptr ? nullptr : list_field(*fields, "names");
        }
        // A name is bare only when the probe's tree names that exact single part. For example, int
        // in the type slot parses to pg_catalog.int4, two parts, so it is written quoted.
        bare = parts != nullptr && parts->Size() == 1 && string_node((*parts)[0]) == name;
      }
    }
    // Each slot and name pair is probed at most once per writer, whether the answer is yes or no.
    bare_names_.emplace(std::move(key), bare);
    return bare;
  }

  // source_ is the filter text that constant locations point into.
  std::string_view source_;
  int nesting_ = 0;
  // bare_names_ caches the probe answers, keyed by slot and name.
  std::map<std::pair<NameSlot, std::string>, bool> bare_names_;
};

}  // namespace

// A new writer starts for each call, so the nesting count and the name cache begin empty. Any node
// the writer cannot render gives nullopt.
std::optional<std::string> render_condition(const rapidjson::Value& expression, std::string_view source) {
  std::string out;
  ConditionWriter writer(source);
  if (!writer.expression(expression, out)) return std::nullopt;
  return out;
}

}  // namespace morvane::scan
