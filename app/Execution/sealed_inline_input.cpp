/*
 * Reads loosely shaped JSON and measures produced files for the sealed request and result code.
 * member() yields a null pointer for an absent key and the value readers accept that null, so a
 * lookup can be nested in a reader with no check between. Unusable values come back as an empty
 * optional, false or the caller's fallback. Most number readers go through numberValue(), a
 * double, but integers that must stay exact are taken from their stored 64-bit form.
 */
#include "app/Execution/sealed_inline_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <span>

#include <nlohmann/json.hpp>


namespace tolvane::sealed {

using contracts::Json;

std::optional<Json> parseAnyJson(std::string_view text) {
  try {
    // Only json::JsonError turns into an absent result; an exception of an unrelated type still
    // reaches the caller.
    return json::parse(text);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer refers into `object`, so it must not outlive that document or be kept across a
  // change to it.
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::vector<std::string>> stringArray(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& item : *value) {
    // One element of another type refuses the whole list: ["a", 1] yields none, while [] yields an
    // empty list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> stringsOrString(const Json* value) {
  if (auto list = stringArray(value)) return list;
  if (value != nullptr && value->is_string()) return std::vector<std::string>{value->get<std::string>()};
  return std::nullopt;
}

bool isString(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

std::optional<std::string> firstString(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* value = member(object, key);
    // A key holding another type is passed over: with keys "text" and "input", {"text": 5,
    // "input": "x"} gives "x". An empty string counts as found.
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

// Returns a reference into the argument, so the caller must keep the outer document alive. Only
// one level of "payload" is unwrapped.
const Json& payloadObjectOr(const Json& object) {
  const Json* payload = member(object, "payload");
  return payload != nullptr && payload->is_object() ? *payload : object;
}

std::optional<double> numberValue(const Json* value, bool booleans) {
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return booleans ? std::optional(value->get<bool>() ? 1.0 : 0.0) : std::nullopt;
  if (!value->is_number()) return std::nullopt;
  // Integers beyond 2^53 may be rounded here, which is why the exact readers look at the stored
  // integer instead.
  return value->get<double>();
}

std::optional<std::int64_t> truncatedInteger(const Json* value, bool booleans) {
  if (value == nullptr) return std::nullopt;
  // Must come before the is_number_integer() test, which is also true for unsigned values: one
  // above INT64_MAX would then be converted to a negative number.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional(static_cast<std::int64_t>(u)) : std::nullopt;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  const std::optional<double> d = numberValue(value, booleans);
  // 2^63 itself is out of range; the double just below it is the last in range.
  if (!d || !std::isfinite(*d) || *d >= 9.223372036854775808e18 || *d < -9.223372036854775808e18) return std::nullopt;
  // Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. The cast is defined only
  // because of the range check before it.
  return static_cast<std::int64_t>(std::trunc(*d));
}

std::optional<double> finiteNumber(const Json* value) {
  const std::optional<double> d = numberValue(value, false);
  return d && std::isfinite(*d) ? d : std::nullopt;
}

std::optional<std::uint64_t> wholeNumber(const Json* value) {
  const std::optional<double> d = finiteNumber(value);
  if (!d || *d < 0 || *d >= 9.223372036854775808e18 || std::trunc(*d) != *d) return std::nullopt;
  // Zero is answered here because exactPositiveInteger() refuses it. Other values are read again
  // from `value`, so 9007199254740993 (2^53 + 1) does not come back as its rounded double.
  return *d == 0 ? std::optional<std::uint64_t>(0) : exactPositiveInteger(value);
}

std::optional<double> nonNegativeNumber(const Json* value) {
  const auto d = finiteNumber(value);
  return d && *d >= 0 ? d : std::nullopt;
}

bool positiveIntegerIn(const Json* value, std::uint64_t lo, std::uint64_t hi) {
  const auto n = exactPositiveInteger(value);
  return n && *n >= lo && *n <= hi;
}

bool mediaDurationFits(const Json& result) {
  const Json* usage = member(result, "usage");
  const auto seconds = finiteNumber(member(result, "output_duration_seconds"));
  if (!seconds || *seconds < 0 || usage == nullptr || !keysEqual(*usage, {"minutes"})) return false;
  const auto minutes = finiteNumber(member(*usage, "minutes"));
  // For 90 seconds the document must state 1.5 minutes; the tolerance is absolute, not relative to
  // the length.
  return minutes && *minutes >= 0 && std::abs(*minutes - *seconds / 60) <= 1e-9;
}

bool trainingUsageFits(const Json& result, double trainingSeconds) {
  const Json* usage = member(result, "usage");
  const auto minutes = usage != nullptr && keysEqual(*usage, {"minutes"}) ? finiteNumber(member(*usage, "minutes"))
                                                                          : std::nullopt;
  constexpr double kMinimum = 1.0 / 60;
  // 30 seconds must be stated as 0.5 minutes, and half a second as 1/60. The first comparison
  // makes 1/60 a hard floor: a smaller value fails even when it lies within the tolerance.
  return minutes && *minutes >= kMinimum && std::abs(*minutes - std::max(trainingSeconds / 60, kMinimum)) <= 1e-9;
}

std::optional<std::uint64_t> exactPositiveInteger(const Json* value) {
  if (value == nullptr || value->is_boolean() || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // The upper bound keeps the result convertible to a signed 64-bit integer.
    return u >= 1 && u < (std::uint64_t{1} << 63) ? std::optional(u) : std::nullopt;
  }
  if (value->is_number_integer()) {
    const auto i = value->get<std::int64_t>();
    return i >= 1 ? std::optional(static_cast<std::uint64_t>(i)) : std::nullopt;
  }
  const double d = value->get<double>();
  // A number written as 5.0 is accepted as 5, and 5.5 is refused. Finiteness and range are settled
  // before the cast, which is undefined for values that do not fit.
  if (std::isfinite(d) && d >= 1 && d < 9.223372036854775808e18 && std::trunc(d) == d)
    return static_cast<std::uint64_t>(d);
  return std::nullopt;
}

std::string sortedJSON(const Json& value) {
  // nlohmann::json keeps its object keys in a sorted map.
  return nlohmann::json::parse(json::dump(value)).dump();
}

bool keysEqual(const Json& object, std::initializer_list<std::string_view> keys) {
  // Keys in an object are distinct, so equal counts plus containment mean equal sets. `keys` must
  // not repeat a name, or nothing can match.
  return object.is_object() && object.size() == keys.size() && keysWithin(object, keys);
}

bool keysEqual(const Json& object, const record_mapping::KeySet& keys) {
  if (!object.is_object() || object.size() != keys.required.size()) return false;
  for (const auto& item : object.items())
    if (std::ranges::find(keys.required, std::string_view(item.key())) == keys.required.end()) return false;
  return true;
}

// Does not check the type itself; keysEqual() establishes that the value is an object before
// calling.
bool keysWithin(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& item : object.items())
    if (std::ranges::find(allowed, std::string_view(item.key())) == allowed.end()) return false;
  return true;
}

std::int64_t clampedInteger(const Json* value, std::int64_t fallback, std::int64_t lo, std::int64_t hi,
                            NumberReading reading) {
  // Unsigned values are left to the double path, since one above INT64_MAX read as signed would
  // turn negative and clamp to `lo` instead of `hi`.
  if (value != nullptr && value->is_number_integer() && !value->is_number_unsigned())
    return std::clamp(value->get<std::int64_t>(), lo, hi);
  const std::optional<double> d = numberValue(value, reading.booleans);
  if (!d || !std::isfinite(*d)) return fallback;
  // Clamped as a double first, so huge values cannot overflow the conversion.
  return static_cast<std::int64_t>(std::trunc(std::clamp(*d, static_cast<double>(lo), static_cast<double>(hi))));
}

double clampedNumber(const Json* value, double fallback, double lo, double hi, NumberReading reading) {
  return boundedNumber(value, lo, hi, reading).value_or(fallback);
}

std::optional<double> boundedNumber(const Json* value, double lo, double hi, NumberReading reading) {
  const std::optional<double> d = numberValue(value, reading.booleans);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  // std::clamp requires lo <= hi, so callers must pass the bounds in that order.
  return std::clamp(*d, lo, hi);
}

std::optional<std::int64_t> clampedMaxPixels(const Json* value, NumberReading reading) {
  const std::optional<double> d = numberValue(value, reading.booleans);
  // The fraction is dropped before the test, so 0.5 is absent, while 1 is raised to 50,176.
  // Whatever passes is a finite number, so the fallback of 0 below is not used.
  if (!d || !std::isfinite(*d) || std::trunc(*d) <= 0) return std::nullopt;
  return clampedInteger(value, 0, 50'176, 3'211'264, reading);
}

XPCVisionOCRPayload::Decoded decodeImagePayload(std::string_view plaintext) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
  return XPCVisionOCRPayload::decode(bytes);
}

std::optional<std::uint64_t> producedFileSize(const std::filesystem::path& path, std::uint64_t maxBytes) {
  struct stat st {};
  // The size is tested for being below 1 before it is cast to unsigned, so a negative size cannot
  // pass as a huge one.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace tolvane::sealed
