// Date-time and UUID texts shared by both roads: RFC 3339 forms and failures, epoch milliseconds,
// UUID forms and writing.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "common/datetime_text.h"
#include "common/uuid_text.h"

namespace morvane::common {
namespace {

// When at is empty the parse must fail, and failure is the exact error text expected.
struct DateCase {
  const char* text;
  std::optional<DateTime> at;
  const char* failure = "";
};

class DateTexts : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTexts, Parse) {
  auto r = parse_rfc3339(GetParam().text);
  if (GetParam().at) {
    ASSERT_TRUE(r) << GetParam().text << ": " << r.error();
    EXPECT_EQ(*r, *GetParam().at) << GetParam().text;
  } else {
    ASSERT_FALSE(r) << GetParam().text;
    EXPECT_EQ(r.error(), GetParam().failure) << GetParam().text;
  }
}

// Digits past nine in the fraction are truncated, so .1234567891234 gives 123456789 ns. An offset
// of -07:30 means UTC is 19:30, adding 27000 s, and +0200 without a colon subtracts 7200 s. A
// lowercase "utc", padding spaces and a space separator are accepted. Second 60 is kept as
// 23:59:59 with 1'000'000'000 ns.
INSTANTIATE_TEST_SUITE_P(
    Rfc3339, DateTexts,
    ::testing::Values(
        DateCase{"1970-01-01T00:00:00Z", DateTime{0, 0}},
        DateCase{"1969-12-31T23:59:59.999999999Z", DateTime{-1, 999'999'999}},
        DateCase{"2024-05-01T12:00:00.1234567891234Z", DateTime{1714564800, 123'456'789}},
        DateCase{"2024-05-01T12:00:00-07:30", DateTime{1714564800 + 27000, 0}},
        DateCase{"2024-05-01T12:00:00+0200", DateTime{1714557600, 0}},
        DateCase{"2024-05-01T12:00:00 utc  ", DateTime{1714564800, 0}},
        DateCase{"2024-05-01   12:00:00 Z", DateTime{1714564800, 0}},
        DateCase{"2024-02-29T00:00:00Z", DateTime{1709164800, 0}},
        DateCase{"2016-12-31T23:59:60Z", DateTime{1483228799, 1'000'000'000}},
        DateCase{"0000-01-01T00:00:00Z", DateTime{-62167219200, 0}},
        DateCase{"2024-05-01", std::nullopt, "premature end of input"},
        DateCase{"2024-05-01T12:00:00", std::nullopt, "premature end of input"},
        DateCase{"2024-05-01T12:00:00+02", std::nullopt, "premature end of input"},
        DateCase{"2024-05-01T12:00:00.", std::nullopt, "premature end of input"},
        DateCase{"", std::nullopt, "premature end of input"},
        DateCase{"2024-05-01X12:00:00Z", std::nullopt, "input contains invalid characters"},
        DateCase{"2024/05/01T12:00:00Z", std::nullopt, "input contains invalid characters"},
        DateCase{"2024-05-01T12:00:00Q", std::nullopt, "input contains invalid characters"},
        DateCase{"2024-05-01T12:00:00Z x", std::nullopt, "trailing input"},
        DateCase{"2024-13-01T12:00:00Z", std::nullopt, "input is out of range"},
        DateCase{"2023-02-29T12:00:00Z", std::nullopt, "input is out of range"},
        DateCase{"2024-05-01T24:00:00Z", std::nullopt, "input is out of range"},
        DateCase{"2024-05-01T12:00:61Z", std::nullopt, "input is out of range"},
        DateCase{"2024-05-01T12:00:00+24:00", std::nullopt, "input is out of range"}));

// Negative milliseconds floor to the second below: -1 ms is second -1 plus 999'000'000 ns. 8e15 ms
// still fits the time type, 1e16 ms does not, and both int64 limits are rejected.
TEST(Millis, RangeOfTheTimeType) {
  EXPECT_EQ(datetime_from_millis(0), (DateTime{0, 0}));
  EXPECT_EQ(datetime_from_millis(-1), (DateTime{-1, 999'000'000}));
  EXPECT_TRUE(datetime_from_millis(8'000'000'000'000'000));
  EXPECT_FALSE(datetime_from_millis(10'000'000'000'000'000));
  EXPECT_FALSE(datetime_from_millis(INT64_MIN));
  EXPECT_FALSE(datetime_from_millis(INT64_MAX));
}

// The hyphenated lowercase form round-trips unchanged. Each rejected text is a valid UUID with a
// trailing hyphen, misplaced hyphens or extra characters, or a urn prefix followed by trailing
// garbage.
TEST(UuidText, FormsAndWriting) {
  auto a = parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_TRUE(a);
  EXPECT_EQ(format_uuid(*a), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  for (const char* bad : {"67e55044-10b1-426f-9247-bb680e5fe0c8-", "67e55044-10b1-426f-9247bb680e5fe0c8a",
                          "67e5504410b1-426f-9247-bb680e5fe0c8000", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8XXXX"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvane::common
