/*
 * Converts a settings dictionary to JSON text and back, with encode and decode each recursing
 * through arrays and dictionaries. Kinds that JSON lacks travel as one-key objects whose key
 * begins with "$", so decode treats each nested object of that shape as a tag, and encode wraps
 * real dictionaries that happen to look like one. The top level bypasses this: its keys are
 * setting names, even when there is just one and it begins with "$".
 */
#include "platform/defaults/defaults_codec.h"

#include <cmath>
#include <stdexcept>

#include "platform/json/base64.h"
#include "platform/json/strict_json.h"

namespace tolvane::defaults {

namespace {

using json::Json;

Json encode(const Value& value);

Json encodeDictionary(const Dictionary& dictionary) {
  Json object = Json::object();
  for (const auto& [key, item] : dictionary) object[key] = encode(item);
  return object;
}

Json encode(const Value& value) {
  struct Visitor {
    Json operator()(bool v) const { return v; }
    Json operator()(std::int64_t v) const { return v; }
    Json operator()(double v) const {
      if (!std::isfinite(v)) throw std::invalid_argument("a stored number must be finite");
      return v;
    }
    Json operator()(const std::string& v) const { return v; }
    Json operator()(const Bytes& v) const { return Json{{"$data", json::base64Encode(v)}}; }
    Json operator()(const Date& v) const {
      const double seconds = std::chrono::duration<double>(v.time_since_epoch()).count();
      return Json{{"$date", seconds}};
    }
    Json operator()(const Array& v) const {
      Json array = Json::array();
      for (const Value& item : v) array.push_back(encode(item));
      return array;
    }
    Json operator()(const Dictionary& v) const {
      // {"$k":1} becomes {"$dict":{"$k":1}}. With two or more keys no wrapper is needed, since
      // decode looks for tags only in one-key objects.
      if (v.size() == 1 && v.begin()->first.starts_with('$')) return Json{{"$dict", encodeDictionary(v)}};
      return encodeDictionary(v);
    }
  };
  return std::visit(Visitor{}, value.storage());
}

Value decode(const Json& node);

Dictionary decodeObject(const Json& object) {
  Dictionary dictionary;
  for (auto it = object.begin(); it != object.end(); ++it) dictionary.emplace(it.key(), decode(it.value()));
  return dictionary;
}

Value decode(const Json& node) {
  switch (node.type()) {
    case Json::value_t::boolean: return node.get<bool>();
    case Json::value_t::number_integer: return node.get<std::int64_t>();
    // The parser reports non-negative integers as unsigned, so ordinary values such as 2 arrive
    // here and go back to int64. Above INT64_MAX the value becomes a double and may lose low
    // digits.
    case Json::value_t::number_unsigned: {
      const auto v = node.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(v);
      return static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: return node.get<double>();
    case Json::value_t::string: return node.get<std::string>();
    case Json::value_t::array: {
      Array array;
      for (const Json& item : node) array.push_back(decode(item));
      return array;
    }
    case Json::value_t::object: {
      // The size is tested first because begin() of an empty object has no key to look at.
      if (node.size() == 1 && node.begin().key().starts_with('$')) {
        const std::string& tag = node.begin().key();
        const Json& inner = node.begin().value();
        if (tag == "$data" && inner.is_string()) {
          auto bytes = json::base64Decode(inner.get<std::string>());
          if (!bytes) throw std::runtime_error("stored data is not base64");
          return *bytes;
        }
        if (tag == "$date" && inner.is_number()) {
          // Rounding matters: the double may lie just below the stored microsecond, and truncation
          // would then lose one.
          const double seconds = inner.get<double>();
          // Microseconds are what a double keeps exactly for present-day dates.
          return Date(std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds)));
        }
        // Calls decodeObject, not decode, so the inner "$k" is kept as a key and not read as
        // another tag.
        if (tag == "$dict" && inner.is_object()) return decodeObject(inner);
        // Also reached by a known tag with content of the wrong type, such as a "$date" holding
        // text. One such value fails the whole document.
        throw std::runtime_error("unknown stored value kind " + tag);
      }
      return decodeObject(node);
    }
    default: throw std::runtime_error("a stored value cannot be null");
  }
}

}  // namespace

std::string encodeDocument(const Dictionary& values) { return json::dump(encodeDictionary(values)); }

Dictionary decodeDocument(std::string_view text) {
  const Json document = json::parse(text);
  if (!document.is_object()) throw std::runtime_error("the defaults document is not an object");
  return decodeObject(document);
}

}  // namespace tolvane::defaults
