// JSON reader, value descriptions and compact writer.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "json/json.h"
#include "json/writer.h"

namespace morvane::json {
namespace {

// On a failed parse this records a non-fatal failure with the error and returns a default Value,
// so the rest of the test still runs.
Value parse_ok(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << "input: " << text << " error: " << (v ? "" : v.error().display());
  return v ? std::move(*v) : Value();
}

// ---- numbers ----

struct NumberCase {
  // The literal as written in the case.
  const char* text;
  // The kind the literal must parse to.
  Kind kind;
  // Only the field that matches kind is compared: u for Unsigned, i for Negative, d for Float.
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

// Lets gtest print a failing case as its literal.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

// The kind is checked first, so a wrong kind never reaches a value accessor.
TEST_P(NumberTest, ClassifiesLiteral) {
  const NumberCase& c = GetParam();
  Value v = parse_ok(c.text);
  ASSERT_EQ(v.kind(), c.kind) << c.text;
  switch (c.kind) {
    case Kind::Unsigned: EXPECT_EQ(v.as_unsigned(), c.u); break;
    case Kind::Negative: EXPECT_EQ(v.as_negative(), c.i); break;
    case Kind::Float:
      EXPECT_EQ(v.as_float(), c.d) << c.text;
      // -0.0 == 0.0 compares equal, so the sign is checked on its own.
      EXPECT_EQ(std::signbit(v.as_float()), std::signbit(c.d)) << c.text;
      break;
    default: FAIL();
  }
}

// The cases mark the integer boundaries. 18446744073709551615 (2^64 - 1) stays Unsigned and one
// more becomes Float. -9223372036854775808 stays Negative and one less becomes Float. A tiny
// exponent rounds to zero, but 1e400 is an error.
INSTANTIATE_TEST_SUITE_P(
    Edges, NumberTest,
    ::testing::Values(
        NumberCase{"0", Kind::Unsigned, 0}, NumberCase{"7", Kind::Unsigned, 7},
        NumberCase{"4294967296", Kind::Unsigned, 4294967296ull},
        NumberCase{"18446744073709551615", Kind::Unsigned, 18446744073709551615ull},
        NumberCase{"18446744073709551616", Kind::Float, 0, 0, 18446744073709551616.0},
        NumberCase{"123456789012345678901234567890", Kind::Float, 0, 0, 123456789012345678901234567890.0},
        NumberCase{"-1", Kind::Negative, 0, -1},
        NumberCase{"-9223372036854775807", Kind::Negative, 0, -9223372036854775807ll},
        NumberCase{"-9223372036854775808", Kind::Negative, 0, std::numeric_limits<int64_t>::min()},
        NumberCase{"-9223372036854775809", Kind::Float, 0, 0, -9223372036854775809.0},
        // "-0" is not below zero: it stays a float that keeps its sign.
        NumberCase{"-0", Kind::Float, 0, 0, -0.0}, NumberCase{"-0.0", Kind::Float, 0, 0, -0.0},
        NumberCase{"1.0", Kind::Float, 0, 0, 1.0}, NumberCase{"1e2", Kind::Float, 0, 0, 100.0},
        NumberCase{"1E+2", Kind::Float, 0, 0, 100.0}, NumberCase{"-1.5e-3", Kind::Float, 0, 0, -0.0015},
        NumberCase{"0.1", Kind::Float, 0, 0, 0.1},
        NumberCase{"1.7976931348623157e308", Kind::Float, 0, 0, 1.7976931348623157e308},
        NumberCase{"4.9e-324", Kind::Float, 0, 0, 4.9e-324},
        // Below the smallest subnormal: rounds to zero, like any other reader.
        NumberCase{"1e-400", Kind::Float, 0, 0, 0.0}, NumberCase{"-1e-400", Kind::Float, 0, 0, -0.0}));

// ---- the one-pass reader and the event reader agree ----

// Same kind and value, bit for bit for floats, members in the same order.
bool same(const Value& a, const Value& b) {
  // A kind mismatch fails at once, before any accessor is called.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Unsigned: return a.as_unsigned() == b.as_unsigned();
    case Kind::Negative: return a.as_negative() == b.as_negative();
    case Kind::Float: {
      double x = a.as_float(), y = b.as_float();
      // Floats are compared by their bits, so 0.0 and -0.0 differ.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      const auto &x = a.as_array(), &y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      const auto &x = a.as_object(), &y = b.as_object();
      if (x.size() != y.size()) return false;
      // Objects are compared member by member in order, so repeated names must appear at the same
      // positions in both trees.
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].name != y[i].name || !same(x[i].value, y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

// The one-pass parse and parse_with_events, given the same depth limit, must both succeed with the
// same tree or both fail with the same message and position.
void expect_agreement(const std::string& text, int max_depth = kMaxDepth) {
  auto fast = parse(text, max_depth);
  auto events = parse_with_events(text, max_depth);
  ASSERT_EQ(fast.has_value(), events.has_value()) << quote_text(text);
  if (fast) {
    EXPECT_TRUE(same(*fast, *events)) << quote_text(text);
  } else {
    EXPECT_EQ(fast.error().display(), events.error().display()) << quote_text(text);
  }
}

// The texts mix valid and invalid input, so the readers must also agree on every error.
TEST(JsonOnePass, AgreesOnTheEdges) {
  const char* texts[] = {
      "-0", "[-0]", "{\"a\":-0}", "[-0.0, -0e1, -0E+1, 0, -1, 1]", "\"2024-01-05T00:00:00Z\"", "[\"-0\", -0]",
      "4.9e-324", "2.2250738585072011e-308", "-4.9e-324", "1e-400", "-1e-400", "1e400", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890",
      "0.1", "1.7976931348623157e308", "1E2", "\"\\u0000\"", "\"\\ud83d\\ude00\"", "\"\\udc00\"", "\"\\ud800\"",
      "\"\\ud800x\"", "\"\xed\xa0\x80\"", "\"\xef\xbb\xbf\"", "\xef\xbb\xbf{}", "\"\\/\\b\\f\\n\\r\\t\"",
      "{\"a\":1,\"a\":2,\"a\":[]}", "{}", "[]", "[[],{}]", "true", "false", "null", " \t\r\n[1]\n", "",
      "\"a\tb\"", "\"\x7f\xc2\x80\xc2\x9f\"", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "+1", "NaN", "Infinity",
      "[1 2]", "{\"a\" 1}", "\"abc", "[\"\\q\"]", "{\"k\":\"v\"}x", "nul", "tru", "[1e5, 1E-5, 1.5e+300]"};
  for (const char* t : texts) expect_agreement(t);
  // Built with explicit lengths, because a C string would end at the embedded NUL.
  expect_agreement(std::string("{}\0", 3));
  expect_agreement(std::string("[\"a\0\"]", 6));
  // Depths around the default limit of 128 and around 1024, each tried both with the default limit
  // and with a limit of 3.
  for (int depth : {1, 2, 126, 127, 128, 129, 1023, 1024, 1025, 3000}) {
    expect_agreement(std::string(depth, '[') + std::string(depth, ']'));
    expect_agreement(std::string(depth, '[') + std::string(depth, ']'), 3);
  }
}

// Random documents of every kind of value, then the same documents cut, and with bytes changed.
TEST(JsonOnePass, AgreesOnRandomAndDamagedDocuments) {
  // A fixed seed gives the same documents on every run, so a failure can be reproduced.
  std::mt19937_64 rng(20261213);
  const std::vector<std::string> atoms = {
      "0", "-0", "7", "-3", "1.5", "-0.0", "1e3", "2E-2", "18446744073709551615", "18446744073709551616",
      "-9223372036854775809", "4.9e-324", "1e-400", "true", "false", "null", "\"\"", "\"x\"",
      "\"caf\xc3\xa9\"", "\"\\u00e9\\n\\\"\"", "\"\\ud83d\\ude00\"", "\"2024-01-05\"", "\"\xf0\x9f\x98\x80\"",
      "0e400", "1e308", "-0e0", "0.30000000000000004", "123456789.123456789e-5", "9007199254740993",
      "2.2250738585072014e-308", "1.7976931348623159e308", "-9223372036854775808"};
  // Nested values are built to at most six levels of recursion. A pick below 5 gives an atom, 5 to
  // 7 an array and 8 or 9 an object, each with up to four members.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    int pick = static_cast<int>(rng() % 10);
    if (depth > 6 || pick < 5) return atoms[rng() % atoms.size()];
    std::string out;
    size_t n = rng() % 5;
    if (pick < 8) {
      out = "[";
      for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + value(depth + 1);
      return out + "]";
    }
    out = "{";
    for (size_t i = 0; i < n; ++i) {
      // Indexes 17 to 19 of atoms are the three non-empty string atoms, so every generated key is
      // a valid string.
      out += (i ? ",\n" : "") + atoms[17 + rng() % 3] + ":" + value(depth + 1);
    }
    return out + "}";
  };
  // Noise bytes include a NUL, a control byte, 0xff and UTF-8 lead bytes, so the damaged copies
  // also hit the string and encoding checks.
  const char noise[] = {'"', '\\', ',', ':', '[', ']', '{', '}', '-', '0', 'e', '.', ' ', '\0', '\x01', '\xff',
                        '\xed', '\xc3'};
  for (int round = 0; round < 3000; ++round) {
    std::string doc = value(0);
    expect_agreement(doc);
    // The cut length runs from 0 to the full length, so empty and complete texts can occur too.
    std::string cut = doc.substr(0, rng() % (doc.size() + 1));
    expect_agreement(cut);
    std::string changed = doc;
    // Replaces two random bytes.
    for (int k = 0; k < 2 && !changed.empty(); ++k) changed[rng() % changed.size()] = noise[rng() % sizeof noise];
    expect_agreement(changed);
    // Stops after the first failing round, so one fault does not print thousands of failures.
    if (::testing::Test::HasFailure()) break;
  }
}

// ---- failures with position ----

struct FailureCase {
  std::string text;
  const char* display;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << quote_text(c.text); }

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, ReportsMessageAndPosition) {
  // The expected display is the message plus a 1-based line and column.
  auto v = parse(GetParam().text);
  ASSERT_FALSE(v.has_value()) << GetParam().text;
  EXPECT_EQ(v.error().display(), GetParam().display);
}

// The reported column depends on the error. A bad character is reported where it stands ("1.x" at
// column 3). An out-of-range number is reported where the number starts ("[0, 1.8e308]" at column
// 5). Running out of input is reported one column past the last character ("[1," at column 4).
INSTANTIATE_TEST_SUITE_P(
    Texts, FailureTest,
    ::testing::Values(
        FailureCase{"", "EOF while parsing a value at line 1 column 1"},
        FailureCase{"  \n ", "EOF while parsing a value at line 2 column 2"},
        FailureCase{"1 2", "trailing characters at line 1 column 3"},
        FailureCase{"{} x", "trailing characters at line 1 column 4"},
        FailureCase{"[1]\n\n]", "trailing characters at line 3 column 1"},
        FailureCase{std::string("1\0", 2), "trailing characters at line 1 column 2"},
        FailureCase{std::string("{}\0 ", 4), "trailing characters at line 1 column 3"},
        FailureCase{"01", "trailing characters at line 1 column 2"},
        FailureCase{"[1,\n 2,\n x]", "expected value at line 3 column 2"},
        FailureCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        FailureCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        FailureCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        FailureCase{"{1:2}", "key must be a string at line 1 column 2"},
        FailureCase{"[1,", "EOF while parsing a value at line 1 column 4"},
        FailureCase{"\"abc", "EOF while parsing a value at line 1 column 5"},
        FailureCase{"+1", "expected value at line 1 column 1"},
        FailureCase{"NaN", "expected value at line 1 column 1"},
        FailureCase{"1.", "EOF while parsing a value at line 1 column 3"},
        FailureCase{"1.x", "invalid number at line 1 column 3"},
        FailureCase{"1e400", "number out of range at line 1 column 1"},
        FailureCase{"[0, 1.8e308]", "number out of range at line 1 column 5"},
        FailureCase{"\"a\\qb\"", "invalid escape at line 1 column 3"},
        FailureCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        FailureCase{std::string("[\"a\0\"]", 6), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        FailureCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        FailureCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        FailureCase{"\"\\udc00\"", "lone surrogate in hex escape at line 1 column 9"},
        FailureCase{"{\"\\udc00\": 1}", "lone surrogate in hex escape at line 1 column 10"},
        FailureCase{"\"\\ud800x\"", "lone surrogate in hex escape at line 1 column 2"}));

TEST(JsonParse, WhitespaceAroundValueIsAccepted) {
  // Whitespace before, inside and after the value is accepted.
  Value v = parse_ok(" \t\r\n {\"a\" : [ 1 , 2 ] } \n\t ");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.find("a")->as_array().size(), 2u);
}

TEST(JsonParse, StringsAreDecoded) {
  Value v = parse_ok(R"(["\u00e9\ud83d\ude00", "a\/b\"\\\b\f\n\r\t", "\u0000x", "é"])");
  const auto& a = v.as_array();
  EXPECT_EQ(a[0].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(a[1].as_string(), "a/b\"\\\b\f\n\r\t");
  EXPECT_EQ(a[2].as_string(), std::string("\0x", 2));
  EXPECT_EQ(a[3].as_string(), "\xc3\xa9");
}

TEST(JsonParse, ObjectKeepsRepeatedMembersInDocumentOrder) {
  // Repeated names are all kept in document order; none replaces another.
  Value v = parse_ok(R"({"b": 1, "a": true, "b": null, "c": {"b": 2}, "a": "x"})");
  const auto& members = v.as_object();
  ASSERT_EQ(members.size(), 5u);
  const char* names[] = {"b", "a", "b", "c", "a"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(members[i].name, names[i]);
  EXPECT_EQ(members[2].value.kind(), Kind::Null);
  EXPECT_EQ(members[4].value.as_string(), "x");
  // find gives the first member of a name, nothing for an absent name or a non-object.
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->as_unsigned(), 1u);
  EXPECT_TRUE(v.find("a")->as_bool());
  EXPECT_EQ(v.find("d"), nullptr);
  EXPECT_EQ(v.find("c")->find("b")->as_unsigned(), 2u);
  // find on a value that is not an object returns nullptr instead of failing.
  EXPECT_EQ(members[0].value.find("b"), nullptr);
}

TEST(JsonParse, NestedContainersKeepOrder) {
  // Empty containers and nesting keep the positions the text gave them.
  Value v = parse_ok(R"([[], {}, [1, [2, 3]], {"k": [4]}, "s"])");
  const auto& a = v.as_array();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a[0].as_array().empty());
  EXPECT_TRUE(a[1].as_object().empty());
  EXPECT_EQ(a[2].as_array()[1].as_array()[1].as_unsigned(), 3u);
  EXPECT_EQ(a[3].find("k")->as_array()[0].as_unsigned(), 4u);
  EXPECT_EQ(a[4].as_string(), "s");
}

// ---- nesting depth ----

std::string nested(int levels, bool objects) {
  // Example: nested(2, true) gives {"k":{"k":1}} and nested(2, false) gives [[1]].
  std::string s;
  for (int i = 0; i < levels; ++i) s += objects ? "{\"k\":" : "[";
  s += "1";
  for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

// 127 levels are accepted and 128 refused, for arrays and objects alike.
TEST(JsonDepth, AcceptsLevel127AndRefusesLevel128) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    EXPECT_TRUE(parse(nested(127, objects)).has_value());
    auto too_deep = parse(nested(128, objects));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
    EXPECT_EQ(too_deep.error().line, 1u);
  }
  auto arrays = parse(nested(128, false));
  // Column 129 is the position right after the 128th '['.
  EXPECT_EQ(arrays.error().display(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonDepth, SiblingsDoNotAddUp) {
  // 127 levels, then more containers at the same levels after closing some.
  std::string s = nested(127, false);
  // The substring drops the outer brackets of the 127-level array, and the new outer '[' restores
  // them. The objects inside that bracket then also reach 1 + 126 = 127 levels, so the deepest
  // level stays 127 while the total count of containers is far higher.
  s = "[" + s.substr(1, s.size() - 2) + "," + nested(126, true) + "]";
  EXPECT_TRUE(parse(s).has_value());
}

TEST(JsonDepth, LimitIsAParameter) {
  // A limit of n allows n levels of containers. A limit of 0 refuses any container but still
  // accepts a scalar.
  EXPECT_TRUE(parse("[[1]]", 2).has_value());
  EXPECT_FALSE(parse("[[[1]]]", 2).has_value());
  EXPECT_FALSE(parse("[]", 0).has_value());
  EXPECT_TRUE(parse("1", 0).has_value());
}

TEST(JsonDepth, VeryDeepInputFailsWithoutCrashing) {
  // A million unclosed '[' must fail at the limit, not nest that deep.
  std::string s(1'000'000, '[');
  auto v = parse(s);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

// ---- memory budget of the tree ----

constexpr const char kBudgetMessage[] = "value needs more memory than allowed for a text of this size";

// "[item,item,...,item]" with `count` items.
std::string repeated_array(const std::string& item, size_t count) {
  // The reserve is the exact final size: count items, count - 1 commas and two brackets. For
  // example, "0" three times gives "[0,0,0]", 3 × 2 + 1 = 7 bytes.
  std::string text = "[";
  text.reserve(count * (item.size() + 1) + 1);
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += item;
  }
  return text + "]";
}

TEST(JsonBudget, DenseTinyValuesBeyondTheAllowanceFailWhereTheBudgetRunsOut) {
  // 20 and 16 bytes of tree per byte of text; the one-pass reader and the event reader (all
  // texts beyond 16 MiB) agree.
  for (const auto& [item, count] : {std::pair<std::string, size_t>{"0", 3'000'000}, {"{\"\":0}", 1'000'000},
                                    {"0", 10'000'000}}) {
    std::string text = repeated_array(item, count);
    auto v = parse(text);
    ASSERT_FALSE(v.has_value()) << item;
    EXPECT_EQ(v.error().message, kBudgetMessage);
    EXPECT_EQ(v.error().line, 1u);
    EXPECT_GT(v.error().column, 1u);
    // The error falls partway through the text, where the budget ran out, not at its start or end.
    EXPECT_LT(v.error().column, text.size());
    // The 10-million-item text is about 20 MB, so only parse checks it. The smaller texts are also
    // checked for agreement between the readers.
    if (text.size() < (size_t{16} << 20)) expect_agreement(text);
  }
  // Invalid text before the budget runs out is reported as invalid.
  std::string text = "[1x" + repeated_array("0", 3'000'000);
  EXPECT_EQ(parse(text).error().display(), "expected `,` or `]` at line 1 column 3");
}

TEST(JsonBudget, DenseTextsBelowTheAllowanceAndLargePagesOfRecordsAreRead) {
  // About 1 MB of text, within the allowance.
  std::string zeros = repeated_array("0", 500'000);
  Value v = parse_ok(zeros);
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v.as_array().size(), 500'000u);
  expect_agreement(zeros);
  // Namespaces (about 7 bytes of tree per byte), read in one pass; branches beyond 16 MiB, read
  // by the event reader.
  std::string ns = "{\"name\":[\"sales\",\"eu\"],\"properties\":{\"owner\":\"ops\",\"tier\":\"1\"}}";
  std::string hash(64, 'a');
  std::string branch = "{\"name\":\"feature-1234\",\"hash\":\"" + hash + "\"}";
  // The namespace page is about 5 MB, so its agreement is checked. The branch page is about 23 MB,
  // so the size check skips expect_agreement for it.
  for (const auto& [record, count] : {std::pair<std::string, size_t>{ns, 80'000}, {branch, 240'000}}) {
    std::string page = "{\"data\":" + repeated_array(record, count) + ",\"metadata\":{\"pagination_token\":null}}";
    Value p = parse_ok(page);
    ASSERT_TRUE(p.is_object());
    ASSERT_NE(p.find("data"), nullptr);
    EXPECT_EQ(p.find("data")->as_array().size(), count);
    if (page.size() < (size_t{16} << 20)) expect_agreement(page);
  }
}

TEST(JsonBudget, PeakMemoryOfADenseBodyStaysASmallMultipleOfItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers change what memory is resident";
#endif
  // In a child process, so that earlier tests do not raise the peak already.
  pid_t child = fork();
  // A negative pid means fork failed.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 32 Mi items of "0," make the 64 MiB text.
    std::string text = repeated_array("0", size_t{32} << 20);  // 64 MiB
    long page_kb = sysconf(_SC_PAGESIZE) / 1024;
    long resident_pages = 0, size_pages = 0;
    // The second field of statm is the resident size in pages, taken after the text is built, so
    // the rise counts only the parse.
    FILE* statm = std::fopen("/proc/self/statm", "r");
    // Exit code 3 marks a statm that could not be read, which the parent sees as a nonzero status.
    if (!statm || std::fscanf(statm, "%ld %ld", &size_pages, &resident_pages) != 2) _exit(3);
    std::fclose(statm);
    auto v = parse(text);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux, so both sides are in KiB.
    long rise_kb = usage.ru_maxrss - resident_pages * page_kb;
    // About 14 bytes per byte of text (the tree up to its budget and the parser's copy of the
    // text); before the budget it took 41.
    bool ok = !v.has_value() && v.error().message == kBudgetMessage && rise_kb < 16 * 64 * 1024;
    if (!ok) std::fprintf(stderr, "peak rise %ld KiB\n", rise_kb);
    // _exit ends the child without running atexit handlers or gtest's teardown, and the exit code
    // carries the result to the parent.
    _exit(ok ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The parent passes only when the child exited normally with code 0.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- error forms ----

TEST(JsonParseError, DisplayAndDebugForms) {
  // display adds the position in words, while debug shows the message quoted with line and column.
  ParseError with_pos{"expected value", 3, 7};
  EXPECT_EQ(with_pos.display(), "expected value at line 3 column 7");
  EXPECT_EQ(with_pos.debug(), "Error(\"expected value\", line: 3, column: 7)");
  ParseError no_pos{"data did not match any variant of untagged enum RawApiResponse"};
  EXPECT_EQ(no_pos.display(), "data did not match any variant of untagged enum RawApiResponse");
  EXPECT_EQ(no_pos.debug(), "Error(\"data did not match any variant of untagged enum RawApiResponse\", line: 0, column: 0)");
  ParseError quoted{"a \"b\"\n", 1, 2};
  // debug escapes quotes and the newline inside the message.
  EXPECT_EQ(quoted.debug(), "Error(\"a \\\"b\\\"\\n\", line: 1, column: 2)");
}

// ---- descriptions ----

struct DescribeCase {
  std::string json;
  const char* text;
};

void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.json; }

class DescribeTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTest, DescribesFoundValue) { EXPECT_EQ(describe(parse_ok(GetParam().json)), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, DescribeTest,
    ::testing::Values(
        DescribeCase{"null", "unit value"}, DescribeCase{"true", "boolean `true`"},
        DescribeCase{"false", "boolean `false`"}, DescribeCase{"[1]", "sequence"}, DescribeCase{"{}", "map"},
        DescribeCase{"16", "integer `16`"}, DescribeCase{"18446744073709551615", "integer `18446744073709551615`"},
        DescribeCase{"-9223372036854775808", "integer `-9223372036854775808`"},
        DescribeCase{"1.5", "floating point `1.5`"}, DescribeCase{"5.0", "floating point `5.0`"},
        DescribeCase{"1e2", "floating point `100.0`"}, DescribeCase{"-0", "floating point `-0.0`"},
        DescribeCase{"0.1", "floating point `0.1`"}, DescribeCase{"1e-7", "floating point `0.0000001`"},
        DescribeCase{"1.25e21", "floating point `1250000000000000000000.0`"},
        DescribeCase{"18446744073709551616", "floating point `18446744073709552000.0`"},
        DescribeCase{"\"BRANCH_NOT_FOUND\"", "string \"BRANCH_NOT_FOUND\""},
        DescribeCase{R"("a\"b\\c")", R"(string "a\"b\\c")"},
        DescribeCase{R"("l1\nl2\t\r\u0000\u0001\u001f\u007f\u0085")", R"(string "l1\nl2\t\r\0\u{1}\u{1f}\u{7f}\u{85}")"},
        DescribeCase{"\"é/'\"", "string \"é/'\""}));

TEST(JsonDescribe, BuiltValues) {
  // Values built without parsing are described the same way as parsed ones.
  EXPECT_EQ(describe(Value::negative_int(-5)), "integer `-5`");
  EXPECT_EQ(describe(Value::floating(2.0)), "floating point `2.0`");
  // NaN and infinities, which parsing never produces, have names of their own.
  EXPECT_EQ(describe(Value::floating(std::nan(""))), "floating point `NaN`");
  EXPECT_EQ(describe(Value::floating(-INFINITY)), "floating point `-inf`");
  EXPECT_EQ(describe(Value::string("")), "string \"\"");
}

TEST(JsonQuoteDebug, EscapesOnlyWhatDebugFormsEscape) {
  // Valid multibyte UTF-8 passes through unchanged, while the C1 control U+009F is escaped. Bytes
  // that are not valid UTF-8, including a lead byte cut off at the end, become \xNN.
  struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {std::string("\0\t\n\r\x1b", 5), R"("\0\t\n\r\u{1b}")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xc2\x9f", R"("\u{9f}")"},
      {"a\xff" "b\xc3", R"("a\xffb\xc3")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out);
}

// ---- writer ----

TEST(JsonWriter, StringEscapes) {
  struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"\xc3\xa9 \xe2\x80\xa8", "\"\xc3\xa9 \xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    // quote and append_string must give the same text; append_string adds it after whatever the
    // string already holds.
    EXPECT_EQ(quote(c.in), c.out);
    std::string out = "x";
    append_string(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.out);
  }
}

TEST(JsonWriter, CompactRecord) {
  Writer w;
  // Each call returns the writer, so one chain builds the whole record, with no whitespace between
  // tokens.
  w.begin_object()
      .key("name")
      .string("t1")
      .key("metadata-location")
      .string("s3://b/m.json")
      .key("overwrite")
      .boolean(false)
      .key("props")
      .begin_object()
      .key("a")
      .string("1")
      .key("b")
      .string("2")
      .end_object()
      .key("list")
      .begin_array()
      .unsigned_int(18446744073709551615ull)
      .signed_int(-9223372036854775807ll - 1)
      .null()
      .begin_array()
      .end_array()
      .begin_object()
      .end_object()
      .end_array()
      .end_object();
  EXPECT_EQ(w.text(),
            R"({"name":"t1","metadata-location":"s3://b/m.json","overwrite":false,"props":{"a":"1","b":"2"},)"
            R"("list":[18446744073709551615,-9223372036854775808,null,[],{}]})");
  Writer empty;
  empty.begin_object().end_object();
  // take on an rvalue returns the finished text.
  EXPECT_EQ(std::move(empty).take(), "{}");
}

TEST(JsonWriter, FloatsReadBackAsFloats) {
  struct {
    double d;
    const char* out;
  } cases[] = {{1.0, "1.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {1e300, "1e+300"}, {1.5e-7, "1.5e-07"}};
  for (const auto& c : cases) {
    Writer w;
    w.floating(c.d);
    EXPECT_EQ(w.text(), c.out);
    Value back = parse_ok(w.text());
    ASSERT_TRUE(back.is_float()) << c.out;
    EXPECT_EQ(back.as_float(), c.d);
  }
  Writer w;
  w.begin_array().floating(std::nan("")).floating(INFINITY).end_array();
  // NaN and infinity have no JSON form, so each is written as null.
  EXPECT_EQ(w.text(), "[null,null]");
}

TEST(JsonWriter, RoundTripsParsedValues) {
  const char* texts[] = {
      R"({"a":1,"a":[true,false,null],"b":{"c":"d\n\u0001"},"e":-5,"f":2.5,"g":18446744073709551615})",
      R"([])",
      R"("\"")",
  };
  for (const char* t : texts) EXPECT_EQ(write(parse_ok(t)), t);
}

}  // namespace
}  // namespace morvane::json
