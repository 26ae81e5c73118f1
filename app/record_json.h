// Shared JSON rules of the app's plain records: optional fields are left out
// when absent, enumerations travel as their exact wire text, instants as
// seconds since 2001-01-01 and money as exact decimals.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/decimal.h"
#include "app/instant.h"
#include "platform/json/record_mapping.h"
#include "platform/json/strict_json.h"

namespace tolvane::record_json {

using json::Json;
using json::JsonError;

// Writes `value` under `key` only when present.
template <class T>
void putOptional(Json& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = *value;
}

// An enumeration read from its wire text; `fromWire` returns no value for unknown text.
template <class E, class FromWire>
E asEnum(const Json& value, std::string_view path, FromWire fromWire) {
  std::string text = json::asString(value, path);
  if (std::optional<E> e = fromWire(text)) return *e;
  throw JsonError(JsonError::Kind::outOfRange, std::string(path), "unknown value \"" + text + "\"");
}
template <class E, class FromWire>
E requireEnum(const Json& object, std::string_view key, FromWire fromWire) {
  return asEnum<E>(json::required(object, key), key, fromWire);
}
template <class E, class FromWire>
std::optional<E> optionalEnum(const Json& object, std::string_view key, FromWire fromWire) {
  if (const Json* v = json::optional(object, key)) return asEnum<E>(*v, key, fromWire);
  return std::nullopt;
}

// A nested record decoded with `decode(const Json&)`, errors reported under `key`.
template <class Decode>
auto requireRecord(const Json& object, std::string_view key, Decode decode) {
  const Json& nested = json::requireObject(object, key);
  try {
    return decode(nested);
  } catch (const JsonError& e) {
    throw e.within(key);
  }
}
template <class Decode>
auto optionalRecord(const Json& object, std::string_view key, Decode decode) -> std::optional<decltype(decode(object))> {
  const Json* nested = json::optional(object, key);
  if (!nested) return std::nullopt;
  json::asObject(*nested, key);
  try {
    return decode(*nested);
  } catch (const JsonError& e) {
    throw e.within(key);
  }
}

// A list of values, each read with `read(const Json&, path)`; the first bad element fails.
template <class Read>
auto asList(const Json& value, std::string_view path, Read read) {
  const Json& array = json::asArray(value, path);
  using T = decltype(read(array, std::string()));
  std::vector<T> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i)
    out.push_back(read(array[i], std::string(path) + "[" + std::to_string(i) + "]"));
  return out;
}
// A list of nested records, each decoded with `decode(const Json&)`.
template <class Decode>
auto asRecordList(const Json& value, std::string_view path, Decode decode) {
  return asList(value, path, [&](const Json& element, const std::string& elementPath) {
    json::asObject(element, elementPath);
    try {
      return decode(element);
    } catch (const JsonError& e) {
      throw e.within(elementPath);
    }
  });
}

// The list of nested records under `key`, which must be present.
template <class Decode>
auto requireRecordList(const Json& object, std::string_view key, Decode decode) {
  return asRecordList(json::required(object, key), key, decode);
}

// A list of records as a JSON array of their objects, in order.
template <class Record>
Json encodeList(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(record.toJson());
  return out;
}

std::vector<std::string> asStringList(const Json& value, std::string_view path);
std::vector<std::string> requireStringList(const Json& object, std::string_view key);
std::optional<std::vector<std::string>> optionalStringList(const Json& object, std::string_view key);
// A set of texts: order carries no meaning and repeated entries collapse.
std::set<std::string> requireStringSet(const Json& object, std::string_view key);

std::map<std::string, double> requireDoubleMap(const Json& object, std::string_view key);
std::optional<std::map<std::string, double>> optionalDoubleMap(const Json& object, std::string_view key);
std::map<std::string, std::int64_t> requireIntMap(const Json& object, std::string_view key);
std::optional<std::map<std::string, std::int64_t>> optionalIntMap(const Json& object, std::string_view key);

Json encodeInstant(Instant instant);
Instant requireInstant(const Json& object, std::string_view key);
std::optional<Instant> optionalInstant(const Json& object, std::string_view key);

// Written as a JSON number that reads back to the same value.
Json encodeDecimal(const Decimal& value);
Decimal asDecimal(const Json& value, std::string_view path);
Decimal requireDecimal(const Json& object, std::string_view key);

}  // namespace tolvane::record_json

namespace tolvane::record_mapping {
// Record instants travel as seconds since 2001-01-01.
template <>
struct Codec<Instant> {
  static Json encode(Instant instant) { return record_json::encodeInstant(instant); }
  static Instant decode(const Json& j, std::string_view path) { return {json::asDouble(j, path)}; }
};
template <>
struct Codec<Decimal> {
  static Json encode(const Decimal& value) { return record_json::encodeDecimal(value); }
  static Decimal decode(const Json& j, std::string_view path) { return record_json::asDecimal(j, path); }
};
}  // namespace tolvane::record_mapping
