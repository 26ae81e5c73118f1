/*
 * Trains an adapter for plain and sealed requests through one shared routine, train, which carries
 * the request's stop into the worker. The plain kind hands that routine straight to its builder.
 * The sealed kind first rebuilds a plain request from the decrypted input file, trains on it, then
 * packs report and adapter into a single result file.
 */
#include "compute-service/Handlers/mlx_finetune_handlers.h"

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_finetune_contract.h"
#include "compute-service/FineTune/mlx_finetune_worker.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/worker_calls.h"
#include "platform/files/remove_on_exit.h"

namespace tolvane::handlers {
namespace {

constexpr char kSealedEngine[] = "mlx_finetune:sealed_xpc_file_v1";

// The request's stop reaches the training loop at its next event.
SystemMLXFinetuneWorker::Result train(const XPCMLXFinetuneRequest& request, const JobContext& context) {
  const MLXFinetuneWorkerDependencies system = MLXFinetuneWorkerDependencies::system(context.sharedClock());
  return withCancel(
      context, [&](exec::CancelToken* cancel) { return SystemMLXFinetuneWorker::execute(request, system, cancel); });
}

}  // namespace

PlainKind mlxFinetuneKind() { return fileResultKind(kMLXFinetuneMethod, train); }

SealedKind sealedMLXFinetuneKind() {
  return sealedRequestKind<SealedXPCMLXFinetuneRequest, SealedXPCMLXFinetuneContractError>(
      sealedFileKind(job_kinds::kMLXFinetune), SealedMLXFinetuneInputBundle::kManifest,
      [](const SealedXPCMLXFinetuneRequest& request, const SealedExecutionManifest& manifest, const SealedInput& input,
         const JobContext& context) {
        // The task and model ids come from the sealed manifest, the signed model manifest from the
        // request; when the sealed manifest names no model, an empty id is passed on.
        const XPCMLXFinetuneRequest plain = SealedMLXFinetuneInputBundle::request(
            input.file, manifest.taskID, manifest.modelID.value_or(""), request.signedModelManifestJSON);
        SystemMLXFinetuneWorker::Result result = train(plain, context);
        // Guards the adapter before packing starts, so it goes once the bundle is made and also
        // when packing throws.
        const files::RemoveOnExit adapter{result.outputURL};
        SealedWork work;
        work.resultFile =
            packedResultBundle<SealedMLXFinetuneOutputBundle>("mlx-finetune", result.response, result.outputURL);
        work.respond =
            sealedFileReply<SealedXPCMLXFinetuneResponse>(manifest.taskID, result.response.durationSeconds, kSealedEngine);
        return work;
      });
}

}  // namespace tolvane::handlers
