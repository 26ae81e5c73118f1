// The runner result of a generated picture, the same for the diffusion and
// the pinned text-to-image lanes: the "image.generation.result" document
// (the seed only when a signed 64-bit number holds it), the delivery merged
// in as "image_b64" or "output_uri", the location (the upload's, else
// "inline://result/<task id>"), one image metered.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <variant>

#include "app/Runners/media_runner_io.h"
#include "app/runner_result.h"
#include "platform/json/strict_json.h"

namespace tolvane {

template <class Response>
RunnerResult generatedImageResult(const Response& response, const MediaRunnerIO::Delivery& delivery,
                                  const std::string& taskID, std::string engineUsed) {
  json::Json document = {{"object", "image.generation.result"},
                         {"model", response.modelID},
                         {"model_repo", response.modelRepo},
                         {"model_revision", response.modelRevision},
                         {"engine", "mlx:xpc_no_network"},
                         {"width", response.width},
                         {"height", response.height},
                         {"steps", response.steps},
                         {"output_bytes", response.outputBytes},
                         {"usage", {{"images", 1}}}};
  if (response.seed <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    document["seed"] = response.seed;
  MediaRunnerIO::merge(delivery, document, "image_b64", "output_uri");
  RunnerResult result;
  result.taskId = taskID;
  const auto* uploaded = std::get_if<MediaRunnerIO::Uploaded>(&delivery);
  result.resultURI = uploaded != nullptr ? uploaded->uri : "inline://result/" + taskID;
  result.durationSeconds = response.durationSeconds;
  result.engineUsed = std::move(engineUsed);
  result.inlineResultJSON = json::dump(document);
  result.metering = std::map<std::string, double>{{"images", 1.0}};
  return result;
}

}  // namespace tolvane
