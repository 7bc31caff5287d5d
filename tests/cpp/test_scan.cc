// The scan statement: identifier quoting, the filter checks and LIMIT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/scan.h"

namespace morvane::query {
namespace {

std::string built(ScanRequest request) {
  auto sql = build_scan_statement(request);
  EXPECT_TRUE(sql) << "unexpected failure";
  return sql ? *sql : std::string();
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
}

TEST(ScanStatement, FilterIsReRenderedByTheParser) {
  EXPECT_EQ(built({"t", {}, {}, "A   >  1  /* note */ and b = 'it''s'"}),
            "SELECT * FROM t WHERE a > 1 AND b = 'it''s'");
  EXPECT_EQ(built({"t", {}, {}, "x::int = 1 -- trailing comment"}), "SELECT * FROM t WHERE x::int = 1");
  EXPECT_EQ(built({"t", {}, {}, "\"Weird\"\"Name\" IS NULL"}), "SELECT * FROM t WHERE \"Weird\"\"Name\" IS NULL");
  EXPECT_EQ(built({"t", {}, {}, "a IN (1, 2) OR NOT b"}), "SELECT * FROM t WHERE a IN (1, 2) OR NOT b");
  EXPECT_EQ(built({"t", {}, {}, "a > 1;"}), "SELECT * FROM t WHERE a > 1");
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
}  // namespace morvane::query
