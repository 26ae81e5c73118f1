/*
 * Turns a JSON value into one fixed byte sequence by walking it recursively and appending to the
 * caller's buffer. encodeValue chooses by type and hands objects to encodeObject, which calls it
 * back for each member; strings and names go through normalised before appendQuoted writes them.
 * One deque, passed down the whole walk, owns the normalised copies that string views point to, so
 * a view is good only while its entry stays there.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include "app/Security/ecmascript_number.h"
#include "app/Security/json_quoting.h"
#include "app/Security/envelope.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

namespace envelope_detail {

// Copies unescaped bytes in runs; runStart is the first byte not yet written. Bytes from 0x80 up
// pass through unchanged, so UTF-8 sequences stay whole.
void appendQuoted(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, and they would be
    // escaped as control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + runStart, i - runStart);
    runStart = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
  }
  out.append(text.data() + runStart, text.size() - runStart);
  out += '"';
}

}  // namespace envelope_detail

namespace {

using envelope_detail::appendQuoted;

using Json = json::Json;
using Error = Envelope::CanonicalJSONError;

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The NFC form of the text: a view of the text itself when it is already in
// NFC, otherwise a view of a normalised copy kept in `storage`.
std::string_view normalised(std::string_view text, std::deque<std::string>& storage) {
  // ASCII is valid UTF-8 and already in NFC, so both checks can be skipped.
  if (isAscii(text)) return text;
  if (!unicode::isValidUtf8(text)) throw Error(Error::Kind::invalidString);
  if (unicode::isNfc(text)) return text;
  // Adding to the end of a deque leaves its other elements in place, so views returned earlier
  // stay valid. A vector could move its strings and leave those views dangling.
  return storage.emplace_back(unicode::nfc(text));
}

void appendNumber(const Json& value, std::string& out) {
  double number;
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // Read as signed, 18446744073709551615 would become -1.
  if (value.is_number_unsigned()) {
    number = static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
  } else if (value.is_number_integer()) {
    number = static_cast<double>(value.get_ref<const Json::number_integer_t&>());
  } else {
    number = value.get_ref<const Json::number_float_t&>();
  }
  if (!envelope_detail::appendEcmaScriptNumber(number, out)) throw Error(Error::Kind::nonFiniteNumber);
}

// Borrows both parts: the name from the object's key or from storage, the value from the object
// itself.
struct Member {
  std::string_view name;  // NFC
  const Json* value;
};

void encodeValue(const Json& value, std::string& out, std::deque<std::string>& storage);

void encodeObject(const Json& value, std::string& out, std::deque<std::string>& storage) {
  const auto& object = value.get_ref<const Json::object_t&>();
  std::vector<Member> members;
  members.reserve(object.size());
  // Names are normalised before sorting because NFC can change their order: "e" with U+0301 sorts
  // before "f" as received, but after "z" once composed.
  for (const auto& [name, member] : object) members.push_back({normalised(name, storage), &member});
  // Byte order of UTF-8 is code-point order.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
  auto duplicate = std::adjacent_find(members.begin(), members.end(),
                                      [](const Member& a, const Member& b) { return a.name == b.name; });
  if (duplicate != members.end()) throw Error(Error::Kind::duplicateName);

  out += '{';
  bool first = true;
  for (const auto& member : members) {
    if (!first) out += ',';
    first = false;
    appendQuoted(member.name, out);
    out += ':';
    encodeValue(*member.value, out, storage);
  }
  out += '}';
}

void encodeValue(const Json& value, std::string& out, std::deque<std::string>& storage) {
  switch (value.type()) {
    case Json::value_t::string: {
      // Shrinking back to the mark drops only copies made since, so the names of enclosing
      // objects, which lie before it, survive.
      std::size_t mark = storage.size();
      appendQuoted(normalised(value.get_ref<const std::string&>(), storage), out);
      storage.resize(mark);
      return;
    }
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      appendNumber(value, out);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        encodeValue(element, out, storage);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // The names must last until the last member is written, so they are released only after
      // encodeObject returns.
      std::size_t mark = storage.size();
      encodeObject(value, out, storage);
      storage.resize(mark);
      return;
    }
    default:  // null, and kinds JSON text cannot produce
      out += "null";
      return;
  }
}

}  // namespace

// The numeric error code is the position of the kind in its enum, so reordering Kind changes the
// codes.
Envelope::CanonicalJSONError::CanonicalJSONError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind),
                  kind == Kind::nonFiniteNumber ? "canonical JSON: number has no text (NaN or infinity)"
                         : kind == Kind::invalidString ? "canonical JSON: string is not valid UTF-8"
                                                       : "canonical JSON: two member names are equal after NFC"),
      kind_(kind) {}

void Envelope::encode(const Json& value, std::string& into) {
  std::deque<std::string> storage;
  encodeValue(value, into, storage);
}

void Envelope::encodeString(std::string_view text, std::string& into) {
  std::deque<std::string> storage;
  appendQuoted(normalised(text, storage), into);
}

}  // namespace tolvane
