// Building the scan statement; see scan.h.
#include "scan/statement.h"

#include <google/protobuf/io/coded_stream.h>
#include <pg_query.h>

#include <memory>
#include <utility>

#include "log/log.h"
#include "scan/condition_text.h"
#include "scan/pg_tree.h"

namespace morvane::scan {
namespace {

constexpr std::string_view kLogTarget = "morvane::python::query";
constexpr std::string_view kSelectPrefix = "SELECT ";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// libpg_query walks its trees recursively, its rendering with more than a kilobyte of stack per
// level: a filter of 5,000 nested NOTs (20 KB) would overflow an 8 MB stack there. The grammar
// itself stops bracketed and prefix nesting at 10,000 levels, but chains such as a + b + c ...,
// x::t::u ... or a IS NULL IS NULL ... nest one level per operator without bound. So the operators
// that can form such chains are counted with the library's scanner before the parser runs, and the
// parsed tree is measured before it is rendered.
constexpr size_t kMaxChainTokens = 20000;
constexpr size_t kMaxRenderedDepth = 2000;

// Scanner token numbers (pg_query.proto, enum Token) of the operators that may chain.
bool may_chain(uint32_t token) {
  switch (token) {
    case '%': case '*': case '+': case '-': case '/': case ':': case '<': case '=': case '>': case '?':
    case '\\': case '^':
    case 265:  // Op
    case 268:  // TYPECAST
    case 272: case 273: case 274:  // <=, >=, <>
    case 301:  // AT
    case 334:  // COLLATE
    case 448:  // ILIKE
    case 475: case 476:  // IS, ISNULL
    case 490:  // LIKE
    case 531:  // NOTNULL
    case 545:  // OPERATOR
    case 637:  // SIMILAR
      return true;
    default:
      return false;
  }
}

// Calls `on_token(token, keyword_kind)` for each token that the library's scanner finds in `sql`, in
// order, until it returns false. False when `sql` does not scan or `on_token` stopped. The scanner
// answers with a flat protobuf ScanResult {repeated ScanToken tokens = 2}, ScanToken {Token token = 4,
// KeywordKind keyword_kind = 5}, read here field by field; a field left out is 0.
template <typename OnToken>
bool scan_tokens(const std::string& sql, OnToken on_token) {
  PgQueryScanResult scanned = pg_query_scan(sql.c_str());
  std::unique_ptr<PgQueryScanResult, void (*)(PgQueryScanResult*)> guard(
      &scanned, [](PgQueryScanResult* r) { pg_query_free_scan_result(*r); });
  if (scanned.error != nullptr) return false;
  google::protobuf::io::CodedInputStream result(reinterpret_cast<const uint8_t*>(scanned.pbuf.data),
                                                static_cast<int>(scanned.pbuf.len));
  for (uint32_t tag = result.ReadTag(); tag != 0; tag = result.ReadTag()) {
    uint32_t field = tag >> 3, wire_type = tag & 7;
    if (wire_type == 0) {  // the version
      uint64_t ignored = 0;
      if (!result.ReadVarint64(&ignored)) return false;
      continue;
    }
    if (field != 2 || wire_type != 2) return false;
    uint32_t length = 0;
    if (!result.ReadVarint32(&length)) return false;
    auto limit = result.PushLimit(static_cast<int>(length));
    uint32_t token = 0, keyword_kind = 0;
    for (uint32_t token_tag = result.ReadTag(); token_tag != 0; token_tag = result.ReadTag()) {
      uint32_t value = 0;
      if ((token_tag & 7) != 0 || !result.ReadVarint32(&value)) return false;
      if ((token_tag >> 3) == 4) token = value;
      if ((token_tag >> 3) == 5) keyword_kind = value;
    }
    result.PopLimit(limit);
    if (!on_token(token, keyword_kind)) return false;
  }
  return result.ConsumedEntireMessage();
}

// True when `sql` scans and holds at most kMaxChainTokens chaining operators.
bool chains_within_bounds(const std::string& sql) {
  size_t chain_tokens = 0;
  return scan_tokens(sql, [&](uint32_t token, uint32_t) {
    return !may_chain(token) || ++chain_tokens <= kMaxChainTokens;
  });
}

// KeywordKind of pg_query.proto: no keyword, and a keyword that the grammar takes as a name
// wherever a name may stand.
constexpr uint32_t kNoKeyword = 0;
constexpr uint32_t kUnreservedKeyword = 1;

// True when the plain name `name` is a keyword that is not unreserved: a column-name, type-or-function
// name or reserved keyword, whatever its case. The grammar refuses some of them bare where a name
// stands (`FROM default`, `SELECT order`) and reads others as something else (`SELECT user` is the
// current user, `SELECT default` a DEFAULT), so, as PostgreSQL's own quote_identifier does, every one
// of them is quoted. The scanner's keyword categories are the grammar's own.
bool is_keyword_needing_quotes(std::string_view name) {
  size_t tokens = 0;
  bool needs_quotes = false;
  bool scanned = scan_tokens(std::string(name), [&](uint32_t, uint32_t keyword_kind) {
    ++tokens;
    needs_quotes = keyword_kind != kNoKeyword && keyword_kind != kUnreservedKeyword;
    return true;
  });
  // A plain name is one word to the scanner; anything else is quoted rather than trusted.
  return !scanned || tokens != 1 || needs_quotes;
}

// A filter parsed as "SELECT <filter>": its tree, and the text that stands for it in the statement.
struct ScanFilter {
  rapidjson::Document tree;
  const rapidjson::Value* expression = nullptr;  // into `tree`
  std::string text;
};

// True when `text`, parsed as "SELECT <text>", gives back `expression` exactly. The JSON trees are
// compared without positions; as the JSON form leaves out integers of 0 and below, the library's
// renderings of both must match too, which they do only when those integers agree.
bool reads_back_as(const std::string& text, const rapidjson::Value& expression, const std::string& rendered) {
  std::string sql = std::string(kSelectPrefix) + text;
  auto tree = parse_tree(sql);
  const rapidjson::Value* item = tree ? single_select_item(*tree) : nullptr;
  return item != nullptr && same_tree(*item, expression) && deparse(sql) == rendered;
}

// The filter's tree and a rendering that reads back as it, or nothing (see parse_scan_filter).
std::optional<ScanFilter> read_scan_filter(std::string_view filter) {
  // The parser reads a C string: a NUL would silently cut the caller's condition short.
  if (filter.find('\0') != std::string_view::npos) return std::nullopt;
  ScanFilter scan_filter;
  std::string sql = std::string(kSelectPrefix) + std::string(filter);
  if (!chains_within_bounds(sql)) return std::nullopt;
  auto tree = parse_tree(sql);
  if (!tree) return std::nullopt;
  scan_filter.tree = std::move(*tree);
  scan_filter.expression = single_select_item(scan_filter.tree);
  if (scan_filter.expression == nullptr || tree_depth(*scan_filter.expression) > kMaxRenderedDepth) return std::nullopt;
  auto rendered = deparse(sql);
  if (!rendered || rendered->compare(0, kSelectPrefix.size(), kSelectPrefix) != 0) return std::nullopt;
  // The library's rendering where it reads back as the same expression; where it drops parentheses
  // the tree needs, our own, which puts every operand that is not an atom in parentheses.
  std::string library_text = rendered->substr(kSelectPrefix.size());
  if (reads_back_as(library_text, *scan_filter.expression, *rendered)) {
    scan_filter.text = std::move(library_text);
    return scan_filter;
  }
  auto own_text = render_condition(*scan_filter.expression, sql);
  if (own_text && reads_back_as(*own_text, *scan_filter.expression, *rendered)) {
    scan_filter.text = std::move(*own_text);
    return scan_filter;
  }
  return std::nullopt;
}

// True when the WHERE condition of `statement` is the filter's own tree. A statement that does not
// parse because of a name (PostgreSQL refuses an empty quoted name, which still goes to the server as
// given) is checked as the same condition after a plain SELECT list and table: the names are quoted
// and end before " WHERE ", so they cannot change how the condition reads.
bool where_is_filter(const std::string& statement, const std::string& tail, const ScanFilter& filter) {
  auto tree = parse_tree(statement);
  if (!tree) tree = parse_tree("SELECT * FROM t WHERE " + filter.text + tail);
  const rapidjson::Value* where = tree ? single_select_where(*tree) : nullptr;
  return where != nullptr && same_tree(*where, *filter.expression);
}

}  // namespace

std::string_view scan_error_text(ScanError error) {
  switch (error) {
    case ScanError::EmptyColumnList:
      return "Empty column list";
    case ScanError::InvalidFilter:
      return "Invalid SQL filter";
  }
  return "Invalid SQL filter";
}

bool is_plain_identifier(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_')) return false;
  }
  return true;
}

std::string quote_identifier(std::string_view name) {
  if (is_plain_identifier(name) && !is_keyword_needing_quotes(name)) return std::string(name);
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
  if (name == "*") return "*";
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return quote_identifier(name);
  return quote_identifier(name.substr(0, dot)) + "." + quote_identifier(name.substr(dot + 1));
}

std::optional<std::string> parse_scan_filter(std::string_view filter) {
  auto scan_filter = read_scan_filter(filter);
  if (!scan_filter) return std::nullopt;
  return std::move(scan_filter->text);
}

Expected<std::string, ScanError> build_scan_statement(const ScanRequest& request) {
  std::string items;
  if (!request.columns) {
    items = "*";
  } else {
    if (request.columns->empty()) return ScanError::EmptyColumnList;
    for (const auto& column : *request.columns) {
      if (!items.empty()) items += ", ";
      items += column_reference(column);
    }
  }
  std::string sql = "SELECT " + items + " FROM ";
  if (request.namespace_name) sql += quote_identifier(*request.namespace_name) + ".";
  sql += quote_identifier(request.table);
  std::string tail = request.limit ? " LIMIT " + std::to_string(*request.limit) : std::string();
  if (request.filters) {
    auto filter = read_scan_filter(*request.filters);
    if (!filter) return ScanError::InvalidFilter;
    sql += " WHERE " + filter->text + tail;
    // The statement as sent is read back once more: its condition must be the caller's.
    if (!where_is_filter(sql, tail, *filter)) return ScanError::InvalidFilter;
  } else {
    sql += tail;
  }
  log::debug(kLogTarget, "built SQL query", {{"sql", sql}});
  return sql;
}

}  // namespace morvane::scan
