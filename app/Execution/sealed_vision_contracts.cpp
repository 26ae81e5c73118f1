/*
 * Turns the decrypted option payloads of sealed image jobs into plain worker requests, and the
 * workers' results into response records. Vision-language and captioning read a prompt and
 * sampling numbers, while depth and upscale accept nothing but the model ID. All four go through
 * modelOptions, which refuses unknown keys and a model other than the expected one, and end in the
 * plain request's own validation. Manifest limits for the kinds come from one builder, differing
 * in workload and output size. For model vision, checkResult covers the values that response later
 * copies, and response does not repeat those checks.
 */
#include "app/Execution/sealed_vision_contracts.h"

#include <algorithm>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

namespace {

// One-element arrays, because imageModelRules takes a span of workload names.
constexpr std::string_view kVisionLanguageWorkloads[] = {"mlx_vlm"};
constexpr std::string_view kCaptionWorkloads[] = {"coreml_vision"};
constexpr std::string_view kDepthWorkloads[] = {"vision_depth"};
constexpr std::string_view kUpscaleWorkloads[] = {"coreml_upscale"};

constexpr std::size_t kStopSequencesMax = 4;
// Measured with size(), so in bytes rather than characters: 64 four-byte UTF-8 characters fit
// exactly, 65 do not.
constexpr std::size_t kStopSequenceMaxBytes = 256;

// Generic in both parameters so that one list serves encoding from a const record and decoding
// into a mutable one. A key renamed here changes in both directions at once.
constexpr auto mapVisionLanguageResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("image_count", r.imageCount);
  io.required("prompt_tokens", r.promptTokens);
  io.required("completion_tokens", r.completionTokens);
};
// Adds runtime_id and model_id to the vision-language keys, as this one record serves captioning,
// depth and upscale and has to say which ran.
constexpr auto mapModelVisionResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("runtime_id", r.runtimeID);
  io.required("model_id", r.modelID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("image_count", r.imageCount);
  io.required("prompt_tokens", r.promptTokens);
  io.required("completion_tokens", r.completionTokens);
};

// The file-result image kinds differ only in workload and output cap.
sealed::ManifestRules imageModelRules(std::span<const std::string_view> workloads, std::int64_t outputMaximum) {
  // The input limit is 100 MiB plus 131,072 bytes, the same for every caller. Task IDs must pass
  // the isModelScopedID check.
  return sealed::fileKindRules(workloads, {.inputCiphertextMax = 104'988'672,
      .outputMaximumMax = outputMaximum,
      .model = true,
      .taskIDFits = contracts::isModelScopedID});
}

// A string, or the first four strings of an array of strings; empty ones and
// those over 256 bytes dropped.
std::vector<std::string> stopSequences(const Json* value) {
  // A value that yields no strings becomes an empty list instead of an error, so a bad "stop" does
  // not fail the request.
  std::vector<std::string> all = sealed::stringsOrString(value).value_or(std::vector<std::string>{});
  // Cutting to four comes before dropping unusable entries, so later ones do not move up: four
  // empty strings followed by "END" give an empty list.
  if (all.size() > kStopSequencesMax) all.resize(kStopSequencesMax);
  std::erase_if(all, [](const std::string& s) { return s.empty() || s.size() > kStopSequenceMaxBytes; });
  return all;
}

// The options of a payload, within `allowed`, naming the expected model.
template <class Case>
Json modelOptions(std::string_view plaintext, std::initializer_list<std::string_view> allowed,
                  std::string_view expectedModelID, Case invalid) {
  Json options = sealed::payloadOptions(plaintext, invalid);
  // A missing model_id leaves the optional empty, and an empty optional is unequal to any expected
  // ID, so the comparison below also covers absence.
  const std::optional<std::string> model = sealed::firstString(options, {"model_id"});
  // Unknown keys raise instead of being ignored, so a new option has to be added to the caller's
  // allowed list before any payload may use it.
  if (!sealed::keysWithin(options, allowed) || model != expectedModelID) contracts::raise(invalid);
  return options;
}

// Depth and upscale: the options are exactly {"model_id"}, naming the method's model.
template <class Plain>
Plain pinnedModelRequest(std::string_view plaintext, const std::string& taskID, std::string_view expectedModelID,
                         std::string_view methodModelID, const std::string& signedModelManifestJSON) {
  constexpr auto invalid = SealedXPCModelVisionContractError::invalidInput;
  // Called for its checks alone; the returned options hold nothing beyond the model ID already
  // known.
  modelOptions(plaintext, {"model_id"}, expectedModelID, invalid);
  // Together with the call above, this makes three IDs agree: the payload's, the expected one and
  // the method's fixed one. A payload that matches the expected ID still fails if the method is
  // bound to another model.
  if (expectedModelID != methodModelID) contracts::raise(invalid);
  // Plain is filled by position, so any type used here must begin with task ID, model ID and
  // signed manifest, in that order.
  return sealed::validatedPlain(Plain{taskID, std::string(expectedModelID), signedModelManifestJSON}, invalid);
}

}  // namespace

// ---- Vision-language.
std::string_view errorDomain(SealedXPCMLXVLMContractError) noexcept { return "SealedXPCMLXVLMContractError"; }
std::string_view errorDescription(SealedXPCMLXVLMContractError e) noexcept {
  using Case = SealedXPCMLXVLMContractError;
  // No default label, so compilers that check enum switches can warn when a new case lacks a text.
  // The empty view after the switch answers values outside the enum.
  switch (e) {
    case Case::malformedRequest: return "Sealed vision-language request is malformed";
    case Case::invalidInput: return "Sealed vision-language input is invalid";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the vision-language job";
    case Case::outputTooLarge: return "Sealed vision-language output is too large";
  }
  return {};
}

// The name array is constexpr and so exists before this initializer runs, whatever the start-up
// order of other globals.
const sealed::ManifestRules SealedMLXVLMInput::kManifest = imageModelRules(kVisionLanguageWorkloads, kOutputMaximumBytes);

XPCMLXVLMRequest SealedMLXVLMInput::request(std::string_view plaintext, const std::string& taskID,
                                            std::string_view expectedModelID,
                                            const std::string& signedModelManifestJSON) {
  constexpr auto invalid = SealedXPCMLXVLMContractError::invalidInput;
  // The list has to name every key read below; a key read but not listed would make modelOptions
  // refuse any payload that uses it.
  const Json options = modelOptions(plaintext,
                                    {"model_id", "prompt", "max_tokens", "temperature", "top_p", "presence_penalty",
                                     "frequency_penalty", "seed", "stop", "max_pixels"},
                                    expectedModelID, invalid);
  const std::optional<std::string> prompt = sealed::firstString(options, {"prompt"});
  if (!prompt) contracts::raise(invalid);
  // Booleans read as numbers for this kind.
  constexpr sealed::NumberReading reading{.booleans = true};
  // Lookups refer into `options`, which must therefore stay alive until the last field has been
  // read.
  auto at = [&](std::string_view key) { return sealed::member(options, key); };
  XPCMLXVLMRequest plain;
  plain.taskID = taskID;
  plain.modelID = std::string(expectedModelID);
  plain.signedManifestJSON = signedModelManifestJSON;
  plain.prompt = *prompt;
  // Default 512, held within 16 to 8,192. Captioning uses 128 and a ceiling of 512 for the same
  // key.
  plain.maxTokens = sealed::clampedInteger(at("max_tokens"), 512, 16, 8'192, reading);
  // With booleans read as numbers, true gives temperature 1 here; captioning would use its default
  // of 0.4 instead.
  plain.temperature = sealed::clampedNumber(at("temperature"), 0.7, 0, 2, reading);
  // The bounded readings take a range but no default, unlike max_tokens and temperature. The two
  // penalties allow negative values down to -2.
  plain.topP = sealed::boundedNumber(at("top_p"), 0, 1, reading);
  plain.presencePenalty = sealed::boundedNumber(at("presence_penalty"), -2, 2, reading);
  plain.frequencyPenalty = sealed::boundedNumber(at("frequency_penalty"), -2, 2, reading);
  plain.seed = sealed::truncatedInteger(at("seed"), reading.booleans);
  plain.stopSequences = stopSequences(at("stop"));
  plain.maxPixels = sealed::clampedMaxPixels(at("max_pixels"), reading);
  // Validation comes last because it judges the completed request; a failure surfaces as
  // invalidInput like the earlier checks. `plain` is moved from and must not be used afterwards.
  return sealed::validatedPlain(std::move(plain), invalid);
}

Json SealedXPCMLXVLMResponse::toJson() const { return record_mapping::encode(*this, mapVisionLanguageResponse); }
SealedXPCMLXVLMResponse SealedXPCMLXVLMResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCMLXVLMResponse>(object, mapVisionLanguageResponse);
}

// ---- Model vision.
std::string_view errorDomain(SealedXPCModelVisionContractError) noexcept { return "SealedXPCModelVisionContractError"; }
std::string_view errorDescription(SealedXPCModelVisionContractError e) noexcept {
  using Case = SealedXPCModelVisionContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed model vision request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the model vision job";
    case Case::invalidInput: return "Sealed model vision input is invalid";
    case Case::invalidModel: return "Sealed model vision model file is invalid";
    case Case::outputTooLarge: return "Sealed model vision output is too large";
    case Case::malformedResponse: return "Sealed model vision response is malformed";
  }
  return {};
}

// The three rule sets are function-local statics: built once, on the first call for any method,
// with initialization that C++ makes thread-safe. The returned reference stays valid for later
// callers.
const sealed::ManifestRules& SealedModelVisionInput::manifestRules(Method method) {
  // Each output cap is a whole number of MiB plus 131,072 bytes: 4 MiB for captions, 48 MiB for
  // depth and 96 MiB for upscaling.
  static const sealed::ManifestRules captioning = imageModelRules(kCaptionWorkloads, 4'325'376);
  static const sealed::ManifestRules depth = imageModelRules(kDepthWorkloads, 50'462'720);
  static const sealed::ManifestRules upscale = imageModelRules(kUpscaleWorkloads, 100'794'368);
  switch (method) {
    case Method::captioning: return captioning;
    case Method::depth: return depth;
    case Method::upscale: return upscale;
  }
  // Reached only by a value outside the enum; captioning has the smallest output cap of the three.
  return captioning;
}

XPCCoreMLVisionRequest SealedModelVisionInput::coreMLVisionRequest(std::string_view plaintext,
                                                                   const std::string& taskID,
                                                                   std::string_view expectedModelID,
                                                                   const std::string& signedModelManifestJSON) {
  constexpr auto invalid = SealedXPCModelVisionContractError::invalidInput;
  // Narrower than the vision-language list: top_p, the penalties, seed and stop are refused here,
  // not skipped.
  const Json options =
      modelOptions(plaintext, {"model_id", "prompt", "max_tokens", "temperature", "max_pixels"}, expectedModelID, invalid);
  const std::optional<std::string> prompt = sealed::firstString(options, {"prompt"});
  if (!prompt) contracts::raise(invalid);
  // Booleans fall back to the defaults for this kind.
  constexpr sealed::NumberReading reading{.booleans = false};
  XPCCoreMLVisionRequest plain;
  plain.taskID = taskID;
  plain.modelID = std::string(expectedModelID);
  plain.signedManifestJSON = signedModelManifestJSON;
  plain.prompt = *prompt;
  plain.maxTokens = sealed::clampedInteger(sealed::member(options, "max_tokens"), 128, 16, 512, reading);
  plain.temperature = sealed::clampedNumber(sealed::member(options, "temperature"), 0.4, 0, 2, reading);
  plain.maxPixels = sealed::clampedMaxPixels(sealed::member(options, "max_pixels"), reading);
  return sealed::validatedPlain(std::move(plain), invalid);
}

XPCVisionDepthRequest SealedModelVisionInput::depthRequest(std::string_view plaintext, const std::string& taskID,
                                                           std::string_view expectedModelID,
                                                           const std::string& signedModelManifestJSON) {
  // The template argument picks the request type and the traits supply the one model that depth
  // accepts, so a different expected ID raises even if the payload repeats it.
  return pinnedModelRequest<XPCVisionDepthRequest>(plaintext, taskID, expectedModelID,
                                                   VisionDepthContractTraits::modelID, signedModelManifestJSON);
}

XPCCoreMLUpscaleRequest SealedModelVisionInput::upscaleRequest(std::string_view plaintext, const std::string& taskID,
                                                               std::string_view expectedModelID,
                                                               const std::string& signedModelManifestJSON) {
  return pinnedModelRequest<XPCCoreMLUpscaleRequest>(plaintext, taskID, expectedModelID,
                                                     CoreMLUpscaleContractTraits::modelID, signedModelManifestJSON);
}

fs::path SealedModelVisionInput::copyUpscaleModel(int fd, const fs::path& directory) {
  // Faults from the copy are reported as invalidModel, which keeps a bad model file
  // distinguishable from bad input, reported as invalidInput.
  return sealed::reportingBundleFaults(SealedXPCModelVisionContractError::invalidModel, [&] {
    // Reads from an open descriptor, up to kUpscaleModelMaxBytes, and gives the copy a fixed
    // "safetensors" extension whatever the source was called.
    return sealed::copyBoundedPrivateFile(fd, kUpscaleModelMaxBytes, directory, "sealed-upscale-model", "safetensors");
  });
}

void SealedModelVisionInput::checkResult(const SealedModelVisionPlainResult& r, std::string_view expectedModelID) {
  if (r.json.empty()) contracts::raise(SealedXPCModelVisionContractError::outputTooLarge);
  // The duration must be finite and not negative, which rules out NaN and infinity. At least one
  // image is required, while zero prompt or completion tokens are allowed.
  if (r.modelID != expectedModelID || !contracts::isFiniteNonNegative(r.durationSeconds) || r.imageCount < 1 ||
      r.promptTokens < 0 || r.completionTokens < 0)
    contracts::raise(SealedXPCModelVisionContractError::malformedResponse);
}

SealedXPCModelVisionResponse SealedModelVisionInput::response(const SealedExecutionManifest& manifest,
                                                              const SealedModelVisionPlainResult& result,
                                                              const SealedArtifactDescriptor& output,
                                                              std::string engineUsed) {
  SealedXPCModelVisionResponse response;
  response.taskID = manifest.taskID;
  // Task and runtime come from the manifest, so the worker's result cannot change which job the
  // response names.
  response.runtimeID = manifest.workloadID;
  // Taken from the result, not the manifest, so it is known to be the expected model only if
  // checkResult has passed on this result first.
  response.modelID = result.modelID;
  response.outputDescriptor = output;
  response.durationSeconds = result.durationSeconds;
  response.engineUsed = std::move(engineUsed);
  response.imageCount = result.imageCount;
  response.promptTokens = result.promptTokens;
  response.completionTokens = result.completionTokens;
  return response;
}

Json SealedXPCModelVisionResponse::toJson() const { return record_mapping::encode(*this, mapModelVisionResponse); }
SealedXPCModelVisionResponse SealedXPCModelVisionResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCModelVisionResponse>(object, mapModelVisionResponse);
}

}  // namespace tolvane
