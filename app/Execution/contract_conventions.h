// Shared rules of the plain job contracts: typed contract errors, strict and
// standard request/response decoding, whole-text identifier matchers, number
// and text checks, and readers/writers of the fields that recur across kinds.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record_mapping.h"
#include "platform/error/domain_error.h"
#include "platform/json/strict_json.h"

namespace tolvane::contracts {

using json::Json;

// ---- Errors
// Each kind declares `enum class XPC<Kind>ContractError { ... }` numbered from
// 0 in declaration order, plus, found by argument-dependent lookup:
//   std::string_view errorDescription(XPC<Kind>ContractError);
//   std::string_view errorDomain(XPC<Kind>ContractError);
// and raises cases with `raise(case)`. Callers that do not know the kind catch
// ContractError (a DomainError) and read domain(), code() and what(); the code
// is the case number, the error code that crosses the service boundary.
class ContractError : public DomainError {
 public:
  ContractError(std::string_view domain, int code, std::string_view message);
  std::string_view errorDescription() const noexcept { return what(); }
};

namespace detail {
// Outside the error classes so their member errorDescription() does not hide
// the kind's own function from argument-dependent lookup.
template <class Case>
std::string_view caseDescription(Case c) {
  return errorDescription(c);
}
template <class Case>
std::string_view caseDomain(Case c) {
  return errorDomain(c);
}
}  // namespace detail

template <class Case>
class KindContractError : public ContractError {
 public:
  explicit KindContractError(Case c)
      : ContractError(detail::caseDomain(c), static_cast<int>(c), detail::caseDescription(c)), case_(c) {}
  Case kind() const noexcept { return case_; }

 private:
  Case case_;
};

template <class Case>
[[noreturn]] void raise(Case c) {
  throw KindContractError<Case>(c);
}

// ---- Identifier patterns: whole-text matchers, so no line terminator can
// trail an identifier.
class AsciiClass {
 public:
  // Ranges as in a bracket expression: "A-Za-z0-9_.-" (a '-' first or last is literal).
  constexpr explicit AsciiClass(std::string_view spec) {
    for (std::size_t i = 0; i < spec.size(); ++i) {
      if (i + 2 < spec.size() && spec[i + 1] == '-') {
        for (int c = static_cast<unsigned char>(spec[i]); c <= static_cast<unsigned char>(spec[i + 2]); ++c)
          bits_[static_cast<std::size_t>(c)] = true;
        i += 2;
      } else {
        bits_[static_cast<unsigned char>(spec[i])] = true;
      }
    }
  }
  constexpr bool contains(char c) const noexcept {
    auto u = static_cast<unsigned char>(c);
    return u < 128 && bits_[u];
  }

 private:
  std::array<bool, 128> bits_{};
};

// The whole text is minLength to maxLength characters of `cls`.
bool matchesRun(std::string_view text, const AsciiClass& cls, std::size_t minLength, std::size_t maxLength) noexcept;

// ^[A-Za-z0-9_-]{1,128}$: the task id of most kinds.
bool isTaskID(std::string_view text) noexcept;
// ^[A-Za-z0-9_.-]{1,160}$: task and model ids of the kinds that run a model by id.
bool isModelScopedID(std::string_view text) noexcept;

// ^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8}){0,maxSubtags}$: a language or locale tag.
bool isLanguageTag(std::string_view text, std::size_t maxSubtags) noexcept;

// ---- Number checks. Ranges are closed at both ends.
bool isFinite(double v) noexcept;
bool isFiniteNonNegative(double v) noexcept;  // -0 passes
bool isFinitePositive(double v) noexcept;     // +-0 fail
bool isInClosedRange(double v, double lo, double hi) noexcept;  // also requires finite

// ---- Text checks.
// The text without leading/trailing White_Space code points (general category
// Z plus U+0009..U+000D and U+0085). Ill-formed UTF-8 is left in place.
std::string trimmed(std::string_view text);
bool isBlank(std::string_view text);  // empty once trimmed
// Lower-cases ASCII letters only; supported-extension lists are ASCII.
std::string asciiLowercase(std::string_view text);
// The lower-case form of `extension` is one of `supported`.
bool isSupportedExtension(std::string_view extension, std::span<const std::string_view> supported);
// True when the text parses as a JSON object.
bool isJsonObjectText(std::string_view text);

// ---- Recurring fields.
inline constexpr std::size_t kSignedManifestMaxBytes = 2'097'152;
inline constexpr std::int64_t kResidentIdleSecondsMax = 86'400;
bool isValidSignedManifest(std::string_view bytes) noexcept;  // 1 to 2,097,152 bytes
bool isValidResidentIdleSeconds(const std::optional<std::int64_t>& seconds) noexcept;  // absent or 0..86,400
// Non-empty and at most `maxBytes` UTF-8 bytes.
bool isValidInlineResult(std::string_view text, std::size_t maxBytes) noexcept;

// A list of texts examined in order, the first fault deciding: the count
// (1 to maxCount), then per text: empty, over maxEach bytes, or the running
// total over maxTotal bytes.
enum class TextListFault { none, count, emptyText, textTooLarge, totalTooLarge };
TextListFault checkTextList(const std::vector<std::string>& texts, std::size_t maxCount, std::size_t maxEach,
                            std::size_t maxTotal) noexcept;
// The same check raising a contract's cases: `invalid` for the count and an
// empty text, `textTooLarge` and `totalTooLarge` for the sizes.
struct TextListLimits {
  std::size_t maxCount, maxEach, maxTotal;
};
template <class Case>
void validateTextList(const std::vector<std::string>& texts, TextListLimits limits, Case invalid, Case textTooLarge,
                      Case totalTooLarge) {
  switch (checkTextList(texts, limits.maxCount, limits.maxEach, limits.maxTotal)) {
    case TextListFault::none: return;
    case TextListFault::count:
    case TextListFault::emptyText: raise(invalid);
    case TextListFault::textTooLarge: raise(textTooLarge);
    case TextListFault::totalTooLarge: raise(totalTooLarge);
  }
}

// ---- Standard decoding readers for byte strings (standard padded base64).
std::string requireBytes(const Json& object, std::string_view key);
std::optional<std::string> optionalBytes(const Json& object, std::string_view key);
std::vector<std::string> requireStringList(const Json& object, std::string_view key);
std::vector<double> requireDoubleList(const Json& object, std::string_view key);

// A byte string as standard padded base64, for record mappings.
struct Bytes {
  static Json encode(std::string_view bytes);
  static std::string decode(const Json& value, std::string_view path);
};

// ---- Mapping pieces of key runs that several kinds share, in wire order.
// The inline result of a model run over images.
inline constexpr auto mapModelImageResult = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("image_count", r.imageCount);
};
// Text to speak with a voice, and the audio it became.
inline constexpr auto mapSpokenText = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("signed_manifest_json", r.signedManifestJSON, Bytes{});
  io.required("text", r.text);
  io.required("voice_id", r.voiceID);
  io.required("speed", r.speed);
};
inline constexpr auto mapSpokenAudio = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("voice_id", r.voiceID);
  io.required("output_bytes", r.outputBytes);
  io.required("output_seconds", r.outputSeconds);
  io.required("characters", r.characters);
  io.required("duration_seconds", r.durationSeconds);
};

// ---- Writers. Absent optionals leave the key out.
void putBytes(Json& object, std::string_view key, std::string_view bytes);
template <class T>
void putOptional(Json& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = *value;
}

// Compact JSON of a record; throws json::JsonError(nonFinite) when a double is
// NaN or infinite.
std::string encodeJson(const Json& object);

// ---- Decoding procedures.
using KeyList = std::span<const std::string_view>;

struct StrictKeys {
  KeyList required;
  KeyList optional = {};
};

// Every required key is present and every key is required or optional; a
// null value counts as present.
bool hasKeySet(const Json& object, const StrictKeys& keys);

namespace detail {
// Byte cap, parse, top-level object and key-set test. Returns the object or
// nullopt when any of them fails.
std::optional<Json> strictParse(std::string_view data, std::optional<std::size_t> maxBytes, const StrictKeys& keys);
std::optional<Json> parseObject(std::string_view data);

// Standard decoding of the parsed object (failure raises `malformed`), then validate().
template <class Record, class Case>
Record decodeValidated(const Json& object, Case malformed) {
  std::optional<Record> record;
  try {
    record.emplace(Record::fromJson(object));
  } catch (const json::JsonError&) {
    raise(malformed);
  }
  record->validate();
  return std::move(*record);
}
}  // namespace detail

// Strict request decoding: cap, parse, key set and standard decoding raise
// `malformed`; validate() then raises its own case unchanged.
template <class Record, class Case>
Record decodeStrict(std::string_view data, std::optional<std::size_t> maxBytes, const StrictKeys& keys, Case malformed) {
  std::optional<Json> object = detail::strictParse(data, maxBytes, keys);
  if (!object) raise(malformed);
  return detail::decodeValidated<Record>(*object, malformed);
}

// Strict request decoding with the key set of the record's mapping.
template <class Record, class Mapping, class Case>
Record decodeStrict(std::string_view data, std::optional<std::size_t> maxBytes, const Mapping& mapping,
                    Case malformed) {
  static const record_mapping::KeySet keys = record_mapping::keysOf<Record>(mapping);
  return decodeStrict<Record>(data, maxBytes, StrictKeys{keys.required, keys.optional}, malformed);
}

// Standard decoding (unknown keys ignored) followed by validate(); a decoding
// failure, or data over `maxBytes` when given, raises `malformed`.
template <class Record, class Case>
Record decodeStandard(std::string_view data, Case malformed, std::optional<std::size_t> maxBytes = std::nullopt) {
  if (maxBytes && data.size() > *maxBytes) raise(malformed);
  std::optional<Json> object = detail::parseObject(data);
  if (!object) raise(malformed);
  return detail::decodeValidated<Record>(*object, malformed);
}

// A training job (a tabular model, a LoRA adapter) is metered by the minute,
// never under one second's worth: the same figure in the plain result the app
// writes and the sealed result the service writes.
inline double trainingMinutes(double seconds) { return std::max(seconds / 60.0, 1.0 / 60.0); }

}  // namespace tolvane::contracts
