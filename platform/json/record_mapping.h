// One description per record. A record's mapping names each key once:
//
//   constexpr auto mapSplit = [](auto& io, auto& r) {
//     io.required("mode", r.mode);
//     io.optional("max_chunks", r.maxChunks);
//   };
//
// and the same function encodes (record_mapping::encode), decodes
// (record_mapping::decode) and yields the exact key set (record_mapping::keysOf).
// Keys are written in mapping order and read in mapping order, so the first
// bad key is the one reported. Validation stays with the record: a mapping
// only moves values.
//
// How one value travels is its codec: strings, booleans, finite doubles,
// integers, nested records (toJson()/fromJson()), lists and maps of those by
// default; enumerations, instants, byte strings and the like by passing a
// codec as the third argument.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane::record_mapping {

using json::Json;
using json::JsonError;

// ---- Codecs: `Json encode(const T&)` and `T decode(const Json&, path)`.
template <class T, class = void>
struct Codec;

// A record that encodes itself, decodes itself, or both (requests and replies
// often travel one way only).
template <class R>
concept JsonRecord = requires(const R& r) {
  { r.toJson() } -> std::convertible_to<Json>;
} || requires(const Json& j) {
  { R::fromJson(j) } -> std::convertible_to<R>;
};

template <>
struct Codec<std::string> {
  static Json encode(const std::string& v) { return v; }
  static std::string decode(const Json& j, std::string_view path) { return json::asString(j, path); }
};
template <>
struct Codec<bool> {
  static Json encode(bool v) { return v; }
  static bool decode(const Json& j, std::string_view path) { return json::asBool(j, path); }
};
template <>
struct Codec<double> {
  static Json encode(double v) { return v; }
  static double decode(const Json& j, std::string_view path) { return json::asDouble(j, path); }
};
// An instant on the Unix epoch travels as its count of the duration's unit
// (milliseconds for sys_time<duration<double, std::milli>>), a finite number.
template <class Period>
struct Codec<std::chrono::sys_time<std::chrono::duration<double, Period>>> {
  using Instant = std::chrono::sys_time<std::chrono::duration<double, Period>>;
  static Json encode(Instant v) { return v.time_since_epoch().count(); }
  static Instant decode(const Json& j, std::string_view path) {
    return Instant(std::chrono::duration<double, Period>(json::asDouble(j, path)));
  }
};
// A 32-bit float travels as the nearest double and reads back as the nearest float.
template <>
struct Codec<float> {
  static Json encode(float v) { return static_cast<double>(v); }
  static float decode(const Json& j, std::string_view path) { return static_cast<float>(json::asDouble(j, path)); }
};
template <class Int>
struct Codec<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
  static Json encode(Int v) { return v; }
  static Int decode(const Json& j, std::string_view path) { return json::asInt<Int>(j, path); }
};
namespace detail {
// Decodes the object at `path` with `decode`, its own errors reported under `path`.
template <class Decode>
auto nestedRecord(const Json& j, std::string_view path, const Decode& decode) {
  json::asObject(j, path);
  try {
    return decode(j);
  } catch (const JsonError& e) {
    throw e.within(path);
  }
}
}  // namespace detail

// A nested record with its own toJson()/fromJson().
template <JsonRecord R>
struct Codec<R> {
  static Json encode(const R& r) { return r.toJson(); }
  static R decode(const Json& j, std::string_view path) { return detail::nestedRecord(j, path, R::fromJson); }
};

// A list whose elements travel with `Element`; element paths are "key[i]".
template <class Element>
struct ListOf {
  template <class T>
  Json encode(const std::vector<T>& list) const {
    Json out = Json::array();
    for (const T& v : list) out.push_back(element.encode(v));
    return out;
  }
  auto decode(const Json& j, std::string_view path) const {
    const Json& array = json::asArray(j, path);
    std::vector<decltype(element.decode(array, path))> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i)
      out.push_back(element.decode(array[i], std::string(path) + "[" + std::to_string(i) + "]"));
    return out;
  }
  Element element{};
};
template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};

// An object of texts to values; element paths are "key.name".
template <class T>
struct Codec<std::map<std::string, T>> {
  static Json encode(const std::map<std::string, T>& map) {
    Json out = Json::object();
    for (const auto& [key, v] : map) out[key] = Codec<T>::encode(v);
    return out;
  }
  static std::map<std::string, T> decode(const Json& j, std::string_view path) {
    std::map<std::string, T> out;
    for (const auto& [key, v] : json::asObject(j, path).items())
      out.emplace(key, Codec<T>::decode(v, std::string(path) + "." + key));
    return out;
  }
};

// A set as a list in the set's order; repeated entries collapse on reading.
template <class T>
struct Codec<std::set<T>> {
  static Json encode(const std::set<T>& set) {
    Json out = Json::array();
    for (const T& v : set) out.push_back(Codec<T>::encode(v));
    return out;
  }
  static std::set<T> decode(const Json& j, std::string_view path) {
    auto list = Codec<std::vector<T>>{}.decode(j, path);
    return std::set<T>(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
};

// An enumeration as its exact wire text: `toWire(e)` (found by argument-dependent
// lookup unless given), `fromWire(text)` returning no value for unknown text.
struct AdlToWire {
  template <class E>
  auto operator()(E e) const {
    return toWire(e);
  }
};
template <class FromWire, class ToWire = AdlToWire>
struct WireText {
  FromWire fromWire;
  ToWire toWireText{};
  template <class E>
  Json encode(E e) const {
    return std::string(toWireText(e));
  }
  auto decode(const Json& j, std::string_view path) const {
    std::string text = json::asString(j, path);
    if (auto e = fromWire(text)) return *e;
    throw JsonError(JsonError::Kind::outOfRange, std::string(path), "unknown value \"" + text + "\"");
  }
};
template <class FromWire>
WireText<FromWire> wireText(FromWire fromWire) {
  return {fromWire};
}
template <class FromWire, class ToWire>
WireText<FromWire, ToWire> wireText(FromWire fromWire, ToWire toWire) {
  return {fromWire, toWire};
}

// ---- The three readers of a mapping.
class Encoder {
 public:
  template <class T, class C = Codec<T>>
  void required(std::string_view key, const T& value, const C& codec = C{}) {
    out_[std::string(key)] = codec.encode(value);
  }
  // Absent values leave the key out.
  template <class T, class C = Codec<T>>
  void optional(std::string_view key, const std::optional<T>& value, const C& codec = C{}) {
    if (value) out_[std::string(key)] = codec.encode(*value);
  }
  // Absent values are written as null.
  template <class T, class C = Codec<T>>
  void nullable(std::string_view key, const std::optional<T>& value, const C& codec = C{}) {
    out_[std::string(key)] = value ? codec.encode(*value) : Json(nullptr);
  }
  // Always written; `fallback` only matters when reading.
  template <class T, class C = Codec<T>>
  void withDefault(std::string_view key, const T& value, const T&, const C& codec = C{}) {
    required(key, value, codec);
  }
  Json take() && { return std::move(out_); }

 private:
  Json out_ = Json::object();
};

class Decoder {
 public:
  explicit Decoder(const Json& object) : in_(object) {}

  template <class T, class C = Codec<T>>
  void required(std::string_view key, T& value, const C& codec = C{}) {
    value = codec.decode(json::required(in_, key), key);
  }
  // Absent or null reads as no value.
  template <class T, class C = Codec<T>>
  void optional(std::string_view key, std::optional<T>& value, const C& codec = C{}) {
    if (const Json* j = json::optional(in_, key))
      value = codec.decode(*j, key);
    else
      value.reset();
  }
  template <class T, class C = Codec<T>>
  void nullable(std::string_view key, std::optional<T>& value, const C& codec = C{}) {
    optional(key, value, codec);
  }
  // Absent or null reads as `fallback`.
  template <class T, class C = Codec<T>>
  void withDefault(std::string_view key, T& value, const T& fallback, const C& codec = C{}) {
    if (const Json* j = json::optional(in_, key))
      value = codec.decode(*j, key);
    else
      value = fallback;
  }

 private:
  const Json& in_;
};

// The key set of a mapping. A nullable key must be present, so it counts as required.
struct KeySet {
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
};

class KeyCollector {
 public:
  template <class T, class C = Codec<T>>
  void required(std::string_view key, const T&, const C& = C{}) {
    keys_.required.push_back(key);
  }
  template <class T, class C = Codec<T>>
  void optional(std::string_view key, const std::optional<T>&, const C& = C{}) {
    keys_.optional.push_back(key);
  }
  template <class T, class C = Codec<T>>
  void nullable(std::string_view key, const std::optional<T>&, const C& = C{}) {
    keys_.required.push_back(key);
  }
  template <class T, class C = Codec<T>>
  void withDefault(std::string_view key, const T&, const T&, const C& = C{}) {
    keys_.optional.push_back(key);
  }
  KeySet take() && { return std::move(keys_); }

 private:
  KeySet keys_;
};

template <class Record, class Mapping>
Json encode(const Record& record, const Mapping& mapping) {
  Encoder io;
  mapping(io, record);
  return std::move(io).take();
}

// Throws json::JsonError naming the first bad key; nothing is half-built.
template <class Record, class Mapping>
Record decode(const Json& object, const Mapping& mapping) {
  json::asObject(object, "");
  Record record{};
  Decoder io(object);
  mapping(io, record);
  return record;
}

template <class Record, class Mapping>
KeySet keysOf(const Mapping& mapping) {
  KeyCollector io;
  const Record record{};
  mapping(io, record);
  return std::move(io).take();
}

// Every required key is present (null counts as present) and every key of the
// object is required or optional. Throws json::JsonError: wrongType for a
// value that is not an object, missingKey naming the first absent key,
// unexpectedKeys naming the extras.
inline void requireKeys(const Json& object, const KeySet& keys) {
  json::asObject(object, "");
  for (std::string_view key : keys.required)
    if (!object.contains(key)) throw JsonError(JsonError::Kind::missingKey, std::string(key), "required key is absent");
  std::string extras;
  for (const auto& item : object.items()) {
    // A named reference rather than a structured binding: clang before 16
    // cannot capture bindings in a lambda, and the fuzzers build with clang.
    const std::string& key = item.key();
    auto listed = [&](const std::vector<std::string_view>& list) {
      for (std::string_view k : list)
        if (k == key) return true;
      return false;
    };
    if (listed(keys.required) || listed(keys.optional)) continue;
    extras += (extras.empty() ? "" : ", ") + key;
  }
  if (!extras.empty()) throw JsonError(JsonError::Kind::unexpectedKeys, "", "unexpected keys: " + extras);
}

// A nested record described by a mapping of its own rather than by members.
template <class Record, class Mapping>
struct Mapped {
  Json encode(const Record& record) const { return record_mapping::encode(record, mapping); }
  Record decode(const Json& j, std::string_view path) const {
    return detail::nestedRecord(j, path, [&](const Json& o) { return record_mapping::decode<Record>(o, mapping); });
  }
  Mapping mapping;
};
template <class Record, class Mapping>
Mapped<Record, Mapping> mapped(const Mapping& mapping) {
  return {mapping};
}

}  // namespace tolvane::record_mapping
