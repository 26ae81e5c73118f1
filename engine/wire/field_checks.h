#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wire/json_value.h"

// The reader's field checks; each throws ContractError with the field's path.
namespace nerrin::wire::check {

using Names = std::initializer_list<std::string_view>;

// Exactly the required names and optionally the optional ones.
void exact(const Value& value, std::string_view subject, Names required, Names optional = {});

void object(const Value& value, std::string_view path);
// Code points counted as the bytes that are not UTF-8 continuation bytes.
std::size_t code_points(std::string_view text);
std::string string(const Value& value, std::string_view path, std::size_t min, std::size_t max);
std::string identifier(const Value& value, std::string_view path);
int64_t integer(const Value& value, std::string_view path, int64_t min = INT64_MIN, int64_t max = INT64_MAX);

enum class Bound { Closed, Open, None };
struct Range {
  double low = 0;
  Bound low_bound = Bound::None;
  double high = 0;
  Bound high_bound = Bound::None;
};
inline constexpr Range kNonNegative{0, Bound::Closed, 0, Bound::None};
inline constexpr Range kPositive{0, Bound::Open, 0, Bound::None};
double number(const Value& value, std::string_view path, Range range);

bool boolean(const Value& value, std::string_view path);
// The value when it is a string among the choices, else `message` is thrown.
std::string choice(const Value& value, Names choices, std::string_view message);
const std::vector<Value>& array(const Value& value, std::string_view path, std::size_t min, std::size_t max);

bool is_identifier(std::string_view text);
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace nerrin::wire::check
