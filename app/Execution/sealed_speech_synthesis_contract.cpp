/*
 * Turns the decrypted JSON of a speech job into a validated synthesis request, and maps the sealed
 * responses to and from JSON. Both kinds go through readSpoken, which applies the size cap, the
 * JSON parse and the defaults; each then clamps its number and hands the request to
 * validatedPlain, which has the last word on text, voice and task ID. Unusable input surfaces as
 * the kind's own invalidInput, whichever of these steps finds it. Only the system voices also
 * write their result text to a file here.
 */
#include "app/Execution/sealed_speech_synthesis_contract.h"

#include <algorithm>
#include <system_error>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

namespace {

// The rules take their workloads as a span, which does not own its elements. Constant arrays at
// namespace scope are ready before the manifest rules are built and last as long as the program.
constexpr std::string_view kNeuralWorkloads[] = {"neural_tts"};
constexpr std::string_view kSystemWorkloads[] = {"avspeech_tts"};

// One mapping serves both encoding and decoding, so the key names cannot drift apart between the
// two directions. A field added to the struct must be added here as well, or it is silently lost
// in a round trip.
constexpr auto mapNeuralResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("character_count", r.characterCount);
  io.required("output_seconds", r.outputSeconds);
};
constexpr auto mapSystemResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("character_count", r.characterCount);
};

// Both callers pass an input limit 16 bytes above their plaintext cap: 524,304 against 524,288,
// and 131,088 against 131,072. The same limits appear as ciphertextMax in the request types, so
// the three numbers have to change together.
sealed::ManifestRules speechRules(std::span<const std::string_view> workloads, std::int64_t inputMax,
                                  std::int64_t outputMax) {
  return sealed::fileKindRules(workloads, {.inputCiphertextMax = inputMax, .outputMaximumMax = outputMax});
}

// What both readers take from the plaintext.
struct SpokenInput {
  std::string text;
  std::string voice;
  double number = 0;  // speed or rate, not yet clamped
};

// What differs between the two kinds: the voice used when none is given, the key that holds the
// number ("speed" or "rate") and its default.
struct SpokenDefaults {
  std::string_view voice;
  std::string_view numberKey;
  double number;
};

// A bare JSON value (a string is the text) or an object read by keys; a
// top-level object's "payload", whatever its type, replaces the whole value.
template <class Case>
SpokenInput readSpoken(std::string_view plaintext, std::size_t maxBytes, const SpokenDefaults& defaults, Case invalid) {
  // The cap applies to the raw bytes, surrounding whitespace included, and comes first so that
  // oversized input is never parsed.
  if (plaintext.size() > maxBytes) contracts::raise(invalid);
  const std::optional<Json> parsed = sealed::parseAnyJson(plaintext);
  if (!parsed) contracts::raise(invalid);
  const Json* payload = sealed::member(*parsed, "payload");
  // This refers into the parsed value and copies nothing, so that value must stay alive until the
  // fields are read.
  const Json& value = payload != nullptr ? *payload : *parsed;
  // A value that is neither a string nor an object, such as [1] or a payload of 3, leaves the text
  // empty. No error is raised here; the callers' validation refuses the empty text.
  SpokenInput in{"", std::string(defaults.voice), defaults.number};
  if (value.is_string()) {
    in.text = value.get<std::string>();
  } else if (value.is_object()) {
    // A key whose value is not a string is passed over: {"text":7,"input":"fallback"} yields
    // "fallback". "text" wins when both are strings.
    in.text = sealed::firstString(value, {"text", "input"}).value_or("");
    in.voice = sealed::firstString(value, {"voice_id"}).value_or(std::string(defaults.voice));
    // A value of the wrong type counts as absent, so a "speed" of "2" in quotes gives the default
    // 1.0 and not an error.
    in.number = sealed::numberValue(sealed::member(value, defaults.numberKey), false).value_or(defaults.number);
  }
  return in;
}

}  // namespace

// ---- Neural synthesis.
std::string_view errorDomain(SealedXPCNeuralTTSError) noexcept { return "SealedXPCNeuralTTSError"; }
std::string_view errorDescription(SealedXPCNeuralTTSError e) noexcept {
  using Case = SealedXPCNeuralTTSError;
  switch (e) {
    case Case::malformedRequest: return "Sealed neural speech request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the neural speech job";
    case Case::invalidInput: return "Sealed neural speech input is invalid";
    case Case::malformedResponse: return "Sealed neural speech response is malformed";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer; it
  // gets an empty description.
  return {};
}

const sealed::ManifestRules SealedNeuralTTSInput::kManifest =
    speechRules(kNeuralWorkloads, 524'304, kOutputMaximumBytes);

XPCNeuralTTSRequest SealedNeuralTTSInput::request(std::string_view plaintext, const std::string& taskID,
                                                  const std::string& signedModelManifestJSON) {
  constexpr auto invalid = SealedXPCNeuralTTSError::invalidInput;
  const SpokenInput in =
      readSpoken(plaintext, kPlaintextMaxBytes, {XPCNeuralTTSRequest::kDefaultVoiceID, "speed", 1.0}, invalid);
  XPCNeuralTTSRequest plain;
  plain.taskID = taskID;
  plain.signedManifestJSON = signedModelManifestJSON;
  // Trimming comes before validation, so text made up of whitespace becomes empty and is refused.
  plain.text = contracts::trimmed(in.text);
  plain.voiceID = in.voice;
  // Numbers out of range are pulled to the nearest bound and not refused: 5 becomes 2.0 and 0.1
  // becomes 0.5.
  plain.speed = std::clamp(in.number, 0.5, 2.0);
  return sealed::validatedPlain(std::move(plain), invalid);
}

Json SealedXPCNeuralTTSResponse::toJson() const { return record_mapping::encode(*this, mapNeuralResponse); }
SealedXPCNeuralTTSResponse SealedXPCNeuralTTSResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCNeuralTTSResponse>(object, mapNeuralResponse);
}

// ---- System voices.
std::string_view errorDomain(SealedXPCSpeechSynthesisContractError) noexcept {
  return "SealedXPCSpeechSynthesisContractError";
}
std::string_view errorDescription(SealedXPCSpeechSynthesisContractError e) noexcept {
  using Case = SealedXPCSpeechSynthesisContractError;
  // The enumerators are ordered differently from the neural ones: invalidInput is 1 here and 2
  // there, so codes cannot be compared across the two domains.
  switch (e) {
    case Case::malformedRequest: return "Sealed speech synthesis request is malformed";
    case Case::invalidInput: return "Sealed speech synthesis input is invalid";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the speech synthesis job";
    case Case::outputTooLarge: return "Sealed speech synthesis output is too large";
    case Case::malformedResponse: return "Sealed speech synthesis response is malformed";
  }
  return {};
}

const sealed::ManifestRules SealedSpeechSynthesisInput::kManifest =
    speechRules(kSystemWorkloads, 131'088, kOutputMaximumBytes);

XPCSpeechSynthesisRequest SealedSpeechSynthesisInput::request(std::string_view plaintext, const std::string& taskID) {
  constexpr auto invalid = SealedXPCSpeechSynthesisContractError::invalidInput;
  const SpokenInput in = readSpoken(plaintext, kPlaintextMaxBytes, {"", "rate", 0.5}, invalid);
  // The text goes in exactly as read, so two spaces are still valid input here. The clamp works as
  // for speed: a rate of 1.0 becomes 0.6 and 0 becomes 0.1.
  return sealed::validatedPlain(XPCSpeechSynthesisRequest{taskID, in.text, in.voice, std::clamp(in.number, 0.1, 0.6)},
                                invalid);
}

fs::path SealedSpeechSynthesisInput::resultFile(std::string_view resultJSON, const fs::path& directory) {
  constexpr auto tooLarge = SealedXPCSpeechSynthesisContractError::outputTooLarge;
  try {
    return sealed::writePrivateResultFile(resultJSON, kResultMaxBytes, directory, kResultFilePrefix, tooLarge);
  } catch (const std::system_error&) {
    // A failure of the file system, such as a missing directory, is reported under the same case
    // as a bad size, so callers see one error for every result that could not be stored.
    // Exceptions of other types pass through unchanged.
    contracts::raise(tooLarge);
  }
}

Json SealedXPCSpeechSynthesisResponse::toJson() const { return record_mapping::encode(*this, mapSystemResponse); }
SealedXPCSpeechSynthesisResponse SealedXPCSpeechSynthesisResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCSpeechSynthesisResponse>(object, mapSystemResponse);
}

}  // namespace tolvane
