/*
 * Checks values and reads JSON for the job contracts without knowing which kind is calling. The
 * value checks return a bool or a fault and leave it to the caller to choose the error case.
 * Strict decoding runs the byte cap, the parse and the key-set test in that order and answers
 * nullopt on failure, while the field readers throw JsonError; the header's templates turn both
 * into the kind's own malformed case. Nothing here keeps mutable state between calls.
 */
#include "app/Execution/contract_conventions.h"

#include <algorithm>
#include <cmath>

#include "platform/json/base64.h"
#include "platform/unicode/unicode.h"

namespace tolvane::contracts {

ContractError::ContractError(std::string_view domain, int code, std::string_view message)
    : DomainError(std::string(domain), code, std::string(message)) {}

// Lengths are in bytes. A byte of 128 or more is in no class, so non-ASCII text fails. Testing the
// length first keeps the scan within maxLength.
bool matchesRun(std::string_view text, const AsciiClass& cls, std::size_t minLength, std::size_t maxLength) noexcept {
  if (text.size() < minLength || text.size() > maxLength) return false;
  for (char c : text)
    if (!cls.contains(c)) return false;
  return true;
}

namespace {
// The '-' must stay last: with nothing after it, AsciiClass takes it literally. Moved between two
// characters it would become a range.
constexpr AsciiClass kTaskIDClass("A-Za-z0-9_-");
constexpr AsciiClass kModelScopedClass("A-Za-z0-9_.-");
}  // namespace

bool isTaskID(std::string_view text) noexcept { return matchesRun(text, kTaskIDClass, 1, 128); }
bool isModelScopedID(std::string_view text) noexcept { return matchesRun(text, kModelScopedClass, 1, 160); }

// With maxSubtags 1, "en-US" passes: "en" is 2 letters and "US" is one subtag of 2. "zh-Hant-TW"
// fails on its second subtag, and "en-" fails because the empty subtag is shorter than 2.
bool isLanguageTag(std::string_view text, std::size_t maxSubtags) noexcept {
  static constexpr AsciiClass kLetters("A-Za-z");
  static constexpr AsciiClass kAlnum("A-Za-z0-9");
  std::size_t dash = text.find('-');
  // Without a dash, find() gives npos and substr(0, npos) is the whole text, so a bare "en" is
  // checked here and skips the loop.
  if (!matchesRun(text.substr(0, dash), kLetters, 2, 3)) return false;
  std::size_t subtags = 0;
  while (dash != std::string_view::npos) {
    text.remove_prefix(dash + 1);
    dash = text.find('-');
    if (++subtags > maxSubtags || !matchesRun(text.substr(0, dash), kAlnum, 2, 8)) return false;
  }
  return true;
}

bool isFinite(double v) noexcept { return std::isfinite(v); }
// NaN would already fail the comparison; isfinite is what keeps positive infinity out.
bool isFiniteNonNegative(double v) noexcept { return std::isfinite(v) && v >= 0.0; }
bool isFinitePositive(double v) noexcept { return std::isfinite(v) && v > 0.0; }
bool isInClosedRange(double v, double lo, double hi) noexcept { return std::isfinite(v) && v >= lo && v <= hi; }

std::string trimmed(std::string_view text) { return unicode::trimWhitespace(text); }

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only the argument is lower-cased, so entries of `supported` must be lower case already: "PNG"
// matches "png", but an entry "PNG" could never match.
bool isSupportedExtension(std::string_view extension, std::span<const std::string_view> supported) {
  std::string lower = asciiLowercase(extension);
  for (std::string_view s : supported)
    if (lower == s) return true;
  return false;
}

bool isJsonObjectText(std::string_view text) { return detail::parseObject(text).has_value(); }

bool isValidSignedManifest(std::string_view bytes) noexcept {
  return !bytes.empty() && bytes.size() <= kSignedManifestMaxBytes;
}

bool isValidResidentIdleSeconds(const std::optional<std::int64_t>& seconds) noexcept {
  return !seconds || (*seconds >= 0 && *seconds <= kResidentIdleSecondsMax);
}

bool isValidInlineResult(std::string_view text, std::size_t maxBytes) noexcept {
  return !text.empty() && text.size() <= maxBytes;
}

TextListFault checkTextList(const std::vector<std::string>& texts, std::size_t maxCount, std::size_t maxEach,
                            std::size_t maxTotal) noexcept {
  if (texts.empty() || texts.size() > maxCount) return TextListFault::count;
  // The total is tested after each text, so the scan stops at the first fault. With maxEach 10 and
  // maxTotal 15, sizes 8, 8, 0 give totalTooLarge at the second text (16), and the empty third is
  // not reached.
  std::size_t total = 0;
  for (const std::string& text : texts) {
    if (text.empty()) return TextListFault::emptyText;
    if (text.size() > maxEach) return TextListFault::textTooLarge;
    total += text.size();
    if (total > maxTotal) return TextListFault::totalTooLarge;
  }
  return TextListFault::none;
}

Json Bytes::encode(std::string_view bytes) { return json::base64Encode(bytes); }

std::string Bytes::decode(const Json& value, std::string_view key) {
  std::string text = json::asString(value, key);
  auto bytes = json::base64Decode(text);
  // Thrown as a JsonError so that decodeValidated treats bad base64 like any other wrongly typed
  // field.
  if (!bytes) throw json::JsonError(json::JsonError::Kind::wrongType, std::string(key), "not standard base64");
  return std::string(bytes->begin(), bytes->end());
}

std::string requireBytes(const Json& object, std::string_view key) {
  return Bytes::decode(json::required(object, key), key);
}

// Only a missing value gives nullopt; one that is present but not base64 still throws.
std::optional<std::string> optionalBytes(const Json& object, std::string_view key) {
  if (const Json* v = json::optional(object, key)) return Bytes::decode(*v, key);
  return std::nullopt;
}

// An empty array gives an empty list, so minimum counts are left to the record's validate(). One
// item of the wrong type fails the whole list.
std::vector<std::string> requireStringList(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json& list = json::requireArray(object, key);
  out.reserve(list.size());
  for (const Json& item : list) out.push_back(json::asString(item, key));
  return out;
}

std::vector<double> requireDoubleList(const Json& object, std::string_view key) {
  std::vector<double> out;
  const Json& list = json::requireArray(object, key);
  out.reserve(list.size());
  for (const Json& item : list) out.push_back(json::asDouble(item, key));
  return out;
}

void putBytes(Json& object, std::string_view key, std::string_view bytes) {
  object[std::string(key)] = Bytes::encode(bytes);
}

std::string encodeJson(const Json& object) { return json::dump(object); }

bool hasKeySet(const Json& object, const StrictKeys& keys) {
  if (!object.is_object()) return false;
  for (std::string_view key : keys.required)
    if (!object.contains(key)) return false;
  auto listed = [](KeyList list, const std::string& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
  };
  // The loop above finds missing keys, this one unknown keys. Both are needed: an object with
  // every required key and one extra passes the first and fails here.
  for (const auto& [key, value] : object.items())
    if (!listed(keys.required, key) && !listed(keys.optional, key)) return false;
  return true;
}

namespace detail {

// Only JsonError becomes nullopt; other exceptions, such as a failed allocation, pass through to
// the caller.
std::optional<Json> parseObject(std::string_view data) {
  try {
    Json value = json::parse(data);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

std::optional<Json> strictParse(std::string_view data, std::optional<std::size_t> maxBytes, const StrictKeys& keys) {
  // Comes before the parse so that oversized data costs no parsing. The first test is for
  // presence, so a cap of 0 is a real cap and not "no limit".
  if (maxBytes && data.size() > *maxBytes) return std::nullopt;
  std::optional<Json> object = parseObject(data);
  if (!object) return std::nullopt;
  if (!hasKeySet(*object, keys)) return std::nullopt;
  return object;
}

}  // namespace detail
}  // namespace tolvane::contracts
