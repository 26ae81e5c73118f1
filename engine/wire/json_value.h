#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nerrin::wire {

// A JSON value as the wire reader sees it: numbers keep their text, objects
// keep their members in document order.
struct Value {
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  bool integer = false;          // a number written without fraction or exponent
  std::string text;              // decoded string, or the number as written
  std::vector<std::string> names;
  std::vector<Value> values;     // object member values or array items

  // The member with that name, or null (also when this is not an object).
  const Value* member(std::string_view name) const;
};

inline constexpr int kMaxDepth = 16;
inline constexpr std::size_t kMaxValues = 1024;

// Strict JSON: the root value and whitespace only. Throws ContractError.
Value parse_json(std::string_view text);

// A name's first 64 bytes with every byte outside 0x20-0x7E shown as '?'.
std::string printable(std::string_view name);

}  // namespace nerrin::wire
