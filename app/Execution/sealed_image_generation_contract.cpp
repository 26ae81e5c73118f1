/*
 * Turns a sealed image generation job into a plain request and packs the generated picture with
 * its result JSON. On the way in, payload reads the decrypted bundle and matches its ids, then
 * request fills gaps from the preset, bounds the controls and validates. On the way out,
 * resultDocument writes the JSON and pack checks it against the image file before writing the
 * bundle. Each JSON shape is described by one mapping, which serves for writing and also for
 * reading or for the key check. Faults found on these paths are raised as invalidInput or
 * invalidOutput.
 */
#include "app/Execution/sealed_image_generation_contract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using SealedXPCImageGenerationError = SealedXPCImageGenerationContractError;
namespace fs = std::filesystem;

// The value is ignored: the enum type alone picks the domain.
std::string_view errorDomain(SealedXPCImageGenerationContractError) noexcept {
  return "SealedXPCImageGenerationContractError";
}
std::string_view errorDescription(SealedXPCImageGenerationContractError e) noexcept {
  switch (e) {
    case SealedXPCImageGenerationError::malformedRequest: return "Sealed image generation request is malformed";
    case SealedXPCImageGenerationError::manifestMismatch: return "Sealed execution manifest does not match the image generation job";
    case SealedXPCImageGenerationError::invalidInput: return "Sealed image generation input is invalid";
    case SealedXPCImageGenerationError::invalidOutput: return "Sealed image generation output is invalid";
    case SealedXPCImageGenerationError::malformedResponse: return "Sealed image generation response is malformed";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a number.
  return {};
}

namespace {

constexpr std::string_view kWorkloads[] = {"mlx_image", "sd_mlx"};

// Used by both toJson and fromJson, so a key renamed here changes in both directions at once.
constexpr auto mapResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("runtime_id", r.runtimeID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
};

// A nullable control must still have its key: "steps":null leaves the optional empty, while a
// payload without "steps" is refused.
constexpr auto mapPayload = [](auto& io, auto& r) {
  io.required("runtime_id", r.runtimeID);
  io.required("model_id", r.modelID);
  io.required("prompt", r.prompt);
  io.required("negative_prompt", r.negativePrompt);
  io.nullable("steps", r.steps);
  io.nullable("seed", r.seed);
  io.nullable("size", r.size);
  io.nullable("width", r.width);
  io.nullable("height", r.height);
};

// 256..1,024, rounded down to a multiple of 64.
std::int64_t edge(std::int64_t v) { return std::clamp<std::int64_t>(v, 256, 1'024) / 64 * 64; }

// A value that wholeNumber does not take gives an empty n, and the && chain stops before reading
// it. With a multiple of 64, 960 passes (15 * 64) but 1,000 fails with remainder 40; the default
// of 1 divides everything.
bool inRange(const Json& v, std::uint64_t lo, std::uint64_t hi, std::uint64_t multiple = 1) {
  const auto n = sealed::wholeNumber(&v);
  return n && *n >= lo && *n <= hi && *n % multiple == 0;
}

// The type is tested first because get_ref needs the value to be a string.
bool isText(const Json& v, bool (*accepts)(std::string_view) noexcept) {
  return v.is_string() && accepts(v.get_ref<const std::string&>());
}

bool isExactly(const Json& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

// One picture generated.
struct ImagesUsage {
  std::int64_t images = 1;
  Json toJson() const { return {{"images", images}}; }
};

// The result document of a generated response, described once: written from
// the response (its keys sorted) and checked against its keys.
constexpr auto mapGenerationResult = [](auto& io, const XPCImageGenerationResponse& r) {
  // The object, engine, content type and usage are fixed values, not taken from the response. The
  // task id is left out of the document.
  io.required("object", std::string("image.generation.result"));
  io.required("runtime_id", r.runtimeID);
  io.required("model", r.modelID);
  io.required("model_repo", r.modelRepo);
  io.required("model_revision", r.modelRevision);
  io.required("engine", std::string("mlx:xpc_no_network"));
  io.required("width", r.width);
  io.required("height", r.height);
  io.required("steps", r.steps);
  io.required("seed", r.seed);
  io.required("output_bytes", r.outputBytes);
  io.required("generation_seconds", r.durationSeconds);
  io.required("content_type", std::string("image/png"));
  io.required("usage", ImagesUsage{});
};

// The result JSON's fourteen keys and their rules, in order.
bool resultFits(const Json& r, std::uint64_t imageBytes) {
  using Traits = ImageGenerationContractTraits;
  // The keys are collected once from the mapping itself. A key added there is demanded here as
  // well, but its value goes unchecked until a rule for it joins the list below.
  static const record_mapping::KeySet keys = record_mapping::keysOf<XPCImageGenerationResponse>(mapGenerationResult);
  // Must come before the subscripts below: they read a const object and count on each key being
  // present.
  if (!sealed::keysEqual(r, keys)) return false;
  const Json& seconds = r["generation_seconds"];
  const Json& usage = r["usage"];
  // Passing imageBytes as both bounds makes output_bytes equal the real file size. The seconds
  // must be finite and at most 7,200, which is two hours, and usage may hold nothing but images
  // with the value 1.
  return isExactly(r["object"], "image.generation.result") && isText(r["runtime_id"], Traits::acceptsRuntime) &&
         isText(r["model"], Traits::acceptsModel) && isText(r["model_repo"], Traits::acceptsRepo) &&
         isText(r["model_revision"], Traits::acceptsRevision) && isExactly(r["engine"], "mlx:xpc_no_network") &&
         inRange(r["width"], 256, 1'024, 64) && inRange(r["height"], 256, 1'024, 64) &&
         inRange(r["steps"], 1, 50) && inRange(r["seed"], 0, SealedImageGenerationOutputBundle::kMaxSeed) &&
         inRange(r["output_bytes"], imageBytes, imageBytes) && seconds.is_number() && !seconds.is_boolean() &&
         std::isfinite(seconds.get<double>()) && seconds.get<double>() >= 0 && seconds.get<double>() <= 7'200 &&
         isExactly(r["content_type"], "image/png") && usage.is_object() && usage.size() == 1 &&
         usage.contains("images") && inRange(usage["images"], 1, 1);
}

// The eight bytes that open a PNG file; 80, 78, 71 are the letters PNG.
constexpr unsigned char kPngSignature[] = {137, 80, 78, 71, 13, 10, 26, 10};

}  // namespace

// Applies no limits of its own. A response with, say, a width of 1,000 is still written here and
// refused later by pack.
std::string SealedImageGenerationOutputBundle::resultDocument(const XPCImageGenerationResponse& response) {
  return sealed::sortedJSON(record_mapping::encode(response, mapGenerationResult));
}

// Both ceilings sit above the plaintext limits: 266,240 is kMaxFileBytes plus 4,096, and
// 104,988,672 is kMaxImageBytes plus 131,072, which also covers the result JSON of up to 16,384
// bytes. Raise them together with those limits.
const sealed::ManifestRules SealedImageGenerationInputBundle::kManifest =
    sealed::fileKindRules(kWorkloads, {.inputCiphertextMax = 266'240,
        .outputMaximumMax = 104'988'672,
        .model = true,
        .taskIDFits = contracts::isModelScopedID});

Json SealedXPCImageGenerationResponse::toJson() const { return record_mapping::encode(*this, mapResponse); }
SealedXPCImageGenerationResponse SealedXPCImageGenerationResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCImageGenerationResponse>(object, mapResponse);
}

Json SealedImageGenerationInputBundle::Payload::toJson() const { return record_mapping::encode(*this, mapPayload); }
SealedImageGenerationInputBundle::Payload SealedImageGenerationInputBundle::Payload::fromJson(const Json& object) {
  return record_mapping::decode<Payload>(object, mapPayload);
}

SealedImageGenerationInputBundle::Payload SealedImageGenerationInputBundle::payload(const fs::path& plaintext,
                                                                                    std::string_view expectedRuntimeID,
                                                                                    std::string_view expectedModelID) {
  Payload p = sealed::readJSONOnlyBundle<Payload>(plaintext, kMagic, kMaxFileBytes, mapPayload, SealedXPCImageGenerationError::invalidInput);
  // Matching the expected ids is not enough: the runtime must also be one the plain contract
  // accepts, so an unsuitable expected id is refused even when the payload agrees with it.
  if (p.runtimeID != expectedRuntimeID || p.modelID != expectedModelID ||
      !ImageGenerationContractTraits::acceptsRuntime(p.runtimeID))
    raise(SealedXPCImageGenerationError::invalidInput);
  return p;
}

// Takes the ids from the manifest but looks up the preset by the payload's model id. Call payload
// first with the manifest's ids, since the two are not compared here.
XPCImageGenerationRequest SealedImageGenerationInputBundle::request(const Payload& payload,
                                                                    const SealedExecutionManifest& manifest,
                                                                    const std::string& signedModelManifestJSON,
                                                                    const DiffusionPresetLookup& presets) {
  // An empty lookup function counts as having no preset; calling it would throw
  // std::bad_function_call.
  const std::optional<DiffusionPresetDefaults> preset = presets ? presets(payload.modelID) : std::nullopt;
  if (!preset) raise(SealedXPCImageGenerationError::invalidInput);
  XPCImageGenerationRequest plain;
  plain.taskID = manifest.taskID;
  plain.runtimeID = manifest.workloadID;
  plain.modelID = manifest.modelID.value_or("");
  plain.signedManifestJSON = signedModelManifestJSON;
  plain.prompt = payload.prompt;
  plain.negativePrompt = payload.negativePrompt;
  // The clamp covers the preset's value too: 0 becomes 1 and 100 becomes 50.
  plain.steps = std::clamp<std::int64_t>(payload.steps.value_or(preset->steps), 1, 50);
  // A negative seed means the preset's seed. The sign is tested before the cast, which would
  // otherwise turn -1 into 2^64 - 1.
  plain.seed = payload.seed && *payload.seed >= 0 ? static_cast<std::uint64_t>(*payload.seed) : preset->seed;
  // The result JSON carries the seed as an exact JSON number; a larger seed
  // would only fail after the whole generation.
  if (plain.seed > SealedImageGenerationOutputBundle::kMaxSeed) raise(SealedXPCImageGenerationError::invalidInput);
  // size sets both sides, and width or height then overrides its own. With size 700 and width 900,
  // side is 640, so the picture is 896 by 640. The preset's native edge is used as it is, without
  // rounding.
  const std::int64_t side = payload.size ? edge(*payload.size) : preset->nativeEdge;
  plain.width = payload.width ? edge(*payload.width) : side;
  plain.height = payload.height ? edge(*payload.height) : side;
  // Gives the caller one error for whatever the plain contract refuses, such as an empty prompt.
  try {
    plain.validate();
  } catch (const contracts::ContractError&) {
    raise(SealedXPCImageGenerationError::invalidInput);
  }
  return plain;
}

std::string SealedImageGenerationInputBundle::pack(const Payload& payload) {
  return sealed::packInputBundle(kMagic, contracts::encodeJson(payload.toJson()), {});
}

// The destination is not touched until the image and the result JSON have passed their checks, so
// a refusal up to that point leaves no bundle behind.
void SealedImageGenerationOutputBundle::pack(std::string_view resultJSON, const fs::path& image,
                                             const fs::path& destination) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused even when it leads to a regular
  // PNG.
  if (::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
    raise(SealedXPCImageGenerationError::invalidOutput);
  posix::UniqueFd fd(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  unsigned char head[sizeof kPngSignature] = {};
  // A file of 1 to 7 bytes passes the size test above but gives a short read here and is refused.
  if (!fd || ::read(fd.get(), head, sizeof head) != static_cast<ssize_t>(sizeof head) ||
      !std::equal(std::begin(head), std::end(head), std::begin(kPngSignature)))
    raise(SealedXPCImageGenerationError::invalidOutput);
  // The length is checked before parsing, so text over the cap is never parsed.
  if (resultJSON.empty() || resultJSON.size() > kMaxResultBytes) raise(SealedXPCImageGenerationError::invalidOutput);
  Json result;
  try {
    result = json::parse(resultJSON);
  } catch (const json::JsonError&) {
    raise(SealedXPCImageGenerationError::invalidOutput);
  }
  if (!resultFits(result, static_cast<std::uint64_t>(st.st_size))) raise(SealedXPCImageGenerationError::invalidOutput);
  // The packer gets the image by path, with the same bounds of 1 byte and kMaxImageBytes as were
  // applied above.
  sealed::reportingBundleFaults(SealedXPCImageGenerationError::invalidOutput, [&] {
    sealed::packOutputBundle(kMagic, resultJSON, kMaxResultBytes, image, 1, kMaxImageBytes, destination);
  });
}

}  // namespace tolvane
