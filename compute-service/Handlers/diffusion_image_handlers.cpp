/*
 * Produces one image per job for a plain and a sealed kind, both through the shared generate
 * function, which gives the worker the job's clock and stop token. The sealed kind rebuilds a
 * plain request from the decrypted bundle, generates, and packs the response with the image into
 * one file. Encryption comes after the lambda returns, in the frame that calls it.
 */
#include "compute-service/Handlers/diffusion_image_handlers.h"

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_image_generation_contract.h"
#include "compute-service/Diffusion/diffusion_image_worker.h"
#include "compute-service/Handlers/kind_builders.h"
#include "platform/files/remove_on_exit.h"

namespace tolvane::handlers {
// Named, not anonymous: the family's units share one unity batch.
namespace diffusion_jobs {

SystemImageGenerationWorker::Result generate(const XPCImageGenerationRequest& request, const JobContext& context) {
  return SystemImageGenerationWorker::execute(request, ImageGenerationWorkerDependencies::system(context.sharedClock()),
                                              context.stopToken());
}

}  // namespace diffusion_jobs

using namespace diffusion_jobs;

PlainKind imageGenerationKind() { return fileResultKind(kImageGenerationMethod, generate); }

SealedKind sealedImageGenerationKind() {
  return sealedRequestKind<SealedXPCImageGenerationRequest, SealedXPCImageGenerationContractError>(
      sealedFileKind(job_kinds::kImageGeneration), SealedImageGenerationInputBundle::kManifest,
      [](const SealedXPCImageGenerationRequest& request, const SealedExecutionManifest& manifest,
         const SealedInput& input, const JobContext& context) {
        const std::string modelID = manifest.modelID.value_or("");
        const SealedImageGenerationInputBundle::Payload payload =
            SealedImageGenerationInputBundle::payload(input.file, manifest.workloadID, modelID);
        // The callback supplies a preset's defaults as of the job's own clock, not the system's.
        const XPCImageGenerationRequest plain =
            SealedImageGenerationInputBundle::request(payload, manifest, request.signedModelManifestJSON, [&context](std::string_view id) {
              return SystemImageGenerationWorker::presetDefaults(id, context.clock().wallNow());
            });
        SystemImageGenerationWorker::Result result = generate(plain, context);
        // Deletes the loose image when the lambda ends, also if packing throws. Only the packed
        // bundle may outlive this scope.
        const files::RemoveOnExit image{result.outputURL};
        SealedWork work;
        work.resultFile =
            packedResultBundle<SealedImageGenerationOutputBundle>("image", result.response, result.outputURL);
        // The frame calls this after the lambda has returned, so the runtime ID is captured by
        // value.
        work.respond = sealedFileReply<SealedXPCImageGenerationResponse>(
            manifest.taskID, result.response.durationSeconds, manifest.workloadID + ":sealed_xpc_file_v1",
            [runtimeID = manifest.workloadID](auto& response) { response.runtimeID = runtimeID; });
        return work;
      });
}

}  // namespace tolvane::handlers
