/*
 * Parses JSON text into a tree of Json values and gives checked access to it. JsonParser is a
 * recursive-descent reader with a single position that moves forward: parse_document reads one
 * value, which recurses for arrays and objects, and then insists that only whitespace remains. The
 * as_ accessors and at throw when the kind or key is wrong, while the _or accessors and flag fall
 * back. Besides standard JSON it accepts NaN, signed or unsigned Infinity and a leading plus on
 * numbers.
 */
#include "engine/core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/core/error.h"

namespace nerrin {
namespace {

// Bounds the recursion, so deeply nested input ends in an error instead of exhausting the stack.
// The outermost value has depth 0, so 256 nested arrays pass and a 257th is refused.
constexpr int kMaxDepth = 256;

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// from_chars leaves the value alone when the magnitude is out of range; the
// reader turns such numbers into infinities or zero like a C conversion does.
double out_of_range_value(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  std::size_t exponent_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent_at);
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = text.substr(exponent_at + 1);
    // from_chars does not accept a leading plus, so "1e+400" needs it removed.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (ec == std::errc::result_out_of_range) exponent = digits.front() == '-' ? -1'000'000'000LL : 1'000'000'000LL;
    // Any exponent this large decides the result alone; bounding it keeps the
    // sum with the mantissa's magnitude from overflowing.
    exponent = std::clamp(exponent, -1'000'000'000LL, 1'000'000'000LL);
  }
  // Decimal position of the first significant digit relative to the point.
  std::size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  long long magnitude = 0;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    char c = mantissa[i];
    if (c >= '1' && c <= '9') {
      // For 1e400 the first digit stands one place before the point, so magnitude is 1 and 400 + 1
      // > 0 gives infinity. For 1e-400 the sum is -399 and the result is zero. In 0.001 the digit
      // gives -2. If all digits are zero, magnitude stays 0.
      magnitude = i < point ? static_cast<long long>(point - i) : -static_cast<long long>(i - point) + 1;
      break;
    }
  }
  double value = exponent + magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

}  // namespace

Json Json::parse(std::string_view text) { return JsonParser(text).parse_document(); }

bool Json::as_bool() const {
  if (kind != Kind::Bool) fail("nerrin: json: expected bool");
  return boolean;
}

double Json::as_number() const {
  if (kind != Kind::Number) fail("nerrin: json: expected number");
  return number;
}

// Numbers are stored as doubles, so integers beyond 2^53 may already have been rounded. Infinities
// and values outside the int64 range saturate to its limits, while NaN fails the trunc comparison
// and is reported as not an integer.
std::int64_t Json::as_int() const {
  if (kind != Kind::Number) fail("nerrin: json: expected number");
  if (std::trunc(number) != number) fail("nerrin: json: expected integer");
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 itself does not fit in int64, hence >=; -2^63 does fit, so the lower test is strict.
  if (number >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (number < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

const std::string& Json::as_string() const {
  if (kind != Kind::String) fail("nerrin: json: expected string");
  return string;
}

const std::vector<Json>& Json::as_array() const {
  if (kind != Kind::Array) fail("nerrin: json: expected array");
  return array;
}

const std::map<std::string, Json>& Json::as_object() const {
  if (kind != Kind::Object) fail("nerrin: json: expected object");
  return object;
}

// Returns null both for a missing key and for a value that is not an object, so at reports a
// missing key in either case. The pointer refers into this value and must not outlive it.
const Json* Json::find(const std::string& key) const {
  if (kind != Kind::Object) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

const Json& Json::at(const std::string& key) const {
  const Json* member = find(key);
  if (member == nullptr) fail("nerrin: json: missing key '" + key + "'");
  return *member;
}

double Json::number_or(const std::string& key, double fallback) const {
  const Json* member = find(key);
  return member != nullptr && member->kind == Kind::Number ? member->number : fallback;
}

// A member of another kind gives the fallback, but a number with a fraction still throws through
// as_int.
std::int64_t Json::int_or(const std::string& key, std::int64_t fallback) const {
  const Json* member = find(key);
  return member != nullptr && member->kind == Kind::Number ? member->as_int() : fallback;
}

std::string Json::string_or(const std::string& key, const std::string& fallback) const {
  const Json* member = find(key);
  return member != nullptr && member->kind == Kind::String ? member->string : fallback;
}

// True only if the member exists, is a bool and is true; a number such as 1 does not count.
bool flag(const Json& value, const char* key) {
  const Json* member = value.find(key);
  return member != nullptr && member->kind == Json::Kind::Bool && member->boolean;
}

void JsonParser::skip_whitespace() {
  while (pos_ < size_ && is_whitespace(data_[pos_])) ++pos_;
}

// The length is compared first so that the view never reaches past the end of the input.
bool JsonParser::remaining_starts_with(std::string_view word) const {
  return size_ - pos_ >= word.size() && std::string_view(data_ + pos_, word.size()) == word;
}

Json JsonParser::parse_document() {
  Json value = parse_value(0);
  skip_whitespace();
  if (pos_ < size_) fail("nerrin: json: trailing characters");
  return value;
}

char JsonParser::peek() {
  if (pos_ >= size_) fail("nerrin: json: unexpected end of input");
  return data_[pos_];
}

void JsonParser::expect(char c) {
  if (peek() != c) fail(std::string("nerrin: json: expected '") + c + "'");
  ++pos_;
}

Json JsonParser::parse_value(int depth) {
  if (depth >= kMaxDepth) fail("nerrin: json: nesting too deep");
  skip_whitespace();
  Json value;
  char c = peek();
  if (c == '"') {
    value.kind = Json::Kind::String;
    value.string = parse_string();
    return value;
  }
  if (c == '[') {
    ++pos_;
    value.kind = Json::Kind::Array;
    skip_whitespace();
    if (peek() == ']') {
      ++pos_;
      return value;
    }
    for (;;) {
      // After a comma another value is required, so "[1,]" fails at the bracket with an invalid
      // value.
      value.array.push_back(parse_value(depth + 1));
      skip_whitespace();
      if (pos_ < size_ && data_[pos_] == ',') {
        ++pos_;
        continue;
      }
      break;
    }
    expect(']');
    return value;
  }
  if (c == '{') {
    ++pos_;
    value.kind = Json::Kind::Object;
    skip_whitespace();
    if (peek() == '}') {
      ++pos_;
      return value;
    }
    for (;;) {
      skip_whitespace();
      std::string key = parse_string();
      skip_whitespace();
      expect(':');
      Json member = parse_value(depth + 1);
      // A repeated key keeps its first place in keys_in_order but takes the last value:
      // {"a":1,"b":2,"a":3} gives a = 3 with the order a, b.
      const auto [it, inserted] = value.object.insert_or_assign(std::move(key), std::move(member));
      if (inserted) value.keys_in_order.push_back(it->first);
      skip_whitespace();
      if (pos_ < size_ && data_[pos_] == ',') {
        ++pos_;
        continue;
      }
      expect('}');
      return value;
    }
  }
  if (remaining_starts_with("true")) {
    pos_ += 4;
    value.kind = Json::Kind::Bool;
    value.boolean = true;
  } else if (remaining_starts_with("false")) {
    pos_ += 5;
    value.kind = Json::Kind::Bool;
  } else if (remaining_starts_with("null")) {
    // Null sets nothing, so value keeps the kind it was constructed with.
    pos_ += 4;
  } else if (remaining_starts_with("NaN")) {
    pos_ += 3;
    value.kind = Json::Kind::Number;
    value.number = std::numeric_limits<double>::quiet_NaN();
  } else {
    value.kind = Json::Kind::Number;
    value.number = parse_number();
  }
  return value;
}

// Bytes other than quotes and backslashes are copied unchanged, so UTF-8 text passes through
// without being checked, as do raw control characters.
std::string JsonParser::parse_string() {
  expect('"');
  std::string out;
  for (;;) {
    if (pos_ >= size_) fail("nerrin: json: unterminated string");
    char c = data_[pos_++];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos_ >= size_) fail("nerrin: json: unterminated escape");
    char letter = data_[pos_++];
    switch (letter) {
      case '"':
      case '/':
      case '\\': out.push_back(letter); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = parse_hex4();
        // Characters above U+FFFF arrive as two escapes. For D83D and DE00 the parts are 0x3D <<
        // 10 = 0xF400 and 0x200, which with 0x10000 make U+1F600. A high surrogate followed by
        // another escape must be followed by a low one.
        if (cp >= 0xD800 && cp <= 0xDBFF && remaining_starts_with("\\u")) {
          pos_ += 2;
          std::uint32_t low = parse_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("nerrin: json: invalid surrogate pair");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: fail("json: invalid escape");
    }
  }
}

// Reads exactly four digits of either case and moves past them; the length check up front lets the
// loop index freely.
std::uint16_t JsonParser::parse_hex4() {
  if (size_ - pos_ < 4) fail("nerrin: json: truncated \\u escape");
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i) {
    char c = data_[pos_++];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else fail("json: invalid \\u escape");
    value = static_cast<std::uint16_t>(value << 4 | digit);
  }
  return value;
}

// Writes one to four bytes, six payload bits in each continuation byte. U+00E9 takes two: 0xC0 | 3
// and 0x80 | 0x29, that is C3 A9.
void JsonParser::append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Gathers the longest run of characters that can occur in a number, then lets from_chars judge it.
// Leading zeros and forms such as ".5" are therefore accepted.
double JsonParser::parse_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (pos_ < size_ && (data_[pos_] == '-' || data_[pos_] == '+')) {
    negative = data_[pos_] == '-';
    ++pos_;
  }
  if (remaining_starts_with("Infinity")) {
    pos_ += 8;
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  while (pos_ < size_ && is_number_char(data_[pos_])) ++pos_;
  if (pos_ == start) fail("nerrin: json: invalid value");
  std::string_view text(data_ + start, pos_ - start);
  // from_chars takes no '+'; after a '+' only the unsigned form is valid.
  std::string_view body = text;
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body = {};
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars stops at the first character it cannot use, so the end test is what refuses
  // "1.2.3", where only "1.2" is read. Out-of-range numbers are well formed and pass on to the
  // step below.
  if (body.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != body.data() + body.size()) {
    fail("nerrin: json: invalid number '" + std::string(text) + "'");
  }
  if (ec == std::errc::result_out_of_range) value = out_of_range_value(body);
  return value;
}

}  // namespace nerrin
