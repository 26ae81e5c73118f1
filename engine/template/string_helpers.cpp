/*
 * Text helpers that follow Python's rules for stripping, case mapping and reading numbers from
 * UTF-8 text. Case mapping changes ASCII letters alone and calls require_caseless first, so text
 * it can't map fails instead of coming out half changed. The number readers get their text through
 * ascii_number_text, which strips it and insists on ASCII. They return false for malformed text,
 * while non-ASCII text and integers too large for 64 bits end in runtime_fail.
 */
#include "engine/template/string_helpers.h"

#include <cmath>
#include <limits>

#include "engine/template/number_text.h"
#include "engine/template/template_space.h"
#include "engine/text/unicode.h"

namespace nerrin {
namespace {

// Cased code points outside the letter categories Lu, Ll, Lt and Nl.
constexpr char32_t kOtherCased[][2] = {
    {0x00AA, 0x00AA}, {0x00BA, 0x00BA}, {0x02B0, 0x02B8}, {0x02C0, 0x02C1}, {0x02E0, 0x02E4},
    {0x0345, 0x0345}, {0x037A, 0x037A}, {0x10FC, 0x10FC}, {0x1D2C, 0x1D6A}, {0x1D78, 0x1D78},
    {0x1D9B, 0x1DBF}, {0x2071, 0x2071}, {0x207F, 0x207F}, {0x2090, 0x209C}, {0x24B6, 0x24E9},
    {0x2C7C, 0x2C7D}, {0xA69C, 0xA69D}, {0xA770, 0xA770}, {0xA7F2, 0xA7F4}, {0xA7F8, 0xA7F9},
    {0xAB5C, 0xAB5F}, {0xAB69, 0xAB69}, {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0},
    {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};

// These must match the integer values of the categories that unicode::category returns.
constexpr int kLu = 0, kLl = 1, kLt = 2, kNl = 9;

bool is_cased(char32_t c) {
  const int cat = static_cast<int>(unicode::category(c));
  if (cat == kLu || cat == kLl || cat == kLt || cat == kNl) return true;
  for (const auto& range : kOtherCased) {
    if (c >= range[0] && c <= range[1]) return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  // Read as unsigned char because a plain char may be signed and would then never reach 0x80.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

char lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char upper_byte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A run of digits in which single underscores may stand between two digits.
bool digit_run(std::string_view text, std::size_t& at, bool (*accept)(char)) {
  const std::size_t start = at;
  while (at < text.size()) {
    if (accept(text[at])) {
      ++at;
    } else if (text[at] == '_' && at > start && at + 1 < text.size() && accept(text[at + 1])) {
      // The underscore needs a digit before it and another right after it, so the run stops at the
      // first underscore of "1_" and "1__0".
      ++at;
    } else {
      break;
    }
  }
  return at > start;
}

}  // namespace

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Lies above the largest base, 36, so the d >= base test in py_parse_int refuses the character.
  return 99;
}

char32_t code_point_at(std::string_view text, std::size_t at, std::size_t* length) {
  if (static_cast<unsigned char>(text[at]) < 0x80) {
    *length = 1;
    return static_cast<char32_t>(text[at]);
  }
  return unicode::decode_utf8_at(text, at, length);
}

// Turns whitespace off even for empty text, so CharSet("") matches nothing while CharSet() matches
// template white space.
CharSet::CharSet(const std::string& text) : whitespace(false), chars(unicode::decode_utf8(text)) {}

bool CharSet::has(char32_t c) const {
  if (whitespace) return is_template_space(c);
  return chars.find(c) != std::u32string::npos;
}

// Returns a view into text, so the caller's storage must outlive the result.
std::string_view py_strip(std::string_view text, const CharSet& set, bool left, bool right) {
  std::size_t start = 0, end = text.size();
  if (left) {
    while (start < end) {
      std::size_t length = 0;
      if (!set.has(code_point_at(text, start, &length))) break;
      start += length;
    }
  }
  if (right) {
    // Steps back over continuation bytes to the lead byte before decoding. For C3 A9 78 C3 A9 and
    // a set holding "é", end moves from 5 to 3, and the x at 2 then stops the loop.
    while (end > start) {
      std::size_t first = end - 1;
      while (first > start && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) --first;
      std::size_t length = 0;
      if (!set.has(code_point_at(text, first, &length))) break;
      end = first;
    }
  }
  return text.substr(start, end - start);
}

void require_caseless(std::string_view text) {
  if (is_ascii(text)) return;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = code_point_at(text, at, &length);
    if (c >= 0x80 && is_cased(c)) runtime_fail("Unicode case mapping of non-ASCII letters is not supported");
    at += length;
  }
}

std::string py_lower(std::string_view text) {
  require_caseless(text);
  std::string out(text);
  // After the check, bytes from 0x80 up belong to characters without case, and lower_byte leaves
  // them alone.
  for (char& c : out) c = lower_byte(c);
  return out;
}

std::string py_upper(std::string_view text) {
  require_caseless(text);
  std::string out(text);
  for (char& c : out) c = upper_byte(c);
  return out;
}

std::string py_capitalize(std::string_view text) {
  require_caseless(text);
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? upper_byte(out[i]) : lower_byte(out[i]);
  return out;
}

std::string py_title(std::string_view text) {
  require_caseless(text);
  std::string out(text);
  char previous = 0;
  for (char& c : out) {
    const char original = c;
    // A letter is upper-cased unless an ASCII letter stands right before it, so digits and hyphens
    // start a new word: "mc-2x" becomes "Mc-2X".
    if (is_letter(c)) c = is_letter(previous) ? lower_byte(c) : upper_byte(c);
    previous = original;
  }
  return out;
}

std::string ascii_number_text(std::string_view text) {
  // Strips first, so non-ASCII white space around a number is accepted and only the rest must be
  // ASCII.
  const std::string_view trimmed = py_strip(text, CharSet(), true, true);
  if (!is_ascii(trimmed)) runtime_fail("converting non-ASCII digits to a number is not supported");
  return std::string(trimmed);
}

// Base 0 takes the base from the prefix: "+0x_1f" skips the sign, finds base 16, skips one
// underscore and reads 1 * 16 + 15 = 31. When the result is false, out's target is left untouched.
bool py_parse_int(std::string_view text, std::int64_t base, std::int64_t* out) {
  if (base != 0 && (base < 2 || base > 36)) return false;
  const std::string t = ascii_number_text(text);
  const bool base_zero = base == 0;
  std::size_t at = 0;
  bool negative = false;
  if (at < t.size() && (t[at] == '+' || t[at] == '-')) negative = t[at++] == '-';
  bool prefixed = false;
  if (at + 1 < t.size() && t[at] == '0') {
    const char p = lower_byte(t[at + 1]);
    const std::int64_t prefix_base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 0;
    // A prefix counts only for base 0 or its own base. In base 16, "0b1" has no prefix and is read
    // as the digits 0, 11 and 1, giving 177.
    if (prefix_base != 0 && (base == 0 || base == prefix_base)) {
      base = prefix_base;
      prefixed = true;
      at += 2;
      if (at < t.size() && t[at] == '_') ++at;
    }
  }
  if (base == 0) base = 10;
  const std::size_t digits_start = at;
  std::size_t count = 0;
  bool all_zero = true;
  std::int64_t value = 0;
  bool overflow = false;
  while (at < t.size()) {
    const char c = t[at];
    if (c == '_') {
      if (at == digits_start || at + 1 >= t.size() || t[at + 1] == '_') return false;
      ++at;
      continue;
    }
    const int d = digit_value(c);
    if (d >= base) return false;
    if (d != 0) all_zero = false;
    // The magnitude is built as a positive number and negated at the end, so -9223372036854775808
    // overflows too. Overflow is only noted here, so that a bad character further on still returns
    // false.
    if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, d, &value)) overflow = true;
    ++count;
    ++at;
  }
  if (count == 0) return false;
  // Without a base, a leading zero would make an old-style octal literal.
  if (base_zero && !prefixed && t[digits_start] == '0' && count > 1 && !all_zero) return false;
  if (overflow) runtime_fail("integers beyond 64 bits are not supported");
  *out = negative ? -value : value;
  return true;
}

// Checks the whole grammar before c_locale_strtod sees the text, so a form such as "0x10" is
// refused here. The words for infinity and NaN are matched apart, in any letter case.
bool py_parse_float(std::string_view text, double* out) {
  const std::string t = ascii_number_text(text);
  std::size_t at = 0;
  bool negative = false;
  if (at < t.size() && (t[at] == '+' || t[at] == '-')) negative = t[at++] == '-';
  std::string rest = t.substr(at);
  for (char& c : rest) c = lower_byte(c);
  if (rest == "inf" || rest == "infinity") {
    *out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (rest == "nan") {
    *out = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const std::string_view body(t);
  const bool whole = digit_run(body, at, is_ascii_digit);
  bool fraction = false;
  if (at < body.size() && body[at] == '.') {
    ++at;
    fraction = digit_run(body, at, is_ascii_digit);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (!whole && !fraction) return false;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) ++at;
    if (!digit_run(body, at, is_ascii_digit)) return false;
  }
  if (at != body.size()) return false;
  // Underscores matter only to the checks above; the sign is still part of body and is copied
  // along.
  std::string digits;
  for (char c : body) {
    if (c != '_') digits.push_back(c);
  }
  *out = c_locale_strtod(digits);
  return true;
}

std::vector<Value> code_points(std::string_view text) {
  std::vector<Value> out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    code_point_at(text, at, &length);
    out.push_back(str_value(std::string(text.substr(at, length))));
    at += length;
  }
  return out;
}

}  // namespace nerrin
