/*
 * Turns parsed JSON values into C++ values, or stops at the first broken rule through reject,
 * which throws. A check looks at the value's kind before its content, so a wrong type is reported
 * ahead of a bad length or range. Numbers arrive as their source text and are converted here,
 * which lets integers keep all 64 bits without passing through a double.
 */
#include "engine/wire/field_checks.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "engine/wire/contract_error.h"

namespace nerrin::wire::check {
namespace {

bool contains(Names names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Gathers missing and unknown names before rejecting, so one error shows both. With id and role
// required, an object holding id and x gives missing=[role], unknown=["x"]. For a value that is
// not an object, member() finds nothing and the required names are all reported missing; if none
// are required it passes, so the kind itself is the job of object().
void exact(const Value& value, std::string_view subject, Names required, Names optional) {
  std::string missing;
  for (std::string_view name : required) {
    if (value.member(name) != nullptr) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  std::string unknown;
  if (value.kind == Value::Kind::Object) {
    for (const std::string& name : value.names) {
      if (contains(required, name) || contains(optional, name)) continue;
      if (!unknown.empty()) unknown += ", ";
      // Unknown names come from the input, so printable() shortens them and masks unusual bytes
      // before they enter the message.
      unknown += '"' + printable(name) + '"';
    }
  }
  if (missing.empty() && unknown.empty()) return;
  reject(subject, "keys invalid; missing=[" + missing + "], unknown=[" + unknown + "]");
}

void object(const Value& value, std::string_view path) {
  if (value.kind != Value::Kind::Object) reject(path, "must be an object");
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  // For é, the bytes C3 A9, the first counts and the second, of the form 10xxxxxx, does not,
  // giving 1.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string string(const Value& value, std::string_view path, std::size_t min, std::size_t max) {
  if (value.kind != Value::Kind::String) {
    reject(path, "must be a string of length " + std::to_string(min) + "..." + std::to_string(max));
  }
  std::size_t count = code_points(value.text);
  if (count < min || count > max) {
    reject(path, "must be a string of length " + std::to_string(min) + "..." + std::to_string(max));
  }
  if (value.text.find('\0') != std::string::npos) reject(path, "must not contain NUL");
  return value.text;
}

// Punctuation may follow but not lead: "req-1" passes and "-req" does not. Non-ASCII bytes fail,
// so bytes and characters are the same count here.
bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128 || !ascii_alnum(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != ':' && c != '_') return false;
  }
  return true;
}

// Upper-case digits are refused, which leaves one spelling for each digest or revision.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string identifier(const Value& value, std::string_view path) {
  std::string text = string(value, path, 1, 128);
  if (!is_identifier(text)) reject(path, "is not a valid identifier");
  return text;
}

int64_t integer(const Value& value, std::string_view path, int64_t min, int64_t max) {
  // The integer flag reflects spelling, not value: 1.0 and 1e3 are refused although both are
  // whole.
  if (value.kind != Value::Kind::Number || !value.integer) reject(path, "must be an integer");
  int64_t result = 0;
  const char* first = value.text.data();
  const char* last = first + value.text.size();
  auto [end, error] = std::from_chars(first, last, result);
  // Tested first so that 9223372036854775808, one above the int64 maximum, is reported as too
  // large and not as malformed.
  if (error == std::errc::result_out_of_range) reject(path, "does not fit in int64");
  if (error != std::errc() || end != last) reject(path, "must be an integer");
  if (result < min || result > max) reject(path, "is outside its permitted range");
  return result;
}

double number(const Value& value, std::string_view path, Range range) {
  if (value.kind != Value::Kind::Number) reject(path, "must be a number");
  double result = 0;
  const char* first = value.text.data();
  const char* last = first + value.text.size();
  auto [end, error] = std::from_chars(first, last, result);
  // NaN and Infinity tokens land here too: from_chars reads them, isfinite refuses.
  if (error == std::errc::result_out_of_range) {
    // Overflow reads as an infinity and is refused below; underflow is a
    // finite value close to zero.
    result = std::strtod(value.text.c_str(), nullptr);
  } else if (error != std::errc() || end != last) {
    reject(path, "must be a number");
  }
  // Must precede the range test: kNonNegative has no upper bound, so an infinity would pass it.
  if (!std::isfinite(result)) reject(path, "must be finite");
  if (result == 0 && value.integer) result = 0.0;  // -0 reads as +0
  // A Closed bound admits the limit itself and an Open one does not, so 0 passes kNonNegative but
  // fails kPositive. With None the stored limit is ignored.
  bool low_ok = range.low_bound == Bound::None || (range.low_bound == Bound::Closed ? result >= range.low : result > range.low);
  bool high_ok =
      range.high_bound == Bound::None || (range.high_bound == Bound::Closed ? result <= range.high : result < range.high);
  if (!low_ok || !high_ok) reject(path, "is outside its permitted range");
  return result;
}

bool boolean(const Value& value, std::string_view path) {
  if (value.kind != Value::Kind::Boolean) reject(path, "must be a boolean");
  return value.boolean;
}

// The message stands alone without a path, and comparison is by exact bytes, so case matters.
std::string choice(const Value& value, Names choices, std::string_view message) {
  if (value.kind != Value::Kind::String || !contains(choices, value.text)) reject(message);
  return value.text;
}

// Returns a reference into the given value, which must outlive its use. A wrong kind and a wrong
// count share one message.
const std::vector<Value>& array(const Value& value, std::string_view path, std::size_t min, std::size_t max) {
  if (value.kind != Value::Kind::Array || value.values.size() < min || value.values.size() > max) {
    reject(path, "must contain " + std::to_string(min) + "..." + std::to_string(max) + " items");
  }
  return value.values;
}

}  // namespace nerrin::wire::check
