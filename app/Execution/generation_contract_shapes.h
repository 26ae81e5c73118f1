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

  void validate() const {
    bool valid = contracts::isModelScopedID(taskID) && Traits::acceptsRuntime(runtimeID) &&
                 Traits::acceptsModel(modelID) && Traits::acceptsRepo(modelRepo) &&
                 Traits::acceptsRevision(modelRevision) && Traits::acceptsSize(width, height) && steps >= 1 &&
                 steps <= Traits::maxSteps && outputBytes >= 1 && outputBytes <= Traits::maxOutputBytes &&
                 contracts::isFiniteNonNegative(durationSeconds);
    if (!valid) contracts::raise(Error::malformedResponse);
  }
  contracts::Json toJson() const {
    return {{"task_id", taskID},         {"runtime_id", runtimeID},   {"model_id", modelID},
            {"model_repo", modelRepo},   {"model_revision", modelRevision}, {"width", width},
            {"height", height},          {"steps", steps},            {"seed", seed},
            {"output_bytes", outputBytes}, {"duration_seconds", durationSeconds}};
  }
  static GeneratedImageResponse fromJson(const contracts::Json& object) {
    return {json::requireString(object, "task_id"),
            json::requireString(object, "runtime_id"),
            json::requireString(object, "model_id"),
            json::requireString(object, "model_repo"),
            json::requireString(object, "model_revision"),
            json::requireInt<std::int64_t>(object, "width"),
            json::requireInt<std::int64_t>(object, "height"),
            json::requireInt<std::int64_t>(object, "steps"),
            json::requireInt<std::uint64_t>(object, "seed"),
            json::requireInt<std::int64_t>(object, "output_bytes"),
            json::requireDouble(object, "duration_seconds")};
  }
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const GeneratedImageResponse&, const GeneratedImageResponse&) = default;
};

}  // namespace tolvane::generation
