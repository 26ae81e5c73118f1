/*
 * Reads and writes the lists, sets, maps, instants and decimals that the app's records share. The
 * require functions fetch a key that must be there and the optional ones return no value when it
 * is absent, then both hand the element to the same reader. A present value of the wrong type
 * therefore fails in either case, with an error path that leads to the element.
 */
#include "app/record_json.h"

#include <charconv>

namespace tolvane::record_json {

// asList extends the path per element, so a bad third entry of "tags" is reported as "tags[2]".
std::vector<std::string> asStringList(const Json& value, std::string_view path) {
  return asList(value, path, [](const Json& element, const std::string& p) { return json::asString(element, p); });
}

std::vector<std::string> requireStringList(const Json& object, std::string_view key) {
  return asStringList(json::required(object, key), key);
}

std::optional<std::vector<std::string>> optionalStringList(const Json& object, std::string_view key) {
  if (const Json* v = json::optional(object, key)) return asStringList(*v, key);
  return std::nullopt;
}

// Read as a list first, so each entry is type-checked before duplicates collapse: ["b", "a", "b"]
// becomes {"a", "b"}.
std::set<std::string> requireStringSet(const Json& object, std::string_view key) {
  auto list = requireStringList(object, key);
  return std::set<std::string>(list.begin(), list.end());
}

namespace {
// Reads an object with free keys into a sorted map. Each value is read under its own path, so
// entry "x" of "limits" is reported as "limits.x", and the first bad one ends the whole read.
template <class T, class Read>
std::map<std::string, T> asMap(const Json& value, std::string_view path, Read read) {
  const Json& object = json::asObject(value, path);
  std::map<std::string, T> out;
  for (const auto& [key, element] : object.items()) out.emplace(key, read(element, std::string(path) + "." + key));
  return out;
}
double readDouble(const Json& v, const std::string& p) { return json::asDouble(v, p); }
std::int64_t readInt(const Json& v, const std::string& p) { return json::asInt<std::int64_t>(v, p); }
}  // namespace

std::map<std::string, double> requireDoubleMap(const Json& object, std::string_view key) {
  return asMap<double>(json::required(object, key), key, readDouble);
}
std::optional<std::map<std::string, double>> optionalDoubleMap(const Json& object, std::string_view key) {
  if (const Json* v = json::optional(object, key)) return asMap<double>(*v, key, readDouble);
  return std::nullopt;
}
std::map<std::string, std::int64_t> requireIntMap(const Json& object, std::string_view key) {
  return asMap<std::int64_t>(json::required(object, key), key, readInt);
}
std::optional<std::map<std::string, std::int64_t>> optionalIntMap(const Json& object, std::string_view key) {
  if (const Json* v = json::optional(object, key)) return asMap<std::int64_t>(*v, key, readInt);
  return std::nullopt;
}

Json encodeInstant(Instant instant) { return instant.secondsSinceReferenceDate; }

// The number is taken as the seconds since the reference date without conversion, mirroring
// encodeInstant.
Instant requireInstant(const Json& object, std::string_view key) { return {json::requireDouble(object, key)}; }

std::optional<Instant> optionalInstant(const Json& object, std::string_view key) {
  if (auto seconds = json::optionalDouble(object, key)) return Instant{*seconds};
  return std::nullopt;
}

Json encodeDecimal(const Decimal& value) {
  // Whole amounts stay integers; others go through the shortest double that
  // reads back as the same digits (money has far fewer than 15 of them).
  std::string text = value.toString();
  std::int64_t whole = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
  // Both tests are needed: "12" is consumed to its end and stays an integer, while "12.5" parses
  // as 12 but stops at the point and goes on as a double. Digits beyond the 64-bit range set ec
  // and take the double path too.
  if (ec == std::errc() && end == text.data() + text.size()) return whole;
  return value.toDouble();
}

Decimal requireDecimal(const Json& object, std::string_view key) { return asDecimal(json::required(object, key), key); }

Decimal asDecimal(const Json& v, std::string_view key) {
  if (v.is_number_integer()) return Decimal(v.get<std::int64_t>());
  if (v.is_number_unsigned()) {
    if (auto d = Decimal::parse(std::to_string(v.get<std::uint64_t>()))) return *d;
  }
  // Fractions arrive here as doubles. asDouble rejects a value that is no number, and a double
  // without a Decimal form ends in the outOfRange error below.
  if (auto d = Decimal::fromDouble(json::asDouble(v, key))) return *d;
  throw JsonError(JsonError::Kind::outOfRange, std::string(key), "not a decimal number");
}

}  // namespace tolvane::record_json
