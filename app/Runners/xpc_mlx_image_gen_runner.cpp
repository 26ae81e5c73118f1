/*
 * Supplies the two job-specific steps of the image runner: building a request from the payload
 * with the lane's model, runtime and default controls, and turning a finished generation into the
 * job's result.
 */
#include "app/Runners/xpc_mlx_image_gen_runner.h"

#include "app/Execution/generation_lanes.h"
#include "app/Runners/generated_image_result.h"
#include "app/Runners/model_request.h"
#include "app/Runners/payload_integer.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace {

constexpr const auto& kLane = job_kinds::kImageGenerationLane;

}  // namespace

XPCMLXImageGenerationRequest MLXImageGenPayload::request(const json::Json& payload, const std::string& taskID,
                                                         const std::string& signedManifestJSON) {
  // The last argument is a hook that receives the request; it is empty, so this lane adds nothing
  // further to it.
  return generationRequest<XPCMLXImageGenerationRequest>(payload, taskID, kLane.modelID, kLane.runtimeID,
                                                        signedManifestJSON, {kLane.width, kLane.height, kLane.steps},
                                                        [](XPCMLXImageGenerationRequest&) {});
}

// Specialises one member of the shared runner template; the rest of the runner comes from the
// template.
template <>
RunnerResult XPCMLXImageGenRunner::result(const Generated& generated) {
  return generatedImageResult(generated.response, generated.delivery, generated.task.id, kEngineUsed);
}

}  // namespace tolvane
