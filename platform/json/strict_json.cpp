#include "platform/json/strict_json.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace tolvane::json {

namespace {

std::string joinPath(std::string_view parent, std::string_view child) {
  if (parent.empty()) return std::string(child);
  if (child.empty()) return std::string(parent);
  std::string out;
  out.reserve(parent.size() + 1 + child.size());
  out.append(parent);
  if (child.front() != '[') out.push_back('.');
  out.append(child);
  return out;
}

std::string describe(JsonError::Kind kind, const std::string& path, const std::string& detail) {
  std::string out(kindName(kind));
  if (!path.empty()) out += " at '" + path + "'";
  if (!detail.empty()) out += ": " + detail;
  return out;
}

// Tracks the keys of every open object so a repeated key is caught where it
// occurs; nlohmann would otherwise keep one of the two values silently.
class DuplicateKeyGuard {
 public:
  bool operator()(int depth, nlohmann::json::parse_event_t event, Json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
        open(depth);
        objects_.emplace_back();
        paths_.push_back(pendingChild());
        break;
      case Event::array_start:
        open(depth);
        objects_.emplace_back();  // placeholder keeps one level per container
        paths_.push_back(pendingChild());
        break;
      case Event::key: {
        auto& keys = objects_.back();
        auto& key = parsed.get_ref<const std::string&>();
        if (!keys.insert(key).second)
          throw JsonError(JsonError::Kind::duplicateKey, joinPath(paths_.back(), key), "duplicate key");
        lastKey_ = key;
        haveKey_ = true;
        break;
      }
      case Event::object_end:
      case Event::array_end:
        objects_.pop_back();
        paths_.pop_back();
        haveKey_ = false;
        break;
      case Event::value:
        break;
    }
    return true;
  }

 private:
  void open(int depth) {
    if (static_cast<int>(objects_.size()) >= kMaxDepth)
      throw JsonError(JsonError::Kind::syntax, "", "nesting deeper than " + std::to_string(kMaxDepth));
  }
  std::string pendingChild() {
    if (paths_.empty()) return {};
    std::string child = haveKey_ ? joinPath(paths_.back(), lastKey_) : paths_.back() + "[]";
    haveKey_ = false;
    return child;
  }

  std::vector<std::unordered_set<std::string>> objects_;
  std::vector<std::string> paths_;
  std::string lastKey_;
  bool haveKey_ = false;
};

// nlohmann quotes the text it last read; parsed documents can hold tokens and
// other secrets, so the error keeps only the position and the reason.
std::string withoutInputExcerpt(std::string_view message) {
  auto excerpt = message.find("; last read:");
  return std::string(message.substr(0, excerpt));
}

const Json* findNonFinite(const Json& value, std::string& path) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>()) ? nullptr : &value;
    case Json::value_t::object:
      for (const auto& [key, child] : value.items()) {
        if (const Json* bad = findNonFinite(child, path)) {
          path = joinPath(key, path);
          return bad;
        }
      }
      return nullptr;
    case Json::value_t::array:
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (const Json* bad = findNonFinite(value[i], path)) {
          path = joinPath("[" + std::to_string(i) + "]", path);
          return bad;
        }
      }
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

JsonError::JsonError(Kind kind, std::string path, const std::string& detail)
    : std::runtime_error(describe(kind, path, detail)), kind_(kind), path_(std::move(path)), detail_(detail) {}

JsonError JsonError::within(std::string_view parent) const { return JsonError(kind_, joinPath(parent, path_), detail_); }

std::string_view kindName(JsonError::Kind kind) noexcept {
  switch (kind) {
    case JsonError::Kind::syntax: return "syntax";
    case JsonError::Kind::duplicateKey: return "duplicate key";
    case JsonError::Kind::missingKey: return "missing key";
    case JsonError::Kind::wrongType: return "wrong type";
    case JsonError::Kind::outOfRange: return "out of range";
    case JsonError::Kind::unexpectedKeys: return "unexpected keys";
    case JsonError::Kind::nonFinite: return "non-finite number";
  }
  return "json error";
}

Json parse(std::string_view text) {
  try {
    DuplicateKeyGuard guard;
    return Json::parse(text.begin(), text.end(), std::ref(guard), /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(JsonError::Kind::syntax, "", withoutInputExcerpt(e.what()));
  }
}

std::string dump(const Json& value) {
  std::string path;
  if (findNonFinite(value, path)) throw JsonError(JsonError::Kind::nonFinite, path, "NaN or infinity cannot be encoded");
  try {
    return value.dump();
  } catch (const nlohmann::json::type_error& e) {
    throw JsonError(JsonError::Kind::wrongType, "", e.what());
  }
}

namespace detail {
void throwWrongType(std::string_view path, std::string_view expected) {
  throw JsonError(JsonError::Kind::wrongType, std::string(path), "expected " + std::string(expected));
}
void throwOutOfRange(std::string_view path, std::string_view what) {
  throw JsonError(JsonError::Kind::outOfRange, std::string(path), std::string(what));
}
bool wholeDoubleFits(double v, double lo, double hiExclusive) noexcept {
  return std::isfinite(v) && std::trunc(v) == v && v >= lo && v < hiExclusive;
}
}  // namespace detail

const Json* optional(const Json& object, std::string_view key) {
  if (!object.is_object()) detail::throwWrongType("", "object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& required(const Json& object, std::string_view key) {
  if (const Json* v = optional(object, key)) return *v;
  throw JsonError(JsonError::Kind::missingKey, std::string(key), "required key is absent");
}

std::string asString(const Json& value, std::string_view path) {
  if (!value.is_string()) detail::throwWrongType(path, "string");
  return value.get<std::string>();
}

bool asBool(const Json& value, std::string_view path) {
  if (!value.is_boolean()) detail::throwWrongType(path, "boolean");
  return value.get<bool>();
}

double asDouble(const Json& value, std::string_view path) {
  if (!value.is_number()) detail::throwWrongType(path, "number");
  double v = value.get<double>();
  if (!std::isfinite(v)) throw JsonError(JsonError::Kind::nonFinite, std::string(path), "number is not finite");
  return v;
}

const Json& asObject(const Json& value, std::string_view path) {
  if (!value.is_object()) detail::throwWrongType(path, "object");
  return value;
}

const Json& asArray(const Json& value, std::string_view path) {
  if (!value.is_array()) detail::throwWrongType(path, "array");
  return value;
}

std::string requireString(const Json& object, std::string_view key) { return asString(required(object, key), key); }
std::optional<std::string> optionalString(const Json& object, std::string_view key) {
  if (const Json* v = optional(object, key)) return asString(*v, key);
  return std::nullopt;
}
bool requireBool(const Json& object, std::string_view key) { return asBool(required(object, key), key); }
std::optional<bool> optionalBool(const Json& object, std::string_view key) {
  if (const Json* v = optional(object, key)) return asBool(*v, key);
  return std::nullopt;
}
double requireDouble(const Json& object, std::string_view key) { return asDouble(required(object, key), key); }
std::optional<double> optionalDouble(const Json& object, std::string_view key) {
  if (const Json* v = optional(object, key)) return asDouble(*v, key);
  return std::nullopt;
}
const Json& requireObject(const Json& object, std::string_view key) { return asObject(required(object, key), key); }
const Json& requireArray(const Json& object, std::string_view key) { return asArray(required(object, key), key); }

namespace {
void checkKeys(const Json& object, std::initializer_list<std::string_view> requiredKeys,
               std::initializer_list<std::string_view> optionalKeys) {
  if (!object.is_object()) detail::throwWrongType("", "object");
  for (std::string_view key : requiredKeys)
    if (!object.contains(key))
      throw JsonError(JsonError::Kind::missingKey, std::string(key), "required key is absent");
  std::string extras;
  for (const auto& [key, value] : object.items()) {
    auto matches = [&](std::string_view k) { return k == key; };
    if (std::any_of(requiredKeys.begin(), requiredKeys.end(), matches) ||
        std::any_of(optionalKeys.begin(), optionalKeys.end(), matches))
      continue;
    if (!extras.empty()) extras += ", ";
    extras += key;
  }
  if (!extras.empty()) throw JsonError(JsonError::Kind::unexpectedKeys, "", "unexpected keys: " + extras);
}
}  // namespace

void requireKeySet(const Json& object, std::initializer_list<std::string_view> keys) { checkKeys(object, keys, {}); }

void requireKeysWithin(const Json& object, std::initializer_list<std::string_view> requiredKeys,
                       std::initializer_list<std::string_view> optionalKeys) {
  checkKeys(object, requiredKeys, optionalKeys);
}

}  // namespace tolvane::json
