// The texts of values in the CSV and JSON files: Arrow's own text wherever Arrow formats a value,
// the same form past what Arrow formats (years outside 0-9999, every decimal scale, times past a
// day), nulls of the null type and inside dictionaries, extension columns as their storage, and
// never a placeholder of a formatter as a value.
#include <absl/time/time.h>
#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/compute/cast.h>
#include <arrow/extension/opaque.h>
#include <arrow/extension/uuid.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <rapidjson/document.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "flight/result_files.h"
#include "flight/value_text.h"
#include "flight/zone_offsets.h"
#include "flight_test_support.h"

namespace morvane::flight {
namespace {

using morvane::testing::array;
using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;


// An array of a fixed-width type from the raw values of its storage, all valid.
template <class T>
std::shared_ptr<arrow::Array> raw(const std::shared_ptr<arrow::DataType>& type, const std::vector<T>& values) {
  auto buffer = arrow::Buffer::FromVector(values);
  auto length = static_cast<int64_t>(values.size() * sizeof(T) / static_cast<size_t>(type->byte_width()));
  return arrow::MakeArray(arrow::ArrayData::Make(type, length, {nullptr, buffer}, 0));
}

std::shared_ptr<arrow::Array> extension(const std::shared_ptr<arrow::DataType>& type,
                                        const std::shared_ptr<arrow::Array>& storage) {
  return arrow::ExtensionType::WrapArray(type, storage);
}

// The text ValueText gives each value ("null" for a null).
std::vector<std::string> texts_of(const std::shared_ptr<arrow::Array>& values) {
  auto text = ValueText::make(values);
  if (!text.ok()) throw std::runtime_error(text.status().ToString());
  std::vector<std::string> out;
  for (int64_t row = 0; row < values->length(); ++row) {
    std::string value;
    if (text->is_null(row)) {
      value = "null";
    } else {
      text->append(row, value);
    }
    out.push_back(value);
  }
  return out;
}

// Arrow's cast to string of each value.
std::vector<std::string> arrow_texts_of(const std::shared_ptr<arrow::Array>& values) {
  auto cast = arrow::compute::Cast(*values, arrow::utf8());
  if (!cast.ok()) throw std::runtime_error(cast.status().ToString());
  std::vector<std::string> out;
  const auto& strings = static_cast<const arrow::StringArray&>(**cast);
  for (int64_t row = 0; row < strings.length(); ++row) out.push_back(strings.GetString(row));
  return out;
}

struct Written {
  bool ok;
  std::string error;
  std::string bytes;
};

Written write(FileFormat format, const std::string& path, const std::shared_ptr<arrow::RecordBatch>& batch) {
  bool given = false;
  auto written = write_result_file(format, path, batch->schema(),
                                   [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                                     if (given) return nullptr;
                                     given = true;
                                     return batch;
                                   });
  return Written{bool(written), written ? std::string() : written.error().text,
                 std::filesystem::exists(path) ? read_file(path) : std::string()};
}

std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<std::string>& names,
                                             const std::vector<std::shared_ptr<arrow::Array>>& columns) {
  arrow::FieldVector fields;
  for (size_t i = 0; i < names.size(); ++i) fields.push_back(arrow::field(names[i], columns[i]->type()));
  return arrow::RecordBatch::Make(arrow::schema(fields), columns.empty() ? 0 : columns[0]->length(), columns);
}

constexpr int64_t kMin64 = INT64_MIN, kMax64 = INT64_MAX;
constexpr int32_t kMin32 = INT32_MIN, kMax32 = INT32_MAX;
constexpr int64_t kYear0 = -62'167'219'200;      // 0000-01-01 00:00:00 UTC, in seconds
constexpr int64_t kYear10000 = 253'402'300'800;  // 10000-01-01 00:00:00 UTC, in seconds
constexpr int64_t kYear1910 = -1'893'456'000;    // 1910-01-01 00:00:00 UTC, in seconds
constexpr int64_t kYear2038 = 2'145'916'800;     // 2038-01-01 00:00:00 UTC, in seconds
const arrow::TimeUnit::type kUnits[] = {arrow::TimeUnit::SECOND, arrow::TimeUnit::MILLI, arrow::TimeUnit::MICRO,
                                        arrow::TimeUnit::NANO};
int64_t per_second(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return 1;
    case arrow::TimeUnit::MILLI: return 1'000;
    case arrow::TimeUnit::MICRO: return 1'000'000;
    default: return 1'000'000'000;
  }
}

// ----- where Arrow formats a value, ours is the same text ------------------------------------------

// Values spread over [low, high] with both ends and the values around 0.
std::vector<int64_t> spread(int64_t low, int64_t high, std::mt19937_64& random) {
  std::vector<int64_t> out{low, high};
  for (int64_t near : {int64_t{-1}, int64_t{0}, int64_t{1}}) {
    if (near >= low && near <= high) out.push_back(near);
  }
  std::uniform_int_distribution<int64_t> any(low, high);
  for (int i = 0; i < 400; ++i) out.push_back(any(random));
  return out;
}

TEST(ValueTexts, DatesTimesAndTimestampsAsArrowWritesThemInItsRange) {
  std::mt19937_64 random(20240501);
  // Days of the years 0 to 9999.
  auto days = spread(kYear0 / 86400, kYear10000 / 86400 - 1, random);
  std::vector<int32_t> days32(days.begin(), days.end());
  std::vector<int64_t> days64;
  for (int64_t d : days) days64.push_back(d * 86'400'000);
  EXPECT_EQ(texts_of(raw(arrow::date32(), days32)), arrow_texts_of(raw(arrow::date32(), days32)));
  EXPECT_EQ(texts_of(raw(arrow::date64(), days64)), arrow_texts_of(raw(arrow::date64(), days64)));

  for (auto unit : kUnits) {
    SCOPED_TRACE(unit);
    int64_t per = per_second(unit);
    auto times = spread(0, 86400 * per - 1, random);
    if (unit == arrow::TimeUnit::SECOND || unit == arrow::TimeUnit::MILLI) {
      std::vector<int32_t> narrow(times.begin(), times.end());
      EXPECT_EQ(texts_of(raw(arrow::time32(unit), narrow)), arrow_texts_of(raw(arrow::time32(unit), narrow)));
    } else {
      EXPECT_EQ(texts_of(raw(arrow::time64(unit), times)), arrow_texts_of(raw(arrow::time64(unit), times)));
    }
    auto durations = spread(kMin64, kMax64, random);
    EXPECT_EQ(texts_of(raw(arrow::duration(unit), durations)), arrow_texts_of(raw(arrow::duration(unit), durations)));

    // Instants whose local date lies in the years 0 to 9999 in every zone below (a day off each end).
    // Nanoseconds span 1677 to 2262, but not to their ends: Arrow's text of a local time past the
    // int64 range wraps around to the other end (ours are in the table of extremes below).
    int64_t low = per == 1'000'000'000 ? kMin64 + 86'400 * per : (kYear0 + 86400) * per;
    int64_t high = per == 1'000'000'000 ? kMax64 - 86'400 * per : (kYear10000 - 86400) * per;
    auto instants = spread(low, high, random);
    for (const char* zone : {"", "UTC", "Etc/UTC", "+05:30", "-23:59", "+0000"}) {
      SCOPED_TRACE(zone);
      auto type = arrow::timestamp(unit, zone);
      EXPECT_EQ(texts_of(raw(type, instants)), arrow_texts_of(raw(type, instants)));
    }
    // Named zones where Arrow's database holds their rules in full and their offsets are whole
    // minutes: after every local mean time of these zones, up to the last transition it keeps
    // (2037). Other years are in the table of extremes below.
    auto ruled = spread(kYear1910 * per, kYear2038 * per, random);
    // Around the changes of daylight saving time in 2024.
    for (int64_t second : {int64_t{1710054000}, int64_t{1730613600}}) {
      for (int64_t step = -3; step <= 3; ++step) ruled.push_back((second + step * 1800) * per + per / 3);
    }
    for (const char* zone : {"America/New_York", "Europe/London", "Asia/Kolkata", "Australia/Lord_Howe"}) {
      SCOPED_TRACE(zone);
      auto type = arrow::timestamp(unit, zone);
      EXPECT_EQ(texts_of(raw(type, ruled)), arrow_texts_of(raw(type, ruled)));
    }
  }
}

TEST(ValueTexts, DecimalsAsArrowWritesThemInItsRange) {
  std::mt19937_64 random(7);
  struct Width {
    int32_t precision;
    int bytes;
    std::shared_ptr<arrow::DataType> (*make)(int32_t, int32_t);
  };
  auto make32 = [](int32_t p, int32_t s) { return arrow::decimal32(p, s); };
  auto make64 = [](int32_t p, int32_t s) { return arrow::decimal64(p, s); };
  auto make128 = [](int32_t p, int32_t s) { return arrow::decimal128(p, s); };
  auto make256 = [](int32_t p, int32_t s) { return arrow::decimal256(p, s); };
  for (const Width& width :
       {Width{9, 4, make32}, Width{18, 8, make64}, Width{38, 16, make128}, Width{76, 32, make256}}) {
    // Unscaled values: 0, ±1, powers of ten, the least and the greatest, random bytes of every length.
    std::vector<std::vector<uint8_t>> values;
    auto from_int = [&](int64_t v) {
      std::vector<uint8_t> bytes(static_cast<size_t>(width.bytes), v < 0 ? 0xff : 0);
      std::memcpy(bytes.data(), &v, std::min<size_t>(8, bytes.size()));
      values.push_back(bytes);
    };
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{10}, int64_t{-100}, int64_t{12345},
                      int64_t{999999999}, int64_t{-1000000}}) {
      from_int(v);
    }
    std::vector<uint8_t> most(static_cast<size_t>(width.bytes), 0xff), least(static_cast<size_t>(width.bytes), 0);
    most.back() = 0x7f;
    least.back() = 0x80;
    values.push_back(most);
    values.push_back(least);
    for (int i = 0; i < 60; ++i) {
      std::vector<uint8_t> bytes(static_cast<size_t>(width.bytes), 0);
      size_t used = 1 + random() % bytes.size();
      for (size_t b = 0; b < used; ++b) bytes[b] = static_cast<uint8_t>(random());
      if (random() % 2 == 0) {  // negative: sign-extended
        for (size_t b = used; b < bytes.size(); ++b) bytes[b] = 0xff;
      }
      values.push_back(bytes);
    }
    std::vector<uint8_t> storage;
    for (const auto& v : values) storage.insert(storage.end(), v.begin(), v.end());
    for (int32_t scale = -width.precision; scale <= width.precision; ++scale) {
      SCOPED_TRACE(width.make(width.precision, scale)->ToString());
      auto decimals = raw(width.make(width.precision, scale), storage);
      EXPECT_EQ(texts_of(decimals), arrow_texts_of(decimals));
    }
  }
}

// ----- past what Arrow formats: the same form, extended -------------------------------------------

struct Extreme {
  std::shared_ptr<arrow::DataType> type;
  int64_t value;
  const char* text;
};

void PrintTo(const Extreme& c, std::ostream* os) { *os << c.type->ToString() << " " << c.value; }

class Extremes : public ::testing::TestWithParam<Extreme> {};

TEST_P(Extremes, WrittenAsTheValueItself) {
  const Extreme& c = GetParam();
  auto values = c.type->byte_width() == 4 ? raw(c.type, std::vector<int32_t>{static_cast<int32_t>(c.value)})
                                          : raw(c.type, std::vector<int64_t>{c.value});
  EXPECT_EQ(texts_of(values), std::vector<std::string>{c.text}) << c.type->ToString() << " " << c.value;
}

auto ts(arrow::TimeUnit::type unit, const char* zone = "") { return arrow::timestamp(unit, zone); }
constexpr auto kS = arrow::TimeUnit::SECOND;
constexpr auto kMs = arrow::TimeUnit::MILLI;
constexpr auto kUs = arrow::TimeUnit::MICRO;
constexpr auto kNs = arrow::TimeUnit::NANO;

INSTANTIATE_TEST_SUITE_P(
    ValueTexts, Extremes,
    ::testing::Values(
        // Dates: years past 9999 get a "+", years before 0 a "-", both at least four digits.
        Extreme{arrow::date32(), kMax32, "+5881580-07-11"}, Extreme{arrow::date32(), kMin32, "-5877641-06-23"},
        Extreme{arrow::date32(), 2932896, "9999-12-31"}, Extreme{arrow::date32(), 2932897, "+10000-01-01"},
        Extreme{arrow::date32(), -719528, "0000-01-01"}, Extreme{arrow::date32(), -719529, "-0001-12-31"},
        Extreme{arrow::date32(), -719528 - 3652425, "-10000-01-01"},
        Extreme{arrow::date64(), kMax64, "+292278994-08-17"}, Extreme{arrow::date64(), kMin64, "-292275055-05-16"},
        Extreme{arrow::date64(), kYear10000 * 1000, "+10000-01-01"},
        // A date64 within a day is the date of that instant.
        Extreme{arrow::date64(), -1, "1969-12-31"}, Extreme{arrow::date64(), 86'400'000 - 1, "1970-01-01"},
        // Timestamps of every unit, from the least to the greatest value; 'infinity' arrives as the greatest.
        Extreme{ts(kS), kMax64, "+292277026596-12-04 15:30:07"},
        Extreme{ts(kS), kMin64, "-292277022657-01-27 08:29:52"},
        Extreme{ts(kMs), kMax64, "+292278994-08-17 07:12:55.807"},
        Extreme{ts(kMs), kMin64, "-292275055-05-16 16:47:04.192"},
        Extreme{ts(kUs), kMax64, "+294247-01-10 04:00:54.775807"},
        Extreme{ts(kUs), kMin64, "-290308-12-21 19:59:05.224192"},
        Extreme{ts(kNs), kMax64, "2262-04-11 23:47:16.854775807"},
        Extreme{ts(kNs), kMin64, "1677-09-21 00:12:43.145224192"},
        Extreme{ts(kS), kYear10000, "+10000-01-01 00:00:00"}, Extreme{ts(kS), kYear0 - 1, "-0001-12-31 23:59:59"},
        Extreme{ts(kMs), -1, "1969-12-31 23:59:59.999"},
        // With a time zone: "Z" for UTC, the zone's offset at that instant otherwise; a named zone keeps
        // its first offset (New York's local mean time, -04:56:02) before its first change and follows
        // the rule its zone file ends with after its last one, in every year.
        Extreme{ts(kUs, "UTC"), kMax64, "+294247-01-10 04:00:54.775807Z"},
        Extreme{ts(kUs, "UTC"), kMin64, "-290308-12-21 19:59:05.224192Z"},
        Extreme{ts(kS, "UTC"), 1'200'110'860'800, "+40000-01-01 00:00:00Z"},
        Extreme{ts(kS, "UTC"), kMax64, "+292277026596-12-04 15:30:07Z"},
        Extreme{ts(kUs, "America/New_York"), kMax64, "+294247-01-09 23:00:54.775807-0500"},
        Extreme{ts(kUs, "America/New_York"), kMin64, "-290308-12-21 15:03:05.224192-0456"},
        Extreme{ts(kS, "America/New_York"), kMax64, "+292277026596-12-04 10:30:07-0500"},
        Extreme{ts(kS, "America/New_York"), kMin64, "-292277022657-01-27 03:33:52-0456"},
        Extreme{ts(kMs, "America/New_York"), kMax64, "+292278994-08-17 03:12:55.807-0400"},
        Extreme{ts(kNs, "America/New_York"), kMin64, "1677-09-20 19:16:43.145224192-0456"},
        // Daylight saving time past 2037, the last year Arrow's database holds: in both hemispheres,
        // at a change of 2040 to the second, and past 9999 (summer time in New York in the year 10000).
        Extreme{ts(kS, "America/New_York"), 2'161'598'400, "2038-07-01 08:00:00-0400"},
        Extreme{ts(kUs, "America/New_York"), 10'429'473'600'000'000, "2300-07-01 08:00:00.000000-0400"},
        Extreme{ts(kS, "America/New_York"), 2'215'061'999, "2040-03-11 01:59:59-0500"},
        Extreme{ts(kS, "America/New_York"), 2'215'062'000, "2040-03-11 03:00:00-0400"},
        Extreme{ts(kS, "America/New_York"), 253'386'446'400, "9999-07-01 08:00:00-0400"},
        Extreme{ts(kS, "America/New_York"), 253'418'068'800, "+10000-07-01 08:00:00-0400"},
        Extreme{ts(kS, "Europe/Oslo"), 2'540'289'600, "2050-07-01 14:00:00+0200"},
        Extreme{ts(kS, "Europe/Oslo"), 2'524'651'200, "2050-01-01 13:00:00+0100"},
        Extreme{ts(kMs, "Australia/Sydney"), 2'208'988'800'000, "2040-01-01 11:00:00.000+1100"},
        Extreme{ts(kMs, "Australia/Sydney"), 2'224'713'600'000, "2040-07-01 10:00:00.000+1000"},
        Extreme{ts(kS, "Australia/Lord_Howe"), 4'118'083'200, "2100-07-01 10:30:00+1030"},
        // An offset with seconds (a local mean time, Amsterdam's +00:19:32 until 1937, Monrovia's
        // -00:44:30 until 1972) is written in whole minutes, toward zero, and the local time is the
        // instant plus the offset written: the text names the exact instant.
        Extreme{ts(kS, "America/New_York"), -5'364'619'200, "1800-01-01 07:04:00-0456"},
        Extreme{ts(kNs, "America/New_York"), -5'364'619'200'000'000'000 + 5, "1800-01-01 07:04:00.000000005-0456"},
        Extreme{ts(kS, "America/New_York"), -8'520'292'800, "1700-01-01 07:04:00-0456"},
        Extreme{ts(kS, "America/New_York"), -2'717'650'801, "1883-11-18 12:03:59-0456"},
        Extreme{ts(kS, "America/New_York"), -2'717'650'800, "1883-11-18 12:00:00-0500"},
        Extreme{ts(kS, "Europe/Amsterdam"), -1'041'336'000, "1937-01-01 12:19:00+0019"},
        Extreme{ts(kUs, "Africa/Monrovia"), 47'217'600'000'000, "1971-07-01 11:16:00.000000-0044"},
        Extreme{ts(kS, "Africa/Accra"), -2'208'945'600, "1900-01-01 12:00:00+0000"},
        Extreme{ts(kNs, "+05:30"), kMax64, "2262-04-12 05:17:16.854775807+0530"},
        Extreme{ts(kS, "America/New_York"), kYear10000, "9999-12-31 19:00:00-0500"},
        Extreme{ts(kS, "Asia/Kolkata"), kYear10000 - 1, "+10000-01-01 05:29:59+0530"},
        Extreme{ts(kUs, "+05:30"), kMax64, "+294247-01-10 09:30:54.775807+0530"},
        Extreme{ts(kUs, "+05:30"), kMin64, "-290308-12-22 01:29:05.224192+0530"},
        // Times of day past the day (24:00:00 is a time of day in some databases) or before it.
        Extreme{arrow::time64(kUs), 86'400'000'000, "24:00:00.000000"},
        Extreme{arrow::time32(kS), -1, "-00:00:01"}, Extreme{arrow::time32(kS), 90000, "25:00:00"},
        Extreme{arrow::time32(kMs), kMax32, "596:31:23.647"}, Extreme{arrow::time32(kMs), kMin32, "-596:31:23.648"},
        Extreme{arrow::time64(kNs), kMin64, "-2562047:47:16.854775808"},
        Extreme{arrow::time64(kUs), kMax64, "2562047788:00:54.775807"},
        // Durations: their count of units.
        Extreme{arrow::duration(kNs), kMin64, "-9223372036854775808"},
        Extreme{arrow::duration(kS), kMax64, "9223372036854775807"}));

// The offsets of named zones are Abseil's own (as Python's zoneinfo has them; see
// tests/test_query_batches.py) at any instant, far past the year 9999 too: zones whose summer time
// goes on, ended or began after 2037 in their files, with changes of 30 minutes, negative summer
// time, and local mean times.
TEST(ValueTexts, ZoneOffsetsAreThoseOfTheZonesFullRules) {
  std::mt19937_64 random(1883);
  std::uniform_int_distribution<int64_t> years_0_to_9999(kYear0, kYear10000 - 1);
  std::uniform_int_distribution<int64_t> near(kYear1910, kYear2038 + 500LL * 365 * 86400);
  std::uniform_int_distribution<int64_t> past_9999(kYear10000, 1'000'000'000'000'000);
  for (const char* zone : {"America/New_York", "Europe/Oslo", "Australia/Sydney", "Australia/Lord_Howe",
                           "Africa/Casablanca", "Africa/Cairo", "America/Santiago", "Asia/Tehran", "Europe/Dublin",
                           "Asia/Kolkata", "Pacific/Apia", "Antarctica/Troll", "America/Sao_Paulo", "Africa/Monrovia",
                           "Etc/GMT+5", "EST5EDT"}) {
    SCOPED_TRACE(zone);
    absl::TimeZone expected;
    ASSERT_TRUE(absl::LoadTimeZone(zone, &expected));
    auto offsets = ZoneOffsets::make(zone);
    ASSERT_TRUE(offsets.ok()) << offsets.status().ToString();
    for (int i = 0; i < 30000; ++i) {
      int64_t second = i % 3 == 0 ? years_0_to_9999(random) : i % 3 == 1 ? near(random) : past_9999(random);
      ASSERT_EQ(offsets->at(second), expected.At(absl::FromUnixSeconds(second)).offset) << second;
    }
  }
}

// Big-endian, as zone files hold their numbers.
void put_number(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A zone file of version 2 with these changes (an instant and the index of its offset), all named
// "ZZZ", and no rule after the last. Readers of version 2 skip the 32-bit part, kept to one offset.
std::string zone_file(const std::vector<std::pair<int64_t, uint8_t>>& changes, const std::vector<int32_t>& offsets) {
  auto header = [](std::string& out, size_t change_count, size_t offset_count) {
    out += "TZif2";
    out.append(15, '\0');
    for (size_t count : {size_t{0}, size_t{0}, size_t{0}, change_count, offset_count, size_t{4}}) {
      put_number(out, count, 4);
    }
  };
  std::string out;
  header(out, 0, 1);
  out.append(6, '\0');
  out.append("ZZZ\0", 4);
  header(out, changes.size(), offsets.size());
  for (const auto& [at, index] : changes) put_number(out, static_cast<uint64_t>(at), 8);
  for (const auto& [at, index] : changes) out.push_back(static_cast<char>(index));
  for (int32_t offset : offsets) {
    put_number(out, static_cast<uint32_t>(offset), 4);
    out.append(2, '\0');  // not summer time; the name at 0
  }
  out.append("ZZZ\0", 4);
  out += "\n\n";
  return out;
}

// Runs `body` in a child process, which exits with its result (102 when memory ran out), bounded by
// a deadline of 20 s and by an address space 256 MiB above the one it starts with: a search that
// never ends, which grows its tables at about 100 MB/s, fails the case in seconds instead of running
// into ctest's timeout. The child's exit code, or -signal.
int in_bounded_child(const std::function<int()>& body) {
  pid_t child = fork();
  if (child < 0) return -1000;
  if (child == 0) {
    alarm(20);
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(100);
    std::fclose(statm);
    rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    struct rlimit limit {room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(101);
    int code = 103;
    try {
      code = body();
    } catch (const std::bad_alloc&) {
      code = 102;
    } catch (...) {
    }
    _exit(code);  // never back into the test runner of the parent's copy
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1001;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A zone of the system's, whose file Abseil reads from the folder in TZDIR, where the case writes
// its own (Arrow reads the system's database). Abseil keeps each zone it has read, so no other
// test reads these.
struct CraftedZone {
  const char* zone;
  std::vector<std::pair<int64_t, uint8_t>> changes;  // over the offsets 0, +10:00 and +01:00
};

void PrintTo(const CraftedZone& c, std::ostream* os) { *os << c.zone; }

class CraftedZones : public ::testing::TestWithParam<CraftedZone> {};

// Both files have a first change at the start of time (-2^59, as older files have it) to +10:00,
// one back to the offset before it, then one to +01:00. Abseil takes the second for no change, and
// the third, reckoned from +10:00, lies before where the search stands (Indian/Cocos), or exactly
// there (Indian/Chagos, 10 hours into the year 0): a search that took that for a step would find
// the same change again without end.
TEST_P(CraftedZones, ZoneWhoseChangesDoNotMoveForwardIsRefused) {
  const CraftedZone& c = GetParam();
  TempDir dir;
  std::filesystem::create_directory(dir.path() / std::filesystem::path(c.zone).parent_path());
  write_file(dir.file(c.zone), zone_file(c.changes, {0, 36000, 3600}));
  const std::string expected = std::string("Invalid: the time zone ") + c.zone + " has changes that do not move forward";
  int code = in_bounded_child([&] {
    setenv("TZDIR", dir.path().c_str(), 1);
    auto offsets = ZoneOffsets::make(c.zone);
    if (offsets.ok()) return 1;
    return offsets.status().ToString() == expected ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: the zone was taken; 2: another failure; 102: out of its address space; -" << SIGALRM
                     << ": no end within 20 s";
}

INSTANTIATE_TEST_SUITE_P(
    ValueTexts, CraftedZones,
    ::testing::Values(CraftedZone{"Indian/Cocos", {{-(int64_t{1} << 59), 1}, {kYear0 + 100, 0}, {kYear0 + 200, 2}}},
                      CraftedZone{"Indian/Chagos", {{-(int64_t{1} << 59), 1}, {kYear0 + 100, 0}, {kYear0 + 36000, 2}}}),
    [](const ::testing::TestParamInfo<CraftedZone>& info) {
      std::string name = info.param.zone;
      std::replace(name.begin(), name.end(), '/', '_');
      return name;
    });

struct DecimalCase {
  std::shared_ptr<arrow::DataType> type;
  int64_t unscaled;  // sign-extended to the width
  const char* text;
};

void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.type->ToString() << " " << c.unscaled; }

class DecimalScales : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalScales, EveryScaleHasItsExactText) {
  const DecimalCase& c = GetParam();
  int width = c.type->byte_width();
  std::vector<uint8_t> bytes(static_cast<size_t>(width), c.unscaled < 0 ? 0xff : 0);
  std::memcpy(bytes.data(), &c.unscaled, std::min(8, width));
  EXPECT_EQ(texts_of(raw(c.type, bytes)), std::vector<std::string>{c.text}) << c.type->ToString();
}

INSTANTIATE_TEST_SUITE_P(
    ValueTexts, DecimalScales,
    ::testing::Values(
        // Scales Arrow's formatter refuses: above the width's largest precision or below its negative.
        DecimalCase{arrow::decimal128(38, 39), 12345, "1.2345E-35"},
        DecimalCase{arrow::decimal128(38, 39), 0, "0E-39"},
        DecimalCase{arrow::decimal32(9, 10), 123456789, "0.0123456789"},
        DecimalCase{arrow::decimal32(9, 10), -5, "-5E-10"},
        DecimalCase{arrow::decimal64(18, 19), kMin64, "-0.9223372036854775808"},
        DecimalCase{arrow::decimal256(76, 77), -1, "-1E-77"},
        DecimalCase{arrow::decimal32(1, -100), 7, "7E+100"},
        DecimalCase{arrow::decimal64(18, -1000), -42, "-4.2E+1001"},
        DecimalCase{arrow::decimal128(3, kMax32), 1, "1E-2147483647"},
        DecimalCase{arrow::decimal256(3, kMin32), -5, "-5E+2147483648"},
        DecimalCase{arrow::decimal128(38, kMin32), 0, "0E+2147483648"}));

TEST(ValueTexts, DecimalsOfEveryWidthAtTheirLimits) {
  // The least and greatest unscaled value of decimal256, which no 64-bit arithmetic holds.
  std::vector<uint8_t> bytes(64, 0);
  std::memset(bytes.data(), 0xff, 31);
  bytes[31] = 0x7f;
  bytes[63] = 0x80;
  const std::string most = "57896044618658097711785492504343953926634992332820282019728792003956564819967";
  const std::string least = "57896044618658097711785492504343953926634992332820282019728792003956564819968";
  EXPECT_EQ(texts_of(raw(arrow::decimal256(76, 0), bytes)), (std::vector<std::string>{most, "-" + least}));
  EXPECT_EQ(texts_of(raw(arrow::decimal256(76, 80), bytes)),
            (std::vector<std::string>{"0.000" + most, "-0.000" + least}));
}

// ----- through the files --------------------------------------------------------------------------

TEST(ValueTexts, ValuesPastArrowsRangeInTheFiles) {
  TempDir dir;
  // 'infinity'::TIMESTAMP, 'infinity'::DATE and 'infinity'::TIMESTAMPTZ as a database sends them,
  // a time of 24:00:00 and a decimal whose scale exceeds its precision.
  auto batch = batch_of({"t", "d", "tz", "time", "x"},
                        {raw(ts(kUs), std::vector<int64_t>{kMax64, 0}),
                         raw(arrow::date32(), std::vector<int32_t>{kMax32, 0}),
                         raw(ts(kUs, "America/New_York"), std::vector<int64_t>{kMax64, 0}),
                         raw(arrow::time64(kUs), std::vector<int64_t>{86'400'000'000, 0}),
                         raw(arrow::decimal128(38, 39), std::vector<int64_t>{12345, 0, -1, -1})});
  Written csv = write(FileFormat::Csv, dir.file("v.csv"), batch);
  ASSERT_TRUE(csv.ok) << csv.error;
  EXPECT_EQ(csv.bytes,
            "t,d,tz,time,x\n"
            "+294247-01-10 04:00:54.775807,+5881580-07-11,+294247-01-09 23:00:54.775807-0500,24:00:00.000000,"
            "1.2345E-35\n"
            "1970-01-01 00:00:00.000000,1970-01-01,1969-12-31 19:00:00.000000-0500,00:00:00.000000,-1E-39\n");
  Written json = write(FileFormat::JsonArray, dir.file("v.json"), batch);
  ASSERT_TRUE(json.ok) << json.error;
  EXPECT_EQ(json.bytes,
            "[{\"t\":\"+294247-01-10 04:00:54.775807\",\"d\":\"+5881580-07-11\","
            "\"tz\":\"+294247-01-09 23:00:54.775807-0500\",\"time\":\"24:00:00.000000\",\"x\":1.2345E-35},"
            "{\"t\":\"1970-01-01 00:00:00.000000\",\"d\":\"1970-01-01\",\"tz\":\"1969-12-31 19:00:00.000000-0500\","
            "\"time\":\"00:00:00.000000\",\"x\":-1E-39}]");
}

TEST(ValueTexts, AZoneArrowDoesNotKnowFailsTheCall) {
  TempDir dir;
  auto batch = batch_of({"a", "t"}, {array(arrow::int64(), "[1]"),
                                     raw(ts(kS, "Mars/Olympus_Mons"), std::vector<int64_t>{0})});
  const std::string cause =
      "Cannot locate or parse timezone 'Mars/Olympus_Mons': Mars/Olympus_Mons not found in timezone database";
  Written csv = write(FileFormat::Csv, dir.file("z.csv"), batch);
  EXPECT_EQ(csv.error, "Csv error: Error processing row 1, col 2: " + cause);
  Written json = write(FileFormat::JsonLines, dir.file("z.jsonl"), batch);
  EXPECT_EQ(json.error, "Json error: " + cause);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A column of the null type has no value but null: no key in a JSON object, an empty CSV field,
// null as a list item.
TEST(ValueTexts, NullTypedColumns) {
  TempDir dir;
  auto nulls = arrow::MakeArrayOfNull(arrow::null(), 2).ValueOrDie();
  auto inner = arrow::struct_({arrow::field("n", arrow::null()), arrow::field("k", arrow::int8())});
  auto batch = batch_of({"a", "b", "s", "l"},
                        {array(arrow::int64(), "[1, 2]"), nulls, array(inner, R"([{"n": null, "k": 3}, null])"),
                         array(arrow::list(arrow::null()), "[[null, null], []]")});
  EXPECT_EQ(write(FileFormat::JsonArray, dir.file("n.json"), batch).bytes,
            "[{\"a\":1,\"s\":{\"k\":3},\"l\":[null,null]},{\"a\":2,\"l\":[]}]");
  EXPECT_EQ(write(FileFormat::JsonLines, dir.file("n.jsonl"), batch->SelectColumns({0, 1}).ValueOrDie()).bytes,
            "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(write(FileFormat::Csv, dir.file("n.csv"), batch->SelectColumns({0, 1}).ValueOrDie()).bytes,
            "a,b\n1,\n2,\n");
}

// A null inside a dictionary is a null wherever the dictionary is: a row's field, a struct's field,
// a list item, a map value, a CSV field.
TEST(ValueTexts, ANullInsideADictionaryIsANull) {
  TempDir dir;
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto encoded = arrow::DictionaryArray::FromArrays(type, array(arrow::int32(), "[0, 1, 0]"),
                                                    array(arrow::utf8(), R"([null, "v"])"))
                     .ValueOrDie();
  auto in_struct = arrow::StructArray::Make({encoded}, {arrow::field("d", type)}).ValueOrDie();
  auto in_list = arrow::ListArray::FromArrays(*array(arrow::int32(), "[0, 2, 3, 3]"), *encoded).ValueOrDie();
  auto in_map = arrow::MapArray::FromArrays(array(arrow::int32(), "[0, 1, 2, 3]"),
                                            array(arrow::utf8(), R"(["a", "b", "c"])"), encoded)
                    .ValueOrDie();
  auto batch = batch_of({"d", "s", "l", "m"}, {encoded, in_struct, in_list, in_map});
  std::string rows =
      "{\"s\":{},\"l\":[null,\"v\"],\"m\":{\"a\":null}}\n"
      "{\"d\":\"v\",\"s\":{\"d\":\"v\"},\"l\":[null],\"m\":{\"b\":\"v\"}}\n"
      "{\"s\":{},\"l\":[],\"m\":{\"c\":null}}\n";
  EXPECT_EQ(write(FileFormat::JsonLines, dir.file("d.jsonl"), batch).bytes, rows);
  EXPECT_EQ(write(FileFormat::Csv, dir.file("d.csv"), batch->SelectColumns({0}).ValueOrDie()).bytes,
            "d\n\"\"\nv\n\"\"\n");
  // A map key that is a null inside a dictionary has no JSON text: the call fails.
  auto null_key = arrow::MapArray::FromArrays(array(arrow::int32(), "[0, 1]"), encoded->Slice(0, 1),
                                              array(arrow::int8(), "[1]"))
                      .ValueOrDie();
  EXPECT_EQ(write(FileFormat::JsonArray, dir.file("k.json"), batch_of({"m"}, {null_key})).error,
            "Json error: a map key is null");
}

// An extension column is written as its storage: a UUID as the hex of its 16 bytes (as a
// fixed_size_binary(16) is), an opaque type over binary as hex; also inside lists and structs,
// and in Parquet as itself.
TEST(ValueTexts, ExtensionColumnsAsTheirStorage) {
  TempDir dir;
  auto uuids = extension(
      arrow::extension::uuid(),
      array(arrow::fixed_size_binary(16),
            R"(["\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f", null])"));
  auto opaque_type = arrow::extension::opaque(arrow::binary(), "varint", "duckdb");
  auto varints = extension(opaque_type, array(arrow::binary(), R"(["\u0000\u0001,", null])"));
  auto in_list = arrow::ListArray::FromArrays(*array(arrow::int32(), "[0, 2, 2]"), *uuids).ValueOrDie();
  auto in_struct = arrow::StructArray::Make({varints}, {arrow::field("v", opaque_type)}).ValueOrDie();
  auto batch = batch_of({"u", "o", "l", "s"}, {uuids, varints, in_list, in_struct});
  auto flat = batch->SelectColumns({0, 1}).ValueOrDie();
  EXPECT_EQ(write(FileFormat::Csv, dir.file("e.csv"), flat).bytes, "u,o\n000102030405060708090a0b0c0d0e0f,00012c\n,\n");
  EXPECT_EQ(write(FileFormat::JsonLines, dir.file("e.jsonl"), batch).bytes,
            "{\"u\":\"000102030405060708090a0b0c0d0e0f\",\"o\":\"00012c\","
            "\"l\":[\"000102030405060708090a0b0c0d0e0f\",null],\"s\":{\"v\":\"00012c\"}}\n"
            "{\"l\":[],\"s\":{}}\n");

  // Over a nested storage an extension column is nested too: JSON writes its storage, CSV refuses it.
  auto listed_type = arrow::extension::opaque(arrow::list(arrow::int64()), "ints", "vendor");
  auto listed = batch_of({"x"}, {extension(listed_type, array(arrow::list(arrow::int64()), "[[1, 2], null]"))});
  EXPECT_EQ(write(FileFormat::JsonLines, dir.file("x.jsonl"), listed).bytes, "{\"x\":[1,2]}\n{}\n");
  EXPECT_EQ(write(FileFormat::Csv, dir.file("x.csv"), listed).error,
            "Csv error: Nested type " + listed_type->ToString() + " is not supported in CSV");

  std::string path = dir.file("e.parquet");
  Written parquet = write(FileFormat::Parquet, path, batch);
  ASSERT_TRUE(parquet.ok) << parquet.error;
  auto reader = parquet::arrow::OpenFile(*arrow::io::ReadableFile::Open(path), arrow::default_memory_pool());
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  auto read = (*reader)->ReadTable();
  ASSERT_TRUE(read.ok()) << read.status().ToString();
  EXPECT_TRUE((*read)->schema()->field(0)->type()->Equals(*arrow::extension::uuid()));
  EXPECT_TRUE((*read)->schema()->field(1)->type()->Equals(*opaque_type));
  auto expected = arrow::Table::FromRecordBatches({batch}).ValueOrDie();
  EXPECT_TRUE((*read)->Equals(*expected, false)) << (*read)->ToString();
}

// ----- no placeholder, ever ------------------------------------------------------------------------

// Every type that has no JSON literal of its own, with its least and greatest value, 0, -1 and a
// value outside what the type means (a time past the day, a decimal past its precision and scale):
// each file either holds every value as itself or the call fails with a writer's error; no value
// is ever a placeholder ("<...>"), and a JSON file always parses.
TEST(ValueTexts, NoValueIsEverAPlaceholder) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  auto wide = [](const std::shared_ptr<arrow::DataType>& type) {
    return raw(type, std::vector<int64_t>{kMin64, kMax64, 0, -1, 86'400'000'000'000});
  };
  auto narrow = [](const std::shared_ptr<arrow::DataType>& type) {
    return raw(type, std::vector<int32_t>{kMin32, kMax32, 0, -1, 86'400'000});
  };
  columns.push_back(narrow(arrow::date32()));
  columns.push_back(wide(arrow::date64()));
  columns.push_back(narrow(arrow::time32(kS)));
  columns.push_back(narrow(arrow::time32(kMs)));
  columns.push_back(wide(arrow::time64(kUs)));
  columns.push_back(wide(arrow::time64(kNs)));
  for (auto unit : kUnits) {
    columns.push_back(wide(arrow::duration(unit)));
    for (const char* zone : {"", "UTC", "America/New_York", "+05:30", "Australia/Lord_Howe"}) {
      columns.push_back(wide(arrow::timestamp(unit, zone)));
    }
  }
  for (int32_t scale : {0, 2, 9, 10, 39, 77, -9, -10, -77, kMax32, kMin32}) {
    columns.push_back(narrow(arrow::decimal32(9, scale)));
    columns.push_back(wide(arrow::decimal64(18, scale)));
    columns.push_back(raw(arrow::decimal128(38, scale), std::vector<int64_t>{0, kMin64, -1, -1, 0, 0, 1, 0, 5, 5}));
    columns.push_back(raw(arrow::decimal256(76, scale), std::vector<int64_t>(20, -1)));
  }
  columns.push_back(array(arrow::float16(), "[NaN, Inf, -Inf, 0, -1]"));
  columns.push_back(array(arrow::float64(), "[NaN, Inf, -Inf, 0, -1]"));
  columns.push_back(
      array(arrow::month_day_nano_interval(), "[[1, 2, 3], [-1, -2, -3], [0, 0, 0], [0, 0, 0], [0, 0, 0]]"));
  columns.push_back(arrow::MakeArrayOfNull(arrow::null(), 5).ValueOrDie());

  TempDir dir;
  int written_files = 0;
  for (const auto& column : columns) {
    SCOPED_TRACE(column->type()->ToString());
    auto batch = batch_of({"c"}, {column});
    for (FileFormat format : {FileFormat::Csv, FileFormat::JsonArray, FileFormat::JsonLines}) {
      std::string path = dir.file("out");
      Written out = write(format, path, batch);
      if (!out.ok) {
        // A clean failure: a writer's error naming the type, and no file.
        EXPECT_TRUE(out.error.rfind(format == FileFormat::Csv ? "Csv error: " : "Json error: ", 0) == 0) << out.error;
        EXPECT_FALSE(std::filesystem::exists(path));
        continue;
      }
      ++written_files;
      EXPECT_EQ(out.bytes.find('<'), std::string::npos) << out.bytes;
      if (format == FileFormat::Csv) continue;
      std::string json = format == FileFormat::JsonArray ? out.bytes : "[" + out.bytes + "]";
      if (format == FileFormat::JsonLines) {
        for (size_t at = json.find('\n'); at != std::string::npos && at + 2 < json.size(); at = json.find('\n', at)) {
          json[at] = ',';
        }
      }
      // rapidjson refuses numbers past a double's range, which JSON's grammar allows (a decimal of
      // scale -2^31 has an exponent past 2^31): exponents are checked for their form only.
      json = std::regex_replace(json, std::regex("([eE][+-]?)[0-9]+"), "$010");
      rapidjson::Document document;
      document.Parse(json.c_str());
      EXPECT_FALSE(document.HasParseError()) << out.bytes;
      std::filesystem::remove(path);
    }
  }
  // Only intervals have no text; every other column was written in all three formats.
  EXPECT_EQ(written_files, 3 * (static_cast<int>(columns.size()) - 1));
}

}  // namespace
}  // namespace morvane::flight
