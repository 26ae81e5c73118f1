// Shapes shared by the generation job kinds (diffusion images, FLUX.2 images,
// video): the checks their requests and responses have in common and the
// response record of the two image kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"

namespace tolvane::generation {

// ^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$: a model repository, owner and name.
bool isModelRepo(std::string_view text) noexcept;
// Exactly `digits` lower-case hexadecimal digits (revisions, digests).
bool isLowerHex(std::string_view text, std::size_t digits) noexcept;
// minBytes to maxBytes of UTF-8 and no NUL character.
bool isBoundedPrompt(std::string_view text, std::size_t minBytes, std::size_t maxBytes) noexcept;
// minimum to maximum pixels and a multiple of `multiple`.
bool isSideInRange(std::int64_t side, std::int64_t minimum, std::int64_t maximum, std::int64_t multiple) noexcept;

// The checks every generation request opens with, in this order: task id,
// runtime, model, signed manifest. `Error` has invalidTaskID, invalidRuntime,
// invalidModel and invalidManifest.
template <class Error>
void validateRequestHead(std::string_view taskID, bool runtimeAccepted, bool modelAccepted,
                         std::string_view signedManifestJSON) {
  if (!contracts::isModelScopedID(taskID)) contracts::raise(Error::invalidTaskID);
  if (!runtimeAccepted) contracts::raise(Error::invalidRuntime);
  if (!modelAccepted) contracts::raise(Error::invalidModel);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) contracts::raise(Error::invalidManifest);
}

// The keys that open every generation request: what runs, its manifest and
// the prompts.
inline constexpr auto mapGenerationRequestHead = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("runtime_id", r.runtimeID);
  io.required("model_id", r.modelID);
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("prompt", r.prompt);
  io.required("negative_prompt", r.negativePrompt);
};

// The keys that open every generation reply: what ran, the snapshot it ran
// and the output size.
inline constexpr auto mapGeneratedHead = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("runtime_id", r.runtimeID);
  io.required("model_id", r.modelID);
  io.required("model_repo", r.modelRepo);
  io.required("model_revision", r.modelRevision);
  io.required("width", r.width);
  io.required("height", r.height);
};

// Response of the image generation kinds: the PNG travels as a file of
// exactly `outputBytes` bytes; the record names the snapshot that made it.
//
// `Traits` gives: `Error` (with malformedResponse), predicates
// `acceptsRuntime`, `acceptsModel`, `acceptsRepo`, `acceptsRevision` (text)
// and `acceptsSize` (width, height), and the bounds `maxSteps` and
// `maxOutputBytes`.
template <class Traits>
struct GeneratedImageResponse {
  using Error = typename Traits::Error;

  std::string taskID;
  std::string runtimeID;
  std::string modelID;
  std::string modelRepo;
  std::string modelRevision;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t steps = 0;
  std::uint64_t seed = 0;
  std::int64_t outputBytes = 0;
  double durationSeconds = 0;

  static constexpr auto kMapping = [](auto& io, auto& r) {
    mapGeneratedHead(io, r);
    io.required("steps", r.steps);
    io.required("seed", r.seed);
    io.required("output_bytes", r.outputBytes);
    io.required("duration_seconds", r.durationSeconds);
  };

  void validate() const {
    bool valid = contracts::isModelScopedID(taskID) && Traits::acceptsRuntime(runtimeID) &&
                 Traits::acceptsModel(modelID) && Traits::acceptsRepo(modelRepo) &&
                 Traits::acceptsRevision(modelRevision) && Traits::acceptsSize(width, height) && steps >= 1 &&
                 steps <= Traits::maxSteps && outputBytes >= 1 && outputBytes <= Traits::maxOutputBytes &&
                 contracts::isFiniteNonNegative(durationSeconds);
    if (!valid) contracts::raise(Error::malformedResponse);
  }
  contracts::Json toJson() const { return record_mapping::encode(*this, kMapping); }
  static GeneratedImageResponse fromJson(const contracts::Json& object) {
    return record_mapping::decode<GeneratedImageResponse>(object, kMapping);
  }
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const GeneratedImageResponse&, const GeneratedImageResponse&) = default;
};

}  // namespace tolvane::generation
