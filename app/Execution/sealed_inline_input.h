// Readers shared by the sealed kinds whose decrypted input is a small JSON
// document read by alternative keys: parsing within a cap, looking keys up
// without throwing, and running the plain request's own checks as the sealed
// kind's invalidInput.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/sealed_bundle.h"
#include "app/Execution/vision_ocr_payload.h"

namespace tolvane::sealed {

// JSON of any top-level kind (duplicate keys refused); absent when it does not parse.
std::optional<contracts::Json> parseAnyJson(std::string_view text);

// The value under `key` of an object; null for a missing key or a non-object.
const contracts::Json* member(const contracts::Json& object, std::string_view key);

// An array whose every element is a string.
std::optional<std::vector<std::string>> stringArray(const contracts::Json* value);
// An array of strings, else one string as a list of one.
std::optional<std::vector<std::string>> stringsOrString(const contracts::Json* value);
// The value is the string `text`.
bool isString(const contracts::Json* value, std::string_view text);
// The first of `keys` whose value is a string.
std::optional<std::string> firstString(const contracts::Json& object, std::initializer_list<std::string_view> keys);
// The inner "payload" when it holds an object, else the object itself.
const contracts::Json& payloadObjectOr(const contracts::Json& object);

// A JSON number read as a double; booleans count only where `booleans` is set
// (as 0 or 1).
std::optional<double> numberValue(const contracts::Json* value, bool booleans);
// A number's signed 64-bit integer value, fraction dropped; absent when it has
// none (not a number, not finite, out of range).
std::optional<std::int64_t> truncatedInteger(const contracts::Json* value, bool booleans);

// Parses `text` of at most `maxBytes` as a JSON object, else raises `invalid`.
template <class Case>
contracts::Json parseObjectOr(std::string_view text, std::size_t maxBytes, Case invalid) {
  if (text.size() > maxBytes) contracts::raise(invalid);
  std::optional<contracts::Json> value = parseAnyJson(text);
  if (!value || !value->is_object()) contracts::raise(invalid);
  return std::move(*value);
}

// Runs a plain request's validate(); its own error becomes the sealed kind's `invalid`.
template <class Plain, class Case>
Plain validatedPlain(Plain plain, Case invalid) {
  try {
    plain.validate();
  } catch (const contracts::ContractError&) {
    contracts::raise(invalid);
  }
  return plain;
}

// A JSON number (never a boolean) with a finite value.
std::optional<double> finiteNumber(const contracts::Json* value);
// A JSON number (never a boolean), finite, whole, 0 <= v < 2^63.
std::optional<std::uint64_t> wholeNumber(const contracts::Json* value);

// A finite number of at least 0 (never a boolean).
std::optional<double> nonNegativeNumber(const contracts::Json* value);
// An exact positive integer within lo..hi.
bool positiveIntegerIn(const contracts::Json* value, std::uint64_t lo, std::uint64_t hi);

// The duration and usage of a media result document: "output_duration_seconds"
// at least 0, "usage" exactly {"minutes"} at least 0 and within 1e-9 of the
// duration / 60.
bool mediaDurationFits(const contracts::Json& result);

// The usage of a training result: "usage" exactly {"minutes"}, at least 1/60
// and within 1e-9 of the larger of `trainingSeconds` / 60 and 1/60.
bool trainingUsageFits(const contracts::Json& result, double trainingSeconds);

// A JSON number (never a boolean), finite, whole and above 0, below 2^63; any
// other value, however large, yields none.
std::optional<std::uint64_t> exactPositiveInteger(const contracts::Json* value);

// The value written again with its object keys sorted, as the peers read it.
std::string sortedJSON(const contracts::Json& value);

// The object's key set is exactly `keys`.
bool keysEqual(const contracts::Json& object, std::initializer_list<std::string_view> keys);
// The object's key set is exactly the required keys of a record's mapping
// (record_mapping::keysOf): a result document checked against the record it
// is written from.
bool keysEqual(const contracts::Json& object, const record_mapping::KeySet& keys);

// The usage of a training result document: {"minutes": the larger of its
// training seconds / 60 and 1/60} (trainingUsageFits reads it back).
struct TrainingUsage {
  double minutes = 0;
  static TrainingUsage of(double trainingSeconds) { return {contracts::trainingMinutes(trainingSeconds)}; }
  contracts::Json toJson() const { return {{"minutes", minutes}}; }
};
// The object's key set lies within `allowed`.
bool keysWithin(const contracts::Json& object, std::initializer_list<std::string_view> allowed);

// Readers of numeric controls that clamp instead of refusing. `booleans`: a
// JSON true or false reads as 1 or 0 (else it falls back like a non-number).
struct NumberReading {
  bool booleans = false;
};
// Integer value (fraction dropped) clamped to lo..hi; not a number: `fallback`.
std::int64_t clampedInteger(const contracts::Json* value, std::int64_t fallback, std::int64_t lo, std::int64_t hi,
                            NumberReading reading);
// A finite number clamped to lo..hi; otherwise `fallback`.
double clampedNumber(const contracts::Json* value, double fallback, double lo, double hi, NumberReading reading);
// A finite number clamped to lo..hi; otherwise absent.
std::optional<double> boundedNumber(const contracts::Json* value, double lo, double hi, NumberReading reading);
// An integer value above 0 clamped to 50,176..3,211,264 pixels; otherwise absent.
std::optional<std::int64_t> clampedMaxPixels(const contracts::Json* value, NumberReading reading);

// A decrypted multi-document payload ("TVVOCR02") held in memory; its own
// errors (XPCVisionOCRContractError) pass through.
XPCVisionOCRPayload::Decoded decodeImagePayload(std::string_view plaintext);
// The same, with any of its errors raised as the kind's `invalid`.
template <class Case>
XPCVisionOCRPayload::Decoded decodeImagePayload(std::string_view plaintext, Case invalid) {
  try {
    return decodeImagePayload(plaintext);
  } catch (const contracts::ContractError&) {
    contracts::raise(invalid);
  }
}
// The options object of a payload (its documents stay in the plaintext for the worker).
template <class Case>
contracts::Json payloadOptions(std::string_view plaintext, Case invalid) {
  return decodeImagePayload(plaintext, invalid).options;
}

// The size of a produced file: a regular file (no final link followed) of
// 1..maxBytes bytes; otherwise none.
std::optional<std::uint64_t> producedFileSize(const std::filesystem::path& path, std::uint64_t maxBytes);

// An output bundle whose result document describes the produced file: the
// file within 1..producedMax bytes, the document 1..resultMax bytes of a JSON
// object that `fits(document, fileBytes)`, then magic | length | document as
// given | file. Every fault is the kind's `invalid`.
template <class Case, class Fits>
void packCheckedOutputBundle(std::string_view magic, std::string_view resultJSON, std::size_t resultMax,
                             const std::filesystem::path& produced, std::uint64_t producedMax,
                             const std::filesystem::path& destination, Case invalid, const Fits& fits) {
  const std::optional<std::uint64_t> bytes = producedFileSize(produced, producedMax);
  if (!bytes || resultJSON.empty() || resultJSON.size() > resultMax) contracts::raise(invalid);
  const std::optional<contracts::Json> result = parseAnyJson(resultJSON);
  if (!result || !result->is_object() || !fits(*result, *bytes)) contracts::raise(invalid);
  const SizedFile files[] = {{produced, *bytes}};
  reportingBundleFaults(invalid, [&] { writeBundle(magic, resultJSON, {}, files, destination); });
}

}  // namespace tolvane::sealed
