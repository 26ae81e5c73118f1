/*
 * Builds the two image upscale job kinds, which both end in upscale::execute with the payload
 * bytes, a weights file, the job's clock and its stop token. The plain kind decodes its request
 * directly and finds both files among its inputs. The sealed kind derives the same request type
 * from the decrypted plaintext, the manifest and the signed model manifest, and takes the weights
 * from an extra handle. It then returns a SealedWork whose respond callback builds the reply once
 * the output descriptor is known.
 */
#include "compute-service/Handlers/upscale_handlers.h"

#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/upscale_contract.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/private_files.h"
#include "compute-service/Handlers/worker_calls.h"
#include "compute-service/Upscale/upscale_worker.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"

namespace tolvane::handlers {
namespace {

using UpscaleError = XPCCoreMLUpscaleContractError;
using UpscaleSealedError = SealedXPCModelVisionContractError;

// 100 MiB (100 * 1024 * 1024). It bounds the plain input rule and is repeated at both reads of the
// payload.
constexpr std::uint64_t kUpscalePayloadMaxBytes = 104'857'600;
// 40 MiB, applied by the second input rule of the plain kind.
constexpr std::uint64_t kUpscaleWeightsMaxBytes = 41'943'040;
constexpr char kSealedUpscaleEngine[] = "coreml_upscale:sealed_xpc_file_v1";

}  // namespace

PlainKind coreMLUpscaleKind() {
  PlainKind kind;
  // The weights are not copied when the payload copy failed.
  kind.inputs = {InputRule{InputRule::Mode::privateCopy, kUpscalePayloadMaxBytes, "bin", "upscale",
                           [] { contracts::raise(UpscaleError::inputTooLarge); }},
                 InputRule{InputRule::Mode::privateCopy, kUpscaleWeightsMaxBytes, "safetensors", "upscale-model",
                           [] { contracts::raise(UpscaleError::modelTooLarge); }}};
  // The handler addresses inputs by position: 0 is the payload and 1 the weights, as listed in
  // kind.inputs, so both places must change together.
  return requestKind<XPCCoreMLUpscaleRequest>(
      std::move(kind), XPCCoreMLUpscaleRequest::decode,
      [](const XPCCoreMLUpscaleRequest& request, const std::vector<JobInput>& inputs, const JobContext& context) {
        const std::string payload = PrivateFiles::readPrivateFile(inputs.at(0).file, kUpscalePayloadMaxBytes);
        const XPCCoreMLUpscaleResponse response = upscale::execute(request, bytesOf(payload), inputs.at(1).file,
                                                                   context.clock(), context.stopToken());
        return JobResult{response.encode(), std::nullopt};
      });
}

SealedKind sealedCoreMLUpscaleKind() {
  const sealed::ManifestRules& rules = SealedModelVisionInput::manifestRules(SealedModelVisionInput::Method::upscale);
  SealedKind kind = sealedFileKind(rules.outputMaximumMax);
  // The weights come as this extra handle; input.handles.at(0) in the handler depends on it.
  kind.extraHandles = 1;
  return sealedRequestKind<SealedXPCModelVisionRequest, UpscaleSealedError>(
      std::move(kind), rules,
      [](const SealedXPCModelVisionRequest& request, const SealedExecutionManifest& manifest, const SealedInput& input,
         const JobContext& context) {
        const std::string plaintext = sealedPlaintextFile<UpscaleSealedError>(input, kUpscalePayloadMaxBytes);
        const std::string modelID = manifest.modelID.value_or("");
        const XPCCoreMLUpscaleRequest plain =
            SealedModelVisionInput::upscaleRequest(plaintext, manifest.taskID, modelID, request.signedModelManifestJSON);
        // The guard owns the scratch copy and removes it on return and on a throw alike, so it has
        // to stay in scope until execute is done with weights.path().
        const RemoveOnExit weights{
            SealedModelVisionInput::copyUpscaleModel(input.handles.at(0), ComputeServicePrivateScratch::directory())};
        const XPCCoreMLUpscaleResponse response =
            upscale::execute(plain, bytesOf(plaintext), weights.path(), context.clock(), context.stopToken());
        // The two zeros are the prompt and completion token counts, which captioning fills in and
        // upscaling does not have.
        const SealedModelVisionPlainResult result{
            response.inlineResultJSON, response.modelID, response.durationSeconds, response.imageCount, 0, 0};
        // Runs before any SealedWork exists, so a result that fails the check never becomes
        // output.
        SealedModelVisionInput::checkResult(result, modelID);
        SealedWork work;
        work.resultPlaintext = result.json;
        // Captured by value because respond is called after this handler's locals are gone.
        work.respond = [manifest, result](const SealedOutput& output) {
          return contracts::encodeJson(
              SealedModelVisionInput::response(manifest, result, output.descriptor, kSealedUpscaleEngine).toJson());
        };
        return work;
      });
}

}  // namespace tolvane::handlers
