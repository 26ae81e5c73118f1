#include "compute-service/Handlers/diffusion_image_handlers.h"

#include <nlohmann/json.hpp>

#include "app/Execution/sealed_image_generation_contract.h"
#include "compute-service/Diffusion/diffusion_image_worker.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/uuid.h"

namespace tolvane::handlers {
// Named, not anonymous: the family's units share one unity batch.
namespace diffusion_jobs {

constexpr std::int64_t kSealedImageOutputMaximum = 104'988'672;

ImageGenerationWorkerDependencies workerDependencies(const JobContext& context) {
  return ImageGenerationWorkerDependencies::system(context.sharedClock());
}

struct RemoveImage {
  std::filesystem::path file;
  ~RemoveImage() {
    if (file.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
};

// The sealed result document; nlohmann's objects keep their keys sorted.
std::string resultDocument(const XPCImageGenerationResponse& r) {
  const nlohmann::json document = {
      {"object", "image.generation.result"},
      {"runtime_id", r.runtimeID},
      {"model", r.modelID},
      {"model_repo", r.modelRepo},
      {"model_revision", r.modelRevision},
      {"engine", "mlx:xpc_no_network"},
      {"width", r.width},
      {"height", r.height},
      {"steps", r.steps},
      {"seed", r.seed},
      {"output_bytes", r.outputBytes},
      {"generation_seconds", r.durationSeconds},
      {"content_type", "image/png"},
      {"usage", {{"images", 1}}},
  };
  return document.dump();
}

}  // namespace diffusion_jobs

using namespace diffusion_jobs;

PlainKind imageGenerationKind() {
  PlainKind kind;
  kind.keepsResidentModel = false;
  kind.decode = [](std::string_view data) {
    XPCImageGenerationRequest request = XPCImageGenerationRequest::decode(data);
    PlainJob job;
    job.run = [request = std::move(request)](const std::vector<JobInput>&, const JobContext& context) {
      SystemImageGenerationWorker::Result result =
          SystemImageGenerationWorker::execute(request, workerDependencies(context), context.stopToken());
      return JobResult{result.response.encode(), std::move(result.outputURL)};
    };
    return job;
  };
  return kind;
}

SealedKind sealedImageGenerationKind() {
  SealedKind kind;
  kind.ciphertextFile = true;
  kind.fileReply = true;
  kind.outputMaximumBytes = kSealedImageOutputMaximum;
  kind.decode = [](std::string_view data) {
    const SealedXPCImageGenerationRequest request = SealedXPCImageGenerationRequest::decode(data);
    SealedJob job;
    job.signedManifestJSON = request.signedManifestJSON;
    job.admit = [](const SealedExecutionManifest& manifest) {
      sealed::requireManifest<SealedXPCImageGenerationContractError>(
          manifest, SealedImageGenerationInputBundle::kManifest, std::nullopt);
    };
    job.run = [modelManifest = request.signedModelManifestJSON](const SealedExecutionManifest& manifest,
                                                                const SealedInput& input, const JobContext& context) {
      const std::string modelID = manifest.modelID.value_or("");
      const SealedImageGenerationInputBundle::Payload payload =
          SealedImageGenerationInputBundle::payload(input.file, manifest.workloadID, modelID);
      const XPCImageGenerationRequest plain =
          SealedImageGenerationInputBundle::request(payload, manifest, modelManifest, [&context](std::string_view id) {
            return SystemImageGenerationWorker::presetDefaults(id, context.clock().wallNow());
          });
      SystemImageGenerationWorker::Result result =
          SystemImageGenerationWorker::execute(plain, workerDependencies(context), context.stopToken());
      const RemoveImage image{result.outputURL};
      const std::filesystem::path bundle =
          ComputeServicePrivateScratch::directory() / ("tv-sealed-image-output-" + Uuid::random().uppercase() + ".bin");
      try {
        SealedImageGenerationOutputBundle::pack(resultDocument(result.response), image.file, bundle);
      } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(bundle, ignored);
        throw;
      }
      SealedWork work;
      work.resultFile = bundle;
      work.respond = [taskID = manifest.taskID, runtimeID = manifest.workloadID,
                      seconds = result.response.durationSeconds](const SealedOutput& output) {
        SealedXPCImageGenerationResponse response;
        response.taskID = taskID;
        response.runtimeID = runtimeID;
        response.outputDescriptor = output.descriptor;
        response.durationSeconds = seconds;
        response.engineUsed = runtimeID + ":sealed_xpc_file_v1";
        return contracts::encodeJson(response.toJson());
      };
      return work;
    };
    return job;
  };
  return kind;
}

}  // namespace tolvane::handlers
