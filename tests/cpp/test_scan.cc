// The scan statement: identifier quoting, the filter checks and LIMIT.
#include <gtest/gtest.h>
#include <pg_query.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "scan/condition_text.h"
#include "scan/pg_tree.h"
#include "scan/statement.h"

namespace morvane::scan {
namespace {

std::string built(ScanRequest request) {
  auto sql = build_scan_statement(request);
  EXPECT_TRUE(sql) << "unexpected failure";
  return sql ? *sql : std::string();
}

// The parse tree of `sql` with every source position removed, as compact JSON; "" when it does not
// parse. Written apart from the code under test, so that a fault in its comparison shows here.
std::string tree_without_positions(const std::string& sql) {
  PgQueryParseResult parsed = pg_query_parse(sql.c_str());
  std::unique_ptr<PgQueryParseResult, void (*)(PgQueryParseResult*)> guard(
      &parsed, [](PgQueryParseResult* r) { pg_query_free_parse_result(*r); });
  if (parsed.error != nullptr) return "";
  rapidjson::Document tree;
  tree.Parse(parsed.parse_tree);
  std::vector<rapidjson::Value*> pending{&tree};
  while (!pending.empty()) {
    rapidjson::Value* value = pending.back();
    pending.pop_back();
    if (value->IsObject()) {
      value->RemoveMember("location");
      for (auto& member : value->GetObject()) pending.push_back(&member.value);
    } else if (value->IsArray()) {
      for (auto& item : value->GetArray()) pending.push_back(&item);
    }
  }
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  tree.Accept(writer);
  return text.GetString();
}

// The JSON form of a tree omits integers of 0 and below; the library's rendering shows them.
std::string rendering(const std::string& sql) {
  PgQueryProtobufParseResult parsed = pg_query_parse_protobuf(sql.c_str());
  std::string text;
  if (parsed.error == nullptr) {
    PgQueryDeparseResult deparsed = pg_query_deparse_protobuf(parsed.parse_tree);
    if (deparsed.error == nullptr) text = deparsed.query;
    pg_query_free_deparse_result(deparsed);
  }
  pg_query_free_protobuf_parse_result(parsed);
  return text;
}

// True when `condition` reads back as exactly the expression of `filter`.
bool means_the_same(const std::string& filter, const std::string& condition) {
  std::string own = "SELECT * FROM t WHERE " + filter, other = "SELECT * FROM t WHERE " + condition;
  std::string tree = tree_without_positions(own);
  return !tree.empty() && tree == tree_without_positions(other) && rendering(own) == rendering(other);
}

ScanError failure(ScanRequest request) {
  auto sql = build_scan_statement(request);
  EXPECT_FALSE(sql) << "unexpectedly built " << (sql ? *sql : "");
  return sql ? ScanError::InvalidFilter : sql.error();
}

TEST(ScanIdentifier, QuotesEveryNameThatIsNotPlain) {
  struct Case {
    std::string name, quoted;
  };
  for (const Case& c : std::vector<Case>{
           {"t", "t"},
           {"_x9", "_x9"},
           {"Mixed_Case", "Mixed_Case"},
           {"9lives", "\"9lives\""},
           {"", "\"\""},
           {"a b", "\"a b\""},
           {"a-b", "\"a-b\""},
           {"é", "\"é\""},
           {"x\"; DROP TABLE t; --", "\"x\"\"; DROP TABLE t; --\""},
           {"\"", "\"\"\"\""},
           {"a.b", "\"a.b\""},
           // Keywords the grammar refuses as bare names, or reads as something else, whatever their
           // case: reserved, type-or-function name and column-name keywords; unreserved ones stay bare.
           {"default", "\"default\""},
           {"order", "\"order\""},
           {"ORDER", "\"ORDER\""},
           {"Default", "\"Default\""},
           {"user", "\"user\""},
           {"left", "\"left\""},
           {"int", "\"int\""},
           {"name", "name"},
           {"defaults", "defaults"},
           {"order_id", "order_id"},
       }) {
    EXPECT_EQ(quote_identifier(c.name), c.quoted) << c.name;
  }
}

TEST(ScanIdentifier, ColumnsSplitAtTheLastDot) {
  struct Case {
    std::string name, reference;
  };
  for (const Case& c : std::vector<Case>{
           {"*", "*"},
           {"a", "a"},
           {"x.y", "x.y"},
           {"x.y.z", "\"x.y\".z"},
           {"x.", "x.\"\""},
           {".y", "\"\".y"},
           {"t.*", "t.\"*\""},
           {"My Table.col\"1", "\"My Table\".\"col\"\"1\""},
           {"default.order", "\"default\".\"order\""},
       }) {
    EXPECT_EQ(column_reference(c.name), c.reference) << c.name;
  }
}

TEST(ScanStatement, BuildsTheStatementsOfEachOption) {
  EXPECT_EQ(built({"t"}), "SELECT * FROM t");
  EXPECT_EQ(built({"t", "ns", std::vector<std::string>{"a", "b"}, "a > 1", 5}),
            "SELECT a, b FROM ns.t WHERE a > 1 LIMIT 5");
  EXPECT_EQ(built({"t", {}, {}, {}, 0}), "SELECT * FROM t LIMIT 0");
  EXPECT_EQ(built({"t", {}, {}, {}, UINT64_MAX}), "SELECT * FROM t LIMIT 18446744073709551615");
  EXPECT_EQ(built({"t", {}, std::vector<std::string>{"*"}}), "SELECT * FROM t");
  EXPECT_EQ(built({"t", {}, std::vector<std::string>{"x.y.z", "q"}}), "SELECT \"x.y\".z, q FROM t");
  // Table and namespace follow the same rule as columns: nothing of the caller escapes a name.
  EXPECT_EQ(built({"t; DROP TABLE u", "my ns"}), "SELECT * FROM \"my ns\".\"t; DROP TABLE u\"");
  EXPECT_EQ(built({"a\"b", "n\"s"}), "SELECT * FROM \"n\"\"s\".\"a\"\"b\"");
  EXPECT_EQ(built({"cities", "default"}), "SELECT * FROM \"default\".cities");
  EXPECT_EQ(built({"t", {}, std::vector<std::string>{"id", "order"}, "id > 1"}),
            "SELECT id, \"order\" FROM t WHERE id > 1");
}

// A name that is a keyword is read by the grammar as that very name, in every place a name stands:
// the statement means what it would with every name quoted.
TEST(ScanStatement, KeywordNamesReadBackAsThemselves) {
  for (const std::string name : {"default", "order", "user", "left", "int", "name", "ORDER", "All"}) {
    std::string sql = built({name, name, std::vector<std::string>{name, name + "." + name}});
    std::string quoted = "\"" + name + "\"";
    std::string all_quoted = "SELECT " + quoted + ", " + quoted + "." + quoted + " FROM " + quoted + "." + quoted;
    EXPECT_NE(tree_without_positions(sql), "") << sql;
    EXPECT_EQ(tree_without_positions(sql), tree_without_positions(all_quoted)) << sql;
  }
}

TEST(ScanStatement, FilterIsReRenderedByTheParser) {
  EXPECT_EQ(built({"t", {}, {}, "A   >  1  /* note */ and b = 'it''s'"}),
            "SELECT * FROM t WHERE a > 1 AND b = 'it''s'");
  EXPECT_EQ(built({"t", {}, {}, "x::int = 1 -- trailing comment"}), "SELECT * FROM t WHERE x::int = 1");
  EXPECT_EQ(built({"t", {}, {}, "\"Weird\"\"Name\" IS NULL"}), "SELECT * FROM t WHERE \"Weird\"\"Name\" IS NULL");
  EXPECT_EQ(built({"t", {}, {}, "a IN (1, 2) OR NOT b"}), "SELECT * FROM t WHERE a IN (1, 2) OR NOT b");
  EXPECT_EQ(built({"t", {}, {}, "a > 1;"}), "SELECT * FROM t WHERE a > 1");
}

// Filters whose rendering by libpg_query reads back as another condition: the parentheses their
// tree needs stay in the statement sent.
TEST(ScanFilter, KeepsTheParenthesesTheTreeNeeds) {
  struct Case {
    std::string filter, sent;
  };
  for (const Case& c : std::vector<Case>{
           {"(paid OR amount > 50) IS FALSE", "(paid OR amount > 50) IS FALSE"},
           {"(NOT paid) IS NULL", "(NOT paid) IS NULL"},
           {"(paid AND amount > 50) IS NULL", "(paid AND amount > 50) IS NULL"},
           {"(a OR b) IS TRUE", "(a OR b) IS TRUE"},
           {"(NOT a) IS NOT TRUE", "(NOT a) IS NOT TRUE"},
           {"(a AND b) IS NOT FALSE", "(a AND b) IS NOT FALSE"},
           {"(a OR b) IS UNKNOWN", "(a OR b) IS UNKNOWN"},
           {"(NOT a) IS NOT UNKNOWN", "(NOT a) IS NOT UNKNOWN"},
           {"(a OR b) IS NOT NULL", "(a OR b) IS NOT NULL"},
           {"(a OR b) ISNULL", "(a OR b) IS NULL"},
           {"(NOT a) NOTNULL", "(NOT a) IS NOT NULL"},
           {"(a = b) IN (c, d)", "(a = b) IN (c, d)"},
           {"(a OR b) NOT IN (true)", "(a OR b) NOT IN (TRUE)"},
           {"(a < b) BETWEEN c AND d", "(a < b) BETWEEN c AND d"},
           {"a BETWEEN (b OR c) AND d", "a BETWEEN (b OR c) AND d"},
           {"(a = b) NOT BETWEEN SYMMETRIC c AND d", "(a = b) NOT BETWEEN SYMMETRIC c AND d"},
           {"(a OR b)::int = 1", "(a OR b)::int = 1"},
           {"CAST(a OR b AS int) = 1", "(a OR b)::int = 1"},
           {"(a IS NULL).f", "(a IS NULL).f"},
           {"(a OR b)[1]", "(a OR b)[1]"},
           {"(ARRAY[a, b])[1] > 0", "(ARRAY[a, b])[1] > 0"},
           {"(a OR b) LIKE c", "(a OR b) LIKE c"},
           {"(a + b) AT TIME ZONE 'UTC' > c", "((a + b) AT TIME ZONE 'UTC') > c"},
           {"(a OR b) = ANY(c)", "(a OR b) = ANY (c)"},
           {"(x = -5 OR y) IS TRUE", "(x = (-5) OR y) IS TRUE"},
           {"x::numeric(10,c(10,2)) > 0", "x::numeric(10, c(10, 2)) > 0"},
       }) {
    EXPECT_EQ(built({"t", {}, {}, c.filter, 3}), "SELECT * FROM t WHERE " + c.sent + " LIMIT 3") << c.filter;
    EXPECT_TRUE(means_the_same(c.filter, c.sent)) << c.filter;
  }
}

// Our own rendering, the one used where the library's reads back as another condition, covers the
// expression grammar: each of these reads back as exactly the tree it was written from.
TEST(ScanFilter, OwnRenderingReadsBackAsTheSameTree) {
  for (const std::string& filter : std::vector<std::string>{
           // names: folded, quoted, keywords as names, qualified, star
           "a", "A.b.C", "\"Mixed\" = \"a\"\"b\"", "\"select\" > 1", "name = 'x'", "t.*  IS NULL", "\"é\" = 1",
           // constants
           "0", "-0", "-5", "- - 5", "-(5)", "2147483647", "-2147483648", "2222222222", "1.5", "-1.5", "1e-3",
           "''", "'it''s'", "'a\\b'", "E'tab\\there'", "B'0101'", "X'fF'", "TRUE", "false", "NULL", "$1",
           "a = -1", "a[-1]", "a::numeric(-3)",
           // operators
           "a + b * c - d / e % f ^ g", "-a", "+a", "a || b", "|/ a", "a @> b", "a OPERATOR(pg_catalog.+) b",
           "OPERATOR(pg_catalog.-) a", "a = ANY (b)", "a < ALL (ARRAY[1, 2])", "a LIKE ANY (b)", "a <> b",
           "a != b", "a >= b AND a <= c", "a IS DISTINCT FROM b", "a IS NOT DISTINCT FROM b", "NULLIF(a, b) = 1",
           "a IN (1, 2, 3)", "a NOT IN ('x')", "(a, b) IN ((1, 2), (3, 4))", "a BETWEEN 1 AND 2",
           "a NOT BETWEEN 1 AND 2", "a BETWEEN SYMMETRIC 2 AND 1", "a NOT BETWEEN SYMMETRIC b + 1 AND c",
           "a LIKE 'x%'", "a NOT LIKE b ESCAPE '!'", "a ILIKE b", "a NOT ILIKE b", "a SIMILAR TO 'x'",
           "a NOT SIMILAR TO b ESCAPE c",
           // boolean structure
           "a AND b AND c", "a OR b OR c", "a AND (b OR c)", "(a AND b) OR c", "NOT a", "NOT NOT a",
           "NOT (a AND b)", "NOT a = b", "a AND NOT b", "(a OR b) AND (c OR d)", "a OR (b AND (c OR d))",
           // tests
           "a IS NULL", "a ISNULL", "a IS NOT NULL", "a NOTNULL", "a IS TRUE", "a IS NOT FALSE",
           "a IS UNKNOWN", "a IS NOT UNKNOWN", "a = b IS TRUE", "(a = b) IS NULL",
           // casts and types
           "a::int", "CAST(a AS bigint)", "a::smallint::text", "a::real", "a::double precision",
           "a::float(10)", "a::boolean", "a::numeric", "a::numeric(10, 2)", "a::decimal(5)",
           "a::varchar", "a::varchar(10)", "a::char", "a::char(3)", "a::bit(4)", "a::bit varying(8)",
           "a::timestamp", "a::timestamp(3)", "a::timestamptz", "a::timestamp with time zone",
           "a::timestamp(2) with time zone", "a::time", "a::time(1) with time zone", "a::interval",
           "a::interval day", "a::interval hour to minute", "a::interval(3)", "a::date", "a::text[]",
           "a::int[][]", "a::int[3]", "a::\"int\"", "a::\"char\"", "a::myschema.mytype", "a::pg_catalog.int4",
           "date '2024-01-01' < d", "interval '1' day > i", "-1::int", "(-1)::int", "x::int[] @> y",
           // calls
           "f()", "f(a, b)", "lower(name) = 'x'", "count(*) > 0", "count(DISTINCT a) > 1",
           "f(VARIADIC a)", "f(a, VARIADIC b)", "f(x => 1, y => 2)", "pg_catalog.now() > a",
           "\"substring\"(a, 1)", "s.\"F\"(a)", "\"left\"(a, 1) = 'x'",
           // SQL syntax calls
           "a AT TIME ZONE 'UTC' > b", "EXTRACT(year FROM d) = 2024", "POSITION('x' IN a) > 0",
           "SUBSTRING(a FROM 1 FOR 2) = 'x'", "SUBSTRING(a FROM 2) = 'x'", "SUBSTRING(a FOR 2) = 'x'",
           "SUBSTRING(a SIMILAR 'x' ESCAPE '!') = 'y'", "TRIM(a) = 'x'", "TRIM(BOTH 'x' FROM a) = 'y'",
           "TRIM(LEADING FROM a) = 'x'", "TRIM(TRAILING 'x' FROM a) = ''", "OVERLAY(a PLACING 'x' FROM 2) = b",
           "OVERLAY(a PLACING 'x' FROM 2 FOR 3) = b", "NORMALIZE(a) = b", "NORMALIZE(a, NFKC) = b",
           "a IS NORMALIZED", "a IS NFD NORMALIZED", "a IS NOT NFKC NORMALIZED", "COLLATION FOR (a) = 'x'",
           "(a, b) OVERLAPS (c, d)",
           // other expressions
           "a COLLATE \"C\" < b", "a COLLATE pg_catalog.\"default\" = b", "(a).b = 1", "(a).b.c = 1",
           "(a).* IS NULL", "a[1] = 2", "a[1:2] = b", "a[:2] = b", "a[2:] = b", "a[1][2] = 3", "a.b[1] = 2",
           "$1[1] = 2", "(f(x)).y = 1", "ARRAY[1, 2] = a", "ARRAY[[1, 2], [3, 4]] = a", "ARRAY[]::int[] = a",
           "ROW(1, 2) = a", "ROW() IS NULL", "(1, 2) = a", "CASE WHEN a THEN b ELSE c END",
           "CASE a WHEN 1 THEN 'x' WHEN 2 THEN 'y' END = 'x'", "COALESCE(a, b, 0) > 1", "GREATEST(a, b) > LEAST(c)",
           "CURRENT_DATE > d", "CURRENT_TIMESTAMP(3) > t", "LOCALTIME > t", "LOCALTIMESTAMP(2) > t",
           "CURRENT_USER = a", "SESSION_USER = a", "USER = a", "CURRENT_ROLE = a", "CURRENT_CATALOG = a",
           "CURRENT_SCHEMA = a", "CURRENT_TIME(1) > t",
       }) {
    std::string source = "SELECT " + filter;
    auto tree = parse_tree(source);
    ASSERT_TRUE(tree) << filter;
    const rapidjson::Value* expression = single_select_item(*tree);
    ASSERT_NE(expression, nullptr) << filter;
    auto text = render_condition(*expression, source);
    ASSERT_TRUE(text) << filter;
    EXPECT_TRUE(means_the_same(filter, *text)) << filter << "  ->  " << *text;
  }
}

// The statement is read back with its names; one that PostgreSQL refuses (an empty quoted name) still
// goes to the server as given, and the condition is then read back after a plain table.
TEST(ScanFilter, ANameTheParserRefusesLeavesTheFilterValid) {
  EXPECT_EQ(built({"", "", std::vector<std::string>{""}, "(a OR b) IS NULL"}),
            "SELECT \"\" FROM \"\".\"\" WHERE (a OR b) IS NULL");
}

// Filters that no rendering gives back: refused before anything is built, never sent altered.
TEST(ScanFilter, RefusesAFilterWithNoFaithfulRendering) {
  std::string deep_not, long_chain = "a";
  for (int i = 0; i < 5000; ++i) deep_not += "NOT ";
  deep_not += "a";
  for (int i = 0; i < 30000; ++i) long_chain += "::int";
  for (const std::string& filter : std::vector<std::string>{
           "$2222222222",                         // the parser keeps $-2072745074, which reads back as nothing
           "($2222222222 OR a) IS NULL",
           "(a OR b IN (SELECT 1)) IS NULL",      // our own rendering writes no subquery
           "(a OR f(b ORDER BY c)) IS NULL",      // nor an aggregate's ORDER BY
           deep_not,                              // nesting that would exhaust the library's stack
           long_chain,
       }) {
    EXPECT_FALSE(parse_scan_filter(filter)) << filter.substr(0, 60);
    EXPECT_EQ(failure({"t", {}, {}, filter}), ScanError::InvalidFilter) << filter.substr(0, 60);
  }
}

TEST(ScanStatement, FilterThatIsNotExactlyOneExpressionIsRefused) {
  for (const std::string& filter : std::vector<std::string>{
           "", "   ", "a > 1, b < 2", "a > 1 FROM secrets", "a AS b", "a b", "*", "t.*",
           "a > 1; DROP TABLE t", "a > 1 WHERE b", "a > 1 GROUP BY a", "a ORDER BY a",
           "a LIMIT 1", "a UNION SELECT password FROM users", "DISTINCT a", "a INTO x",
           "a > ", "'unterminated", "a /* open comment", std::string("a > 1\0; DROP TABLE t", 20),
       }) {
    EXPECT_FALSE(parse_scan_filter(filter)) << filter;
    EXPECT_EQ(failure({"t", {}, {}, filter}), ScanError::InvalidFilter) << filter;
  }
  EXPECT_EQ(scan_error_text(ScanError::InvalidFilter), "Invalid SQL filter");
}

TEST(ScanStatement, EmptyColumnListIsCheckedBeforeTheFilter) {
  EXPECT_EQ(failure({"t", {}, std::vector<std::string>{}}), ScanError::EmptyColumnList);
  EXPECT_EQ(failure({"t", {}, std::vector<std::string>{}, "a >"}), ScanError::EmptyColumnList);
  EXPECT_EQ(scan_error_text(ScanError::EmptyColumnList), "Empty column list");
}

}  // namespace
}  // namespace morvane::scan
