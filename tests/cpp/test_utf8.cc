// Well-formed UTF-8: decoding one sequence and finding the first byte outside one.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <string_view>

#include "util/utf8.h"

namespace morvane {
namespace {

constexpr size_t npos = std::string_view::npos;

struct DecodeCase {
  std::string_view bytes;
  size_t length;   // 0: not a well-formed sequence
  uint32_t cp = 0;
};

TEST(Utf8, DecodesOneSequenceAtTheEdgesOfEachLength) {
  for (const DecodeCase& c : {
           DecodeCase{std::string_view("\0", 1), 1, 0x00},
           DecodeCase{"\x7f", 1, 0x7F},
           DecodeCase{"\xc2\x80", 2, 0x80},
           DecodeCase{"\xdf\xbf", 2, 0x7FF},
           DecodeCase{"\xe0\xa0\x80", 3, 0x800},
           DecodeCase{"\xed\x9f\xbf", 3, 0xD7FF},
           DecodeCase{"\xee\x80\x80", 3, 0xE000},
           DecodeCase{"\xef\xbf\xbf", 3, 0xFFFF},
           DecodeCase{"\xf0\x90\x80\x80", 4, 0x10000},
           DecodeCase{"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
           DecodeCase{"\x80", 0},              // continuation byte first
           DecodeCase{"\xc0\x80", 0},          // overlong NUL
           DecodeCase{"\xc1\xbf", 0},          // overlong two-byte form
           DecodeCase{"\xe0\x9f\xbf", 0},      // overlong three-byte form
           DecodeCase{"\xed\xa0\x80", 0},      // surrogate U+D800
           DecodeCase{"\xed\xbf\xbf", 0},      // surrogate U+DFFF
           DecodeCase{"\xf0\x8f\xbf\xbf", 0},  // overlong four-byte form
           DecodeCase{"\xf4\x90\x80\x80", 0},  // past U+10FFFF
           DecodeCase{"\xf5\x80\x80\x80", 0},
           DecodeCase{"\xff", 0},
           DecodeCase{"\xe2\x82", 0},           // cut short
           DecodeCase{"\xe2\x82\x41", 0},       // not a continuation byte
       }) {
    uint32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.length) << testing::PrintToString(std::string(c.bytes));
    if (c.length != 0) EXPECT_EQ(cp, c.cp) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8, DecodesAtAnOffset) {
  uint32_t cp = 0;
  EXPECT_EQ(decode_utf8("ab\xe2\x82\xac", 2, cp), 3u);
  EXPECT_EQ(cp, 0x20ACu);
}

struct OffsetCase {
  std::string_view text;
  size_t offset;
};

TEST(Utf8, FindsTheFirstByteOutsideAWellFormedSequence) {
  for (const OffsetCase& c : {
           OffsetCase{"", npos},
           OffsetCase{"plain ascii, longer than one eight-byte word", npos},
           OffsetCase{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", npos},
           OffsetCase{"\xff", 0},
           OffsetCase{"abcdefgh\xff", 8},           // right after a whole ASCII word
           OffsetCase{"abcdefg\xc3\xa9\xed\xa0\x80", 9},  // a surrogate after a word with a non-ASCII byte
           OffsetCase{"abcdefghijklmno\xe2\x82", 15},  // cut short at the end
           OffsetCase{"\xc3\xa9\xc3", 2},
       }) {
    EXPECT_EQ(invalid_utf8_offset(c.text), c.offset) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(is_utf8(c.text), c.offset == npos) << testing::PrintToString(std::string(c.text));
  }
}

// Text forms walk possibly broken text code point by code point: a byte that starts no
// well-formed sequence (a lead byte followed by a non-continuation byte included) is one U+FFFD.
TEST(Utf8, LossyDecodingStepsOverBrokenBytesOneAtATime) {
  std::string_view text = "a\xc3\xa9\xe2(\xf8\x80\xf0\x9f\x98\x80";
  std::vector<uint32_t> cps;
  for (size_t i = 0, len = 0; i < text.size(); i += len) cps.push_back(decode_utf8_lossy(text, i, len));
  EXPECT_EQ(cps, (std::vector<uint32_t>{'a', 0xE9, 0xFFFD, '(', 0xFFFD, 0xFFFD, 0x1F600}));
}

TEST(Utf8, LossyTextReplacesEachMaximalBrokenStartOnce) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},                      // one start of a 3-byte sequence
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                        // cut at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // never a start: byte by byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xFF\xF4\x90", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8, EncodesEveryLength) {
  std::string out;
  for (uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0x10FFFFu}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
  EXPECT_TRUE(is_utf8(out));
}

}  // namespace
}  // namespace morvane
