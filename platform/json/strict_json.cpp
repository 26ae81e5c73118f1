/*
 * Turns JSON text into a document and back under stricter rules than nlohmann's own, and reads
 * typed values out of objects. parse feeds nlohmann's SAX events to a builder that keeps a stack
 * of open containers and writes each value straight into its place in the tree. dump searches the
 * value for non-finite numbers before encoding it. The readers are layered: optional looks a key
 * up, required turns absence into an error, and the as functions check the type. Refused input is
 * reported as JsonError with a kind and, where one is known, a key path.
 */
#include "platform/json/strict_json.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvane::json {

namespace {

// SipHash-1-3 under a key drawn once per process. Keys of a document come
// from whoever sent it, often before any signature is checked; with a hash
// whose seed is public (std::hash) they can be chosen to share one slot of
// the key index and make a parse quadratic. Unknown to the sender, this key
// leaves them nothing to aim at.
class KeyHash {
 public:
  // The result depends on the process key, so it must not be stored or compared with a hash from
  // another process.
  std::uint64_t operator()(std::string_view text) const {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0_, v1 = 0x646f72616e646f6dULL ^ k1_;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0_, v3 = 0x7465646279746573ULL ^ k1_;
    auto round = [&] {
      v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
      v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
      v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
      v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Length rounded down to a multiple of 8: for 13 bytes this is 8, and the other 5 go into the
    // last word.
    const std::size_t whole = text.size() & ~std::size_t{7};
    for (std::size_t at = 0; at < whole; at += 8) {
      std::uint64_t m = 0;
      // Puts the word together byte by byte, lowest byte first, so neither alignment nor the byte
      // order of the machine matters.
      for (int i = 7; i >= 0; --i) m = (m << 8) | bytes[at + static_cast<std::size_t>(i)];
      v3 ^= m;
      round();
      v0 ^= m;
    }
    // The last word holds the length modulo 256 in its top byte and the 0 to 7 left-over bytes
    // below it. For "abc" that is 3 in the top byte and the letters at shifts 0, 8 and 16. With
    // the length in it, a text and the same text with a zero byte added give different words.
    std::uint64_t last = static_cast<std::uint64_t>(text.size()) << 56;
    for (std::size_t i = whole; i < text.size(); ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
    v3 ^= last;
    round();
    v0 ^= last;
    // Marks the end of the input; the three rounds after it are the 3 in SipHash-1-3.
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

  static const KeyHash& process() {
    // Initialised on first use, once even with several threads. If the constructor throws, the
    // next call tries again.
    static const KeyHash hash;
    return hash;
  }

 private:
  KeyHash() {
    std::uint64_t key[2] = {0, 0};
    auto* out = reinterpret_cast<unsigned char*>(key);
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got until both words are filled.
    while (got < sizeof(key)) {
      const ssize_t n = ::getrandom(out + got, sizeof(key) - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (errno != EINTR) throw std::runtime_error("no random key for the JSON key index");
    }
    k0_ = key[0];
    k1_ = key[1];
  }
  // b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  std::uint64_t k0_ = 0, k1_ = 0;
};

// Joins two path parts: "a" and "b" give "a.b", while "tags" and "[1]" give "tags[1]". An empty
// side adds no separator.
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

// Builds the what() text, for example "missing key at 'id': required key is absent".
std::string describe(JsonError::Kind kind, const std::string& path, const std::string& detail) {
  std::string out(kindName(kind));
  if (!path.empty()) out += " at '" + path + "'";
  if (!detail.empty()) out += ": " + detail;
  return out;
}

// nlohmann quotes the text it last read; parsed documents can hold tokens and
// other secrets, so the error keeps only the position and the reason.
std::string withoutInputExcerpt(std::string_view message) {
  // Without the marker find returns npos and substr keeps the whole message. The cut depends on
  // nlohmann's wording, so check it when the library is upgraded.
  auto excerpt = message.find("; last read:");
  return std::string(message.substr(0, excerpt));
}

// Builds the document from nlohmann's SAX events. Keys are appended to each
// object directly: nlohmann's ordered object finds keys by a linear scan, so
// letting it insert would make an object of n keys cost n^2. Uniqueness is
// checked here instead, by a scan while an object is small and by a hash
// index of positions once it grows, so a repeated key is refused where it occurs instead of one
// of the two values being kept silently.
class StrictDomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Returning true tells nlohmann's parser to go on; refusals leave the builder as exceptions
  // instead.
  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return place(Json(value)); }
  bool string(string_t& value) { return place(Json(std::move(value))); }
  bool binary(binary_t& value) { return place(Json(Json::binary_t(std::move(value)))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    Frame& frame = stack_.back();
    // The cast reaches the vector beneath nlohmann's ordered map, whose emplace_back appends
    // without looking for an equal key.
    auto& members = static_cast<Members&>(frame.value->get_ref<Json::object_t&>());
    if (!frame.index) {
      for (const auto& member : members)
        if (member.first == key) throwDuplicate(key);
    }
    // This may move the earlier members in memory. That is harmless because their values are
    // complete and no open frame points into them; pending is set anew below.
    members.emplace_back(std::move(key), nullptr);
    // The index stores positions, so the key has to be in members before it is inserted. The key
    // parameter has been moved from by then, which is why the error takes the name from members.
    if (frame.index) {
      if (!frame.index->insert(members, members.size() - 1)) throwDuplicate(members.back().first);
    } else if (members.size() >= kScanLimit) {
      frame.index = std::make_unique<KeyIndex>();
      // Runs once, when the 16th key arrives. The scans have already shown these keys to differ,
      // so the results of insert are not needed; the 17th key is the first to be checked by the
      // index.
      for (std::size_t i = 0; i < members.size(); ++i) frame.index->insert(members, i);
    }
    frame.pending = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    throw JsonError(JsonError::Kind::syntax, "", withoutInputExcerpt(error.what()));
  }

  // Moves the document out, so call it once, after the parse has finished.
  Json take() { return std::move(root_); }

 private:
  using Members = Json::object_t::Container;
  // Below this many keys a scan of the object is cheaper than hashing.
  static constexpr std::size_t kScanLimit = 16;

  // Where an object's keys sit, by hash: open addressing over (hash, position)
  // pairs, so no key is copied; grows at half load.
  class KeyIndex {
   public:
    // Indexes the key of members[position]; false when an equal key is indexed.
    bool insert(const Members& members, std::size_t position) {
      // Keeps at least half of the slots empty, which guarantees that the probe below ends. The
      // first insert makes 64 slots, and the 33rd key doubles them to 128.
      if ((count_ + 1) * 2 > slots_.size()) grow();
      const std::string& key = members[position].first;
      const std::size_t hash = KeyHash::process()(key);
      // The slot count is a power of two, so the mask acts as a modulo and the probe wraps from
      // the last slot to the first.
      for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
        Slot& slot = slots_[at];
        if (slot.position == kEmpty) {
          slot = Slot{hash, position};
          ++count_;
          return true;
        }
        // Comparing full hashes first avoids most string comparisons. The text still decides, so
        // two different keys with equal hashes are both accepted.
        if (slot.hash == hash && members[slot.position].first == key) return false;
      }
    }

   private:
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
    struct Slot {
      std::size_t hash = 0;
      std::size_t position = kEmpty;
    };
    // Places the entries again by their stored hashes without reading the keys. They are known to
    // differ, so looking for an empty slot is enough.
    void grow() {
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
      for (const Slot& slot : old) {
        if (slot.position == kEmpty) continue;
        std::size_t at = slot.hash & (slots_.size() - 1);
        while (slots_[at].position != kEmpty) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = slot;
      }
    }
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
  };

  // One open container. value points into the tree under root_ and stays valid because only the
  // innermost container grows, and nothing inside it is open at that moment. pending and index are
  // used for objects only.
  struct Frame {
    Json* value;
    Json* pending = nullptr;  // the member whose value comes next
    std::unique_ptr<KeyIndex> index;
  };

  // Gives the place for the next value: the root, a new array item, or the member that key() has
  // just added. In an array each call appends an item, so call it exactly once per value.
  Json* slot() {
    if (stack_.empty()) return &root_;
    Frame& frame = stack_.back();
    if (frame.value->is_array()) {
      auto& items = frame.value->get_ref<Json::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    return frame.pending;
  }

  bool place(Json value) {
    *slot() = std::move(value);
    return true;
  }

  bool open(Json container) {
    // With 512 containers open, the next one is refused. This also bounds how deep findNonFinite
    // recurses on a parsed document.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth))
      throw JsonError(JsonError::Kind::syntax, "", "nesting deeper than " + std::to_string(kMaxDepth));
    Json* target = slot();
    *target = std::move(container);
    stack_.push_back(Frame{target});
    return true;
  }

  bool close() {
    // Nothing has to be handed to the parent, because the container was filled in place.
    stack_.pop_back();
    return true;
  }

  // The path is built only for the error: dotted keys, "[]" for array items.
  // Each open container is the last member or item of the one around it.
  [[noreturn]] void throwDuplicate(const std::string& key) const {
    std::string path;
    // Stops before the innermost object, whose part of the path is the key itself. For
    // {"a":[{"b":1,"b":2}]} the root gives "a", the array makes it "a[]", and the key completes
    // "a[].b".
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Json& parent = *stack_[i].value;
      if (parent.is_array()) {
        path = joinPath(path, "[]");
      } else {
        path = joinPath(path, static_cast<const Members&>(parent.get_ref<const Json::object_t&>()).back().first);
      }
    }
    throw JsonError(JsonError::Kind::duplicateKey, joinPath(path, key), "duplicate key");
  }

  Json root_;
  std::vector<Frame> stack_;
};


// Depth-first search for the first NaN or infinity. The path is put together on the way back, each
// level adding its part in front: in {"a":[1,NaN]} it grows from "[1]" to "a[1]". When nothing is
// found the path is left as it was.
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

// The base class is initialised first, so describe reads path before it is moved into path_.
JsonError::JsonError(Kind kind, std::string path, const std::string& detail)
    : std::runtime_error(describe(kind, path, detail)), kind_(kind), path_(std::move(path)), detail_(detail) {}

// Builds a new error so that the message shows the longer path too: path "w" within "weights"
// becomes "weights.w".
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
  // Reached only for a value outside the enumerators. With no default label above, compilers can
  // warn when a new kind has no case.
  return "json error";
}

Json parse(std::string_view text) {
  StrictDomBuilder builder;
  try {
    // The bool result can be ignored because parse_error throws: a normal return means the text
    // was read to its end. Strict mode refuses anything but whitespace after the document.
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    // For exceptions nlohmann throws itself. A JsonError from the builder is not one of these and
    // passes through with its kind and path.
    throw JsonError(JsonError::Kind::syntax, "", withoutInputExcerpt(e.what()));
  }
  return builder.take();
}

std::string dump(const Json& value) {
  std::string path;
  // This has to come before value.dump(), because nlohmann writes non-finite numbers as null
  // without an error.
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

// The pointer refers into object, so it is valid only while object lives and is not changed.
const Json* optional(const Json& object, std::string_view key) {
  if (!object.is_object()) detail::throwWrongType("", "object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& required(const Json& object, std::string_view key) {
  if (const Json* v = optional(object, key)) return *v;
  // Also reached when the key is there with a null value, so {"id":null} reports id as missing.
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
  // Integers pass too, so 3 reads as 3.0; beyond 2^53 an integer may be rounded.
  if (!value.is_number()) detail::throwWrongType(path, "number");
  double v = value.get<double>();
  if (!std::isfinite(v)) throw JsonError(JsonError::Kind::nonFinite, std::string(path), "number is not finite");
  return v;
}

// Hands back the same reference it was given, so the result must not outlive the argument.
const Json& asObject(const Json& value, std::string_view path) {
  if (!value.is_object()) detail::throwWrongType(path, "object");
  return value;
}

const Json& asArray(const Json& value, std::string_view path) {
  if (!value.is_array()) detail::throwWrongType(path, "array");
  return value;
}

// The key doubles as the error path and so covers one level; a caller reading a nested object can
// add the outer part with JsonError::within.
std::string requireString(const Json& object, std::string_view key) { return asString(required(object, key), key); }
std::optional<std::string> optionalString(const Json& object, std::string_view key) {
  // Only an absent or null value gives nullopt; one of another type still throws wrongType.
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
// Presence is tested with contains, so unlike in required a null value counts. Missing keys are
// reported before extra ones: the first absent key in list order throws at once, while extras are
// collected in document order into one message.
void checkKeys(const Json& object, std::initializer_list<std::string_view> requiredKeys,
               std::initializer_list<std::string_view> optionalKeys) {
  if (!object.is_object()) detail::throwWrongType("", "object");
  for (std::string_view key : requiredKeys)
    if (!object.contains(key))
      throw JsonError(JsonError::Kind::missingKey, std::string(key), "required key is absent");
  std::string extras;
  for (const auto& item : object.items()) {
    const std::string& key = item.key();  // clang before 16 cannot capture a structured binding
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

// With no optional keys, a key outside the list counts as unexpected.
void requireKeySet(const Json& object, std::initializer_list<std::string_view> keys) { checkKeys(object, keys, {}); }

void requireKeysWithin(const Json& object, std::initializer_list<std::string_view> requiredKeys,
                       std::initializer_list<std::string_view> optionalKeys) {
  checkKeys(object, requiredKeys, optionalKeys);
}

}  // namespace tolvane::json
