// JSON reader. simdjson reads a well-formed document in one pass over the contiguous text, and the
// values are taken straight from its parsed form; RapidJSON's event reader, feeding our own tree
// builder with numbers classified from their literal, reads whatever simdjson refuses or might
// read differently, and gives every failure its exact text and position.
#include "json/json.h"

#include <simdjson.h>

// The parser scans strings and whitespace 16 bytes at a time when it reads a NUL-terminated buffer.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#elif defined(__ARM_NEON) && !defined(RAPIDJSON_NEON)
#define RAPIDJSON_NEON
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "util/utf8.h"

namespace morvane::json {
namespace {

constexpr const char kDepthMessage[] = "recursion limit exceeded";
constexpr const char kRangeMessage[] = "number out of range";
constexpr const char kSurrogateMessage[] = "lone surrogate in hex escape";
constexpr const char kBudgetMessage[] = "value needs more memory than allowed for a text of this size";

// Both readers count what the tree they build holds (each value, each member's name, and the
// characters of every text too long to be kept inside its std::string) and give up once that
// exceeds a budget proportional to the text. Pages of records take 3 to 8 bytes of tree per byte
// of text; only dense runs of tiny values (such as [0,0,0,...]) need more than the budget allows,
// and below the allowance any text is read whatever its density.
constexpr size_t kTreeBytesPerTextByte = 12;
constexpr size_t kTreeAllowanceBytes = size_t{16} << 20;

class TreeBudget {
 public:
  explicit TreeBudget(size_t text_size)
      : left_(text_size > (SIZE_MAX - kTreeAllowanceBytes) / kTreeBytesPerTextByte
                  ? SIZE_MAX
                  : kTreeAllowanceBytes + kTreeBytesPerTextByte * text_size) {}

  // Whether `bytes` more fit; once they do not, nothing fits any more.
  bool take(size_t bytes) {
    if (bytes > left_) {
      left_ = 0;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  bool fits(size_t bytes) const { return bytes <= left_; }

  static size_t text(size_t length) { return length > kInlineText ? length + 1 : 0; }
  static size_t name(size_t length) { return sizeof(std::string) + text(length); }

 private:
  static inline const size_t kInlineText = std::string().capacity();
  size_t left_;
};

// Decimal exponent of the leading significant digit of a float literal, to tell an overflow from
// an underflow when the conversion reports the value out of range.
long long leading_exponent(std::string_view lit) {
  size_t i = lit.empty() || lit[0] != '-' ? 0 : 1;
  long long int_digits = 0;
  long long first_frac_nonzero = 0;  // 1-based position of the first non-zero fraction digit
  bool int_nonzero = false;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (lit[i] != '0' || int_nonzero) {
      int_nonzero = true;
      ++int_digits;
    }
  }
  if (i < lit.size() && lit[i] == '.') {
    long long pos = 0;
    for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      ++pos;
      if (!int_nonzero && first_frac_nonzero == 0 && lit[i] != '0') first_frac_nonzero = pos;
    }
  }
  long long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  if (int_nonzero) return int_digits - 1 + exp;
  if (first_frac_nonzero != 0) return -first_frac_nonzero + exp;
  return std::numeric_limits<long long>::min();  // the value is zero
}

// Builds the Value tree from the parser's events. Finished values wait on a stack until their
// container closes, then move into it in one step (one allocation per array or object). The stacks
// grow in blocks, so that they never hold spare room for as many values again as they have.
class TreeBuilder {
 public:
  TreeBuilder(int max_depth, size_t text_size) : max_depth_(max_depth), budget_(text_size) {}

  bool Null() { return push(Value::null()); }
  bool Bool(bool b) { return push(Value::boolean(b)); }
  // Numbers arrive as their literal (kParseNumbersAsStringsFlag); these are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    std::optional<Value> v = classify_number(std::string_view(s, n));
    if (!v) {
      failure_ = kRangeMessage;
      return false;
    }
    return push(std::move(*v));
  }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!check_surrogates(s, n) || !charge(TreeBudget::text(n))) return false;
    return push(Value::string(std::string(s, n)));
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!check_surrogates(s, n) || !charge(TreeBudget::name(n))) return false;
    keys_.emplace_back(s, n);
    return true;
  }

  bool StartObject() { return enter(); }
  bool StartArray() { return enter(); }

  bool EndObject(rapidjson::SizeType count) {
    --depth_;
    Value::Object members;
    members.reserve(count);
    size_t k0 = keys_.size() - count;
    size_t v0 = values_.size() - count;
    for (size_t i = 0; i < count; ++i) {
      members.push_back(Value::Member{std::move(keys_[k0 + i]), std::move(values_[v0 + i])});
    }
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(k0), keys_.end());
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(v0), values_.end());
    return push(Value::object(std::move(members)));
  }

  bool EndArray(rapidjson::SizeType count) {
    --depth_;
    size_t v0 = values_.size() - count;
    Value::Array items(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(v0)),
                       std::make_move_iterator(values_.end()));
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(v0), values_.end());
    return push(Value::array(std::move(items)));
  }

  // Why the handler stopped the parser, or nullptr when it did not.
  const char* failure() const { return failure_; }
  Value take_root() { return std::move(values_.back()); }

 private:
  bool push(Value v) {
    if (!charge(sizeof(Value))) return false;
    values_.push_back(std::move(v));
    return true;
  }

  bool charge(size_t bytes) {
    if (budget_.take(bytes)) return true;
    failure_ = kBudgetMessage;
    return false;
  }

  bool enter() {
    if (depth_ >= max_depth_) {
      failure_ = kDepthMessage;
      return false;
    }
    ++depth_;
    return true;
  }

  // RapidJSON checks that a high-surrogate escape is followed by a low one, but lets a lone low
  // surrogate (\uDC00) through as the bytes ED B0 80, which are not UTF-8. (Raw input bytes are
  // validated separately.)
  bool check_surrogates(const char* s, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
      if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
        failure_ = kSurrogateMessage;
        return false;
      }
    }
    return true;
  }

  static std::optional<Value> classify_number(std::string_view lit) {
    bool is_float = lit.find_first_of(".eE") != std::string_view::npos;
    if (!is_float) {
      bool negative = lit[0] == '-';
      std::string_view digits = negative ? lit.substr(1) : lit;
      uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        if (!negative) return Value::unsigned_int(magnitude);
        constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
        if (magnitude == 0) return Value::floating(-0.0);  // "-0" keeps its sign; it is not < 0
        if (magnitude < kMinMagnitude) return Value::negative_int(-static_cast<int64_t>(magnitude));
        if (magnitude == kMinMagnitude) return Value::negative_int(std::numeric_limits<int64_t>::min());
      }
      // Integers beyond 64 bits are held as floats.
    }
    double d = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (ec == std::errc::result_out_of_range) {
      if (leading_exponent(lit) > 0) return std::nullopt;
      return Value::floating(lit[0] == '-' ? -0.0 : 0.0);
    }
    if (ec != std::errc()) return std::nullopt;
    return Value::floating(d);
  }

  int max_depth_;
  int depth_ = 0;
  const char* failure_ = nullptr;
  TreeBudget budget_;
  std::deque<Value> values_;
  std::deque<std::string> keys_;
};

const char* syntax_message(rapidjson::ParseErrorCode code, std::string_view text, size_t offset) {
  using namespace rapidjson;
  if (offset >= text.size() && code != kParseErrorDocumentRootNotSingular) return "EOF while parsing a value";
  // RapidJSON reports a raw control character inside a string as a bad escape (or, for NUL, as a
  // missing quotation mark).
  if ((code == kParseErrorStringEscapeInvalid || code == kParseErrorStringMissQuotationMark) &&
      static_cast<unsigned char>(text[offset]) < 0x20) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  switch (code) {
    case kParseErrorDocumentEmpty:
      return "EOF while parsing a value";
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case kParseErrorValueInvalid:
      return "expected value";
    case kParseErrorObjectMissName:
      return "key must be a string";
    case kParseErrorObjectMissColon:
      return "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringEscapeInvalid:
      return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return kSurrogateMessage;
    case kParseErrorNumberTooBig:
      return kRangeMessage;
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return "invalid number";
    default:
      return "syntax error";
  }
}

// 1-based line and byte column of `offset`.
void locate(std::string_view text, size_t offset, ParseError& err) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1;
  size_t line_start = 0;
  const char* base = text.data();
  const char* p = offset ? static_cast<const char*>(std::memchr(base, '\n', offset)) : nullptr;
  while (p) {
    ++line;
    line_start = static_cast<size_t>(p - base) + 1;
    p = static_cast<const char*>(std::memchr(p + 1, '\n', offset - line_start));
  }
  err.line = line;
  err.column = offset - line_start + 1;
}

}  // namespace

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::string ParseError::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ParseError::debug() const {
  return "Error(" + quote_text(message) + ", line: " + std::to_string(line) + ", column: " + std::to_string(column) +
         ")";
}

namespace {

// Documents up to this size reuse one parser per thread; the buffers of a larger one are freed
// with it. Beyond the second size the event reader alone reads the text: its parsed form would
// come on top of the tree.
constexpr size_t kKeptParserBytes = size_t{4} << 20;
constexpr size_t kOnePassMaxBytes = size_t{16} << 20;

// Whether `text` may hold the number -0, which simdjson reads as the integer 0 where the event
// reader keeps a floating -0.0: "-0" followed by anything but a digit, '.', 'e' or 'E' (inside a
// string too, which only costs the slower reading).
bool may_hold_negative_zero(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '-', static_cast<size_t>(end - p))));
       ++p) {
    if (end - p < 2 || p[1] != '0') continue;
    char next = end - p > 2 ? p[2] : ' ';
    if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

// Stores the value of a parsed element in `out`, as the event reader builds it; false when it is
// nested more than `depth_left` containers deep, holds a number the event reader would read
// otherwise, or exceeds the budget (counted as the event reader counts, so that it fails too).
// Containers are filled in place, element by element.
bool fill(Value& out, simdjson::dom::element e, int depth_left, TreeBudget& budget) {
  using simdjson::dom::element_type;
  if (!budget.take(sizeof(Value))) return false;
  switch (e.type()) {
    case element_type::ARRAY: {
      if (depth_left == 0) return false;
      simdjson::dom::array a = e.get_array().value_unsafe();
      // Each element will take at least its value: a size that cannot fit is not allocated.
      if (!budget.fits(a.size() * sizeof(Value))) return false;
      Value::Array items(a.size());
      size_t i = 0;
      for (simdjson::dom::element x : a) {
        if (!fill(items[i++], x, depth_left - 1, budget)) return false;
      }
      out = Value::array(std::move(items));
      return true;
    }
    case element_type::OBJECT: {
      if (depth_left == 0) return false;
      simdjson::dom::object o = e.get_object().value_unsafe();
      if (!budget.fits(o.size() * (sizeof(Value) + TreeBudget::name(0)))) return false;
      Value::Object members(o.size());
      size_t i = 0;
      for (simdjson::dom::key_value_pair m : o) {
        Value::Member& member = members[i++];
        if (!budget.take(TreeBudget::name(m.key.size()))) return false;
        member.name.assign(m.key.data(), m.key.size());
        if (!fill(member.value, m.value, depth_left - 1, budget)) return false;
      }
      out = Value::object(std::move(members));
      return true;
    }
    case element_type::INT64: {
      int64_t i = e.get_int64().value_unsafe();
      out = i < 0 ? Value::negative_int(i) : Value::unsigned_int(static_cast<uint64_t>(i));
      return true;
    }
    case element_type::UINT64:
      out = Value::unsigned_int(e.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE: {
      double d = e.get_double().value_unsafe();
      // Left to the event reader: subnormal results, and zero, which the event reader refuses
      // when its exponent is large ("0e400"); every other literal that it refuses as out of
      // range simdjson refuses too.
      if (d == 0 || std::fpclassify(d) == FP_SUBNORMAL) return false;
      out = Value::floating(d);
      return true;
    }
    case element_type::STRING: {
      std::string_view v = e.get_string().value_unsafe();
      if (!budget.take(TreeBudget::text(v.size()))) return false;
      out = Value::string(std::string(v));
      return true;
    }
    case element_type::BOOL:
      out = Value::boolean(e.get_bool().value_unsafe());
      return true;
    case element_type::NULL_VALUE:
      out = Value::null();
      return true;
  }
  return false;
}

// The one-pass reading; nullopt leaves the text to the event reader (a failure, or a case it
// must decide).
std::optional<Value> parse_in_one_pass(std::string_view text, int max_depth) {
  if (max_depth < 0 || static_cast<size_t>(max_depth) >= simdjson::DEFAULT_MAX_DEPTH) return std::nullopt;
  if (text.size() > kOnePassMaxBytes) return std::nullopt;
  if (may_hold_negative_zero(text)) return std::nullopt;
  simdjson::dom::element root;
  if (text.size() <= kKeptParserBytes) {
    thread_local simdjson::dom::parser parser;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  } else {
    simdjson::dom::parser parser;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
    Value out;
    TreeBudget budget(text.size());
    if (!fill(out, root, max_depth, budget)) return std::nullopt;
    return out;
  }
  Value out;
  TreeBudget budget(text.size());
  if (!fill(out, root, max_depth, budget)) return std::nullopt;
  return out;
}

}  // namespace

Expected<Value, ParseError> parse(std::string_view text, int max_depth) {
  if (std::optional<Value> v = parse_in_one_pass(text, max_depth)) return std::move(*v);
  return parse_with_events(text, max_depth);
}

Expected<Value, ParseError> parse_with_events(std::string_view text, int max_depth) {
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag;
  // Outside strings any non-ASCII byte is a syntax error anyway, so checking the whole text is
  // checking the strings; the earlier of the two failures is the one reported.
  size_t bad_byte = invalid_utf8_offset(text);
  TreeBuilder builder(max_depth, text.size());
  // RapidJSON reads '\0' as the end of input, and scans fastest over a NUL-terminated buffer: the
  // text is copied into one. A NUL inside the text ends the parse early, which the check that the
  // whole text was consumed reports (or the parser, as a syntax error). The scan reads aligned
  // blocks of 16 bytes, so the buffer is 16-byte aligned and ends on a block boundary.
  const size_t padded = (text.size() + 1 + 15) & ~size_t{15};
  std::unique_ptr<char, decltype(&std::free)> terminated(static_cast<char*>(std::aligned_alloc(16, padded)), &std::free);
  if (!terminated) throw std::bad_alloc();
  std::memcpy(terminated.get(), text.data(), text.size());
  std::memset(terminated.get() + text.size(), 0, padded - text.size());
  rapidjson::StringStream stream(terminated.get());
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);

  ParseError err;
  size_t offset = 0;
  if (bad_byte != std::string_view::npos && (!result.IsError() || bad_byte < result.Offset())) {
    offset = bad_byte;
    err.message = "invalid unicode code point";
  } else if (result.IsError()) {
    offset = result.Offset();
    if (result.Code() == rapidjson::kParseErrorTermination && builder.failure()) {
      err.message = builder.failure();
    } else {
      err.message = syntax_message(result.Code(), text, offset);
    }
  } else if (stream.Tell() < text.size()) {
    // The parser took a NUL byte for the end of input: something other than whitespace follows.
    offset = stream.Tell();
    err.message = "trailing characters";
  } else {
    return builder.take_root();
  }
  locate(text, offset, err);
  return unexpected(std::move(err));
}

}  // namespace morvane::json
