// RFC 3339 date-time texts and epoch milliseconds as UTC instants.
#include "common/datetime_text.h"

namespace morvane::common {
namespace {

// These bound datetime_from_millis only; parse_rfc3339 reads a four-digit year, so its years
// already lie in 0 to 9999.
constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;

// Scanner steps return pointers to these texts, and a null pointer means the step succeeded.
const std::string kOutOfRange = "input is out of range";
const std::string kInvalid = "input contains invalid characters";
const std::string kTooShort = "premature end of input";
const std::string kTooLong = "trailing input";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Months must be 1 to 12. parse_rfc3339 checks this first and relies on short-circuit evaluation
// so that kDays is never indexed with a bad month.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }
  void advance(size_t n = 1) { i_ += n; }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++i_;
  }
  std::string_view rest() const { return t_.substr(i_); }

  // Exactly `n` digits.
  const std::string* digits(size_t n, unsigned& out) {
    // Returns null on success. Otherwise it returns the message for early end of input or for a
    // non-digit; `out` then holds only the digits read so far.
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      if (at_end()) return &kTooShort;
      if (!is_digit(peek())) return &kInvalid;
      out = out * 10 + static_cast<unsigned>(peek() - '0');
      ++i_;
    }
    return nullptr;
  }

  const std::string* literal(char c) {
    if (at_end()) return &kTooShort;
    if (peek() != c) return &kInvalid;
    ++i_;
    return nullptr;
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Counts days from 1970-01-01 in the proleptic Gregorian calendar, with years starting in March.
  // Worked case: 1970-01-01 gives year 1969, era 4, yoe 369, doy 306 and doe 135080; then 4*146097
  // + 135080 - 719468 = 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<DateTime> datetime_from_millis(int64_t millis) {
  static const int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * 86400;
  // The last second of 31 December of kMaxYear.
  static const int64_t kMaxSeconds = days_from_civil(kMaxYear, 12, 31) * 86400 + 86399;
  // Floor division, so a negative value still gets a non-negative remainder: -1500 ms gives
  // seconds -1 and rem -500, which is adjusted to seconds -2 and 500,000,000 nanos.
  int64_t seconds = millis / 1000;
  int64_t rem = millis % 1000;
  if (rem < 0) {
    rem += 1000;
    seconds -= 1;
  }
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return DateTime{seconds, static_cast<uint32_t>(rem) * 1'000'000u};
}

Expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  unsigned year, month, day, hour, minute, second;
  auto fail = [](const std::string* e) { return unexpected(*e); };
  if (auto e = s.digits(4, year)) return fail(e);
  if (auto e = s.literal('-')) return fail(e);
  if (auto e = s.digits(2, month)) return fail(e);
  if (auto e = s.literal('-')) return fail(e);
  if (auto e = s.digits(2, day)) return fail(e);
  if (s.at_end()) return fail(&kTooShort);
  // Date and time are separated by one 'T' or 't', or by a run of whitespace; anything else is
  // invalid.
  if (s.peek() == 'T' || s.peek() == 't') {
    s.advance();
  } else if (is_space(s.peek())) {
    s.skip_space();
  } else {
    return fail(&kInvalid);
  }
  if (auto e = s.digits(2, hour)) return fail(e);
  if (auto e = s.literal(':')) return fail(e);
  if (auto e = s.digits(2, minute)) return fail(e);
  if (auto e = s.literal(':')) return fail(e);
  if (auto e = s.digits(2, second)) return fail(e);

  uint32_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    s.advance();
    if (s.at_end()) return fail(&kTooShort);
    if (!is_digit(s.peek())) return fail(&kInvalid);
    // Nine digits count; further ones are read and dropped.
    uint32_t scale = 100'000'000;
    while (!s.at_end() && is_digit(s.peek())) {
      // Each digit is weighted by a place value that falls by ten, e.g. ".5" gives 500,000,000 and
      // ".123" gives 123,000,000; once the scale reaches 0, further digits add nothing.
      nanos += static_cast<uint32_t>(s.peek() - '0') * scale;
      scale /= 10;
      s.advance();
    }
  }

  // Whitespace is allowed before the zone, and a zone is required: text ending after the seconds
  // fails as premature end.
  s.skip_space();
  if (s.at_end()) return fail(&kTooShort);
  int64_t offset_minutes = 0;
  char z = s.peek();
  std::string_view rest = s.rest();
  if (z == 'Z' || z == 'z') {
    s.advance();
  } else if (rest.size() >= 3 && (rest[0] | 0x20) == 'u' && (rest[1] | 0x20) == 't' && (rest[2] | 0x20) == 'c') {
    s.advance(3);
  } else if (z == '+' || z == '-') {
    s.advance();
    unsigned oh, om;
    if (auto e = s.digits(2, oh)) return fail(e);
    // The colon is optional, so "+0530" and "+05:30" both give 330 minutes.
    if (!s.at_end() && s.peek() == ':') s.advance();
    if (auto e = s.digits(2, om)) return fail(e);
    if (oh > 23 || om > 59) return fail(&kOutOfRange);
    offset_minutes = (z == '-' ? -1 : 1) * static_cast<int64_t>(oh * 60 + om);
  } else {
    return fail(&kInvalid);
  }
  s.skip_space();
  if (!s.at_end()) return fail(&kTooLong);

  // Ranges are checked only after the whole text is read, so a syntax error anywhere wins over an
  // out-of-range field. Second 60 is allowed for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return fail(&kOutOfRange);
  }
  if (second == 60) {
    // A leap second stays on second 59 with the excess in the nanoseconds.
    second = 59;
    nanos += 1'000'000'000u;
  }
  int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The offset is subtracted to reach UTC, e.g. 10:00:00+02:00 becomes 08:00:00Z.
  seconds -= offset_minutes * 60;
  return DateTime{seconds, nanos};
}

}  // namespace morvane::common
