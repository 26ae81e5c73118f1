// Strict JSON over nlohmann: duplicate keys are refused at parse, non-finite
// numbers are refused at encode, and object readers treat null as absent and
// accept integers only when the value is whole and fits the target type.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tolvane::json {

// Insertion order is kept so encoders decide the order of keys on the wire.
using Json = nlohmann::ordered_json;

class JsonError : public std::runtime_error {
 public:
  enum class Kind { syntax, duplicateKey, missingKey, wrongType, outOfRange, unexpectedKeys, nonFinite };

  JsonError(Kind kind, std::string path, const std::string& detail);

  Kind kind() const noexcept { return kind_; }
  // Dotted key path of the offending value ("" for the document itself).
  const std::string& path() const noexcept { return path_; }
  const std::string& detail() const noexcept { return detail_; }

  // The same error seen from an enclosing object: `parent.path`.
  JsonError within(std::string_view parent) const;

 private:
  Kind kind_;
  std::string path_;
  std::string detail_;
};

std::string_view kindName(JsonError::Kind kind) noexcept;

// Parses one JSON document. Throws JsonError(syntax) for malformed text
// (including invalid UTF-8 and nesting deeper than kMaxDepth) and
// JsonError(duplicateKey) when any object repeats a key.
inline constexpr int kMaxDepth = 512;
Json parse(std::string_view text);

// Compact encoding. Throws JsonError(nonFinite) when a NaN or infinity occurs
// anywhere in the value, and JsonError(wrongType) for strings that are not UTF-8.
std::string dump(const Json& value);

// ---- Readers on an object. `object` must be a JSON object (wrongType otherwise).
// A key whose value is null counts as absent.
const Json& required(const Json& object, std::string_view key);
const Json* optional(const Json& object, std::string_view key);

// ---- Conversions of one value; `path` names it in errors.
std::string asString(const Json& value, std::string_view path);
bool asBool(const Json& value, std::string_view path);
double asDouble(const Json& value, std::string_view path);  // finite numbers only
const Json& asObject(const Json& value, std::string_view path);
const Json& asArray(const Json& value, std::string_view path);

namespace detail {
[[noreturn]] void throwWrongType(std::string_view path, std::string_view expected);
[[noreturn]] void throwOutOfRange(std::string_view path, std::string_view detail);

// Whole-valued and within [lo, hi) where lo = min and hi = max + 1 as doubles.
bool wholeDoubleFits(double v, double lo, double hiExclusive) noexcept;
}  // namespace detail

template <class Int>
Int asInt(const Json& value, std::string_view path) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  using Limits = std::numeric_limits<Int>;
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(Limits::max())) detail::throwOutOfRange(path, "integer out of range");
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (v < static_cast<std::int64_t>(Limits::min()) || v > static_cast<std::int64_t>(Limits::max()))
        detail::throwOutOfRange(path, "integer out of range");
    } else {
      if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max()))
        detail::throwOutOfRange(path, "integer out of range");
    }
    return static_cast<Int>(v);
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    double lo = static_cast<double>(Limits::min());
    double hi = std::ldexp(1.0, Limits::digits);
    if (!detail::wholeDoubleFits(v, lo, hi)) detail::throwOutOfRange(path, "not a whole number in range");
    return static_cast<Int>(v);
  }
  detail::throwWrongType(path, "integer");
}

std::string requireString(const Json& object, std::string_view key);
std::optional<std::string> optionalString(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
double requireDouble(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
const Json& requireObject(const Json& object, std::string_view key);
const Json& requireArray(const Json& object, std::string_view key);

template <class Int>
Int requireInt(const Json& object, std::string_view key) {
  return asInt<Int>(required(object, key), key);
}

template <class Int>
std::optional<Int> optionalInt(const Json& object, std::string_view key) {
  if (const Json* v = optional(object, key)) return asInt<Int>(*v, key);
  return std::nullopt;
}

// The object's keys are exactly `keys` (null values count as present here).
// Throws missingKey for the first absent key, unexpectedKeys naming the extras.
void requireKeySet(const Json& object, std::initializer_list<std::string_view> keys);

// Every key in `requiredKeys` is present and every key of the object is in
// `requiredKeys` or `optionalKeys`.
void requireKeysWithin(const Json& object, std::initializer_list<std::string_view> requiredKeys,
                       std::initializer_list<std::string_view> optionalKeys);

}  // namespace tolvane::json
