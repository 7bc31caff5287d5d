// The quoted text form of reprs, failure texts and status texts, and the cut that bounds a value
// shown in a message.
#include <gtest/gtest.h>

#include <string>

#include "util/quoting.h"

namespace morvane {
namespace {

struct QuoteCase {
  const char* what;
  std::string in;
  std::string out;  // between the double quotes
};

class QuotedForm : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedForm, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(quote_text(GetParam().in), "\"" + GetParam().out + "\"") << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Characters, QuotedForm,
    ::testing::Values(
        QuoteCase{"empty", "", ""},
        QuoteCase{"printable ASCII, the single quote included", "it's a ~test~ {x}", "it's a ~test~ {x}"},
        QuoteCase{"backslash and double quote", "a\"b\\c", "a\\\"b\\\\c"},
        QuoteCase{"the four short escapes", std::string("t\tr\rn\n0\0", 8), "t\\tr\\rn\\n0\\0"},
        QuoteCase{"other C0 controls and DEL", "\x01\x1b\x1f\x7f", "\\u{1}\\u{1b}\\u{1f}\\u{7f}"},
        QuoteCase{"C1 controls", "a\xc2\x85" "b\xc2\x9b" "c\xc2\x80\xc2\x9f", "a\\u{85}b\\u{9b}c\\u{80}\\u{9f}"},
        QuoteCase{"spaces other than the plain one", "\xc2\xa0\xe2\x80\x80\xe3\x80\x80 ", "\\u{a0}\\u{2000}\\u{3000} "},
        QuoteCase{"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u{2028}\\u{2029}"},
        QuoteCase{"format characters", "\xc2\xad\xe2\x80\x8b\xef\xbb\xbf\xf3\xa0\x80\x81",
                  "\\u{ad}\\u{200b}\\u{feff}\\u{e0001}"},
        QuoteCase{"private use and unassigned", "\xee\x80\x80\xf4\x8f\xbf\xbd\xcd\xb8",
                  "\\u{e000}\\u{10fffd}\\u{378}"},
        QuoteCase{"nonspacing and enclosing marks", "e\xcc\x81x\xe2\x83\x9d", "e\\u{301}x\\u{20dd}"},
        QuoteCase{"other grapheme extenders", "\xe0\xa6\xbe\xe2\x80\x8c\xf0\x9d\x85\xa5\xf3\xa0\x80\xa0",
                  "\\u{9be}\\u{200c}\\u{1d165}\\u{e0020}"},
        QuoteCase{"printable letters, symbols and emoji", "\xc3\xa9 \xe6\x97\xa5 \xe2\x82\xac \xf0\x9f\x98\x80",
                  "\xc3\xa9 \xe6\x97\xa5 \xe2\x82\xac \xf0\x9f\x98\x80"},
        QuoteCase{"the edges of the table", "\xc2\xa1\xf4\x8f\xbf\xbf", "\xc2\xa1\\u{10ffff}"},
        QuoteCase{"bytes that are not UTF-8", "a\xff" "b\xc3" "c\xed\xa0\x80", "a\\xffb\\xc3c\\xed\\xa0\\x80"}),
    [](const ::testing::TestParamInfo<QuoteCase>& info) { return "case" + std::to_string(info.index); });

TEST(CutText, KeepsTheFirstCharactersAndMarksTheCut) {
  struct Case {
    size_t max;
    std::string pieces[3];
    std::string expected;
  };
  const Case cases[] = {
      {5, {"abc", "de", ""}, "abcde"},                 // exactly the limit: not cut
      {5, {"abc", "def", "ghi"}, "abcde..."},          // cut inside the second piece
      {3, {"\xc3\xa9\xe6\x97\xa5", "\xf0\x9f\x98\x80", "x"}, "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80..."},
      {2, {"a\xff", "b", ""}, "a\xff..."},             // a broken byte counts as one character
      {0, {"", "", ""}, ""},
      {0, {"a", "", ""}, "..."},
  };
  for (const Case& c : cases) {
    CutText text(c.max);
    for (const std::string& piece : c.pieces) text.append(piece);
    EXPECT_EQ(std::move(text).finish(), c.expected) << c.expected;
  }
}

TEST(CutText, QuotesOnlyWhatItCanKeep) {
  struct Case {
    size_t max;
    std::string prefix;
    std::string quoted;
    std::string expected;
  };
  const Case cases[] = {
      {10, "S(", "abc", "S(\"abc\""},
      {7, "S(", "abc", "S(\"abc\""},            // opening quote, three letters, closing quote: 7
      {6, "S(", "abc", "S(\"abc..."},           // the closing quote is past the cut
      {6, "S(", "abcdefgh", "S(\"abc..."},
      {8, "", "\t\xc2\x85x", "\"\\t\\u{85..."},  // an escape is cut like any other text
      {9, "", "a\"b", "\"a\\\"b\""},
  };
  for (const Case& c : cases) {
    CutText text(c.max);
    text.append(c.prefix);
    text.append_quoted(c.quoted);
    EXPECT_EQ(std::move(text).finish(), c.expected) << c.expected;
  }
}

TEST(CutText, AHugeTextIsNotQuotedWhole) {
  // The quoted form of a text much longer than the limit is the quoted form of its start.
  const std::string huge(size_t{64} << 20, '\x01');
  CutText text(1024);
  text.append_quoted(huge);
  EXPECT_TRUE(text.full());
  std::string expected = "\"";
  while (expected.size() < 1024) expected += "\\u{1}";
  expected.resize(1024);
  EXPECT_EQ(std::move(text).finish(), expected + "...");
}

}  // namespace
}  // namespace morvane
