#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/template/value.h"

namespace nerrin {

// A set of code points, or template white space.
struct CharSet {
  bool whitespace = true;
  std::u32string chars;

  CharSet() = default;
  explicit CharSet(const std::string& text);
  bool has(char32_t c) const;
};

std::string_view py_strip(std::string_view text, const CharSet& set, bool left, bool right);
// Fails when the text holds a non-ASCII letter that has a case.
void require_caseless(std::string_view text);
std::string py_lower(std::string_view text);
std::string py_upper(std::string_view text);
std::string py_capitalize(std::string_view text);
std::string py_title(std::string_view text);
std::string ascii_number_text(std::string_view text);
bool py_parse_int(std::string_view text, std::int64_t base, std::int64_t* out);
bool py_parse_float(std::string_view text, double* out);
std::vector<Value> code_points(std::string_view text);
// The value of an ASCII digit or letter (a/A = 10 .. z/Z = 35), else 99.
int digit_value(char c);
// The code point at `at` (valid UTF-8) and its byte length.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t* length);

}  // namespace nerrin
