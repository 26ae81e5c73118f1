// The runner result of a generated picture, the same for the diffusion and
// the pinned text-to-image lanes: the "image.generation.result" document
// (the seed only when a signed 64-bit number holds it), the delivery merged
// in as "image_b64" or "output_uri", the location (the upload's, else
// "inline://result/<task id>"), one image metered. The generated video's
// document opens and closes the same way.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "app/Runners/media_runner_io.h"
#include "app/runner_result.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// A generation result document's opening keys: `object`, the model, its
// pin, the engine and the size.
template <class Response>
json::Json generationResultHead(const char* object, const Response& response) {
  return {{"object", object},
          {"model", response.modelID},
          {"model_repo", response.modelRepo},
          {"model_revision", response.modelRevision},
          {"engine", "mlx:xpc_no_network"},
          {"width", response.width},
          {"height", response.height}};
}

// The seed, only when a signed 64-bit number holds it.
template <class Response>
void addGenerationSeed(json::Json& document, const Response& response) {
  if (response.seed <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    document["seed"] = response.seed;
}

template <class Response>
RunnerResult generatedImageResult(const Response& response, const MediaRunnerIO::Delivery& delivery,
                                  const std::string& taskID, std::string engineUsed) {
  json::Json document = generationResultHead("image.generation.result", response);
  document["steps"] = response.steps;
  document["output_bytes"] = response.outputBytes;
  document["usage"] = {{"images", 1}};
  addGenerationSeed(document, response);
  MediaRunnerIO::merge(delivery, document, "image_b64", "output_uri");
  return MediaRunnerIO::deliveredResult(delivery, taskID, response.durationSeconds, std::move(engineUsed), document,
                                        {{"images", 1.0}});
}

}  // namespace tolvane
