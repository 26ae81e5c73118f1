#include "compute-service/Handlers/mlx_finetune_handlers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <stop_token>

#include "app/Execution/sealed_finetune_contract.h"
#include "compute-service/FineTune/mlx_finetune_worker.h"
#include "platform/exec/cancel_token.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/uuid.h"

namespace tolvane::handlers {
namespace {

constexpr std::int64_t kSealedOutputMaximum = 1'074'003'968;
constexpr char kSealedEngine[] = "mlx_finetune:sealed_xpc_file_v1";

MLXFinetuneWorkerDependencies dependencies(const JobContext& context) {
  return MLXFinetuneWorkerDependencies::system(context.sharedClock());
}

// The request's stop reaches the training loop at its next event.
SystemMLXFinetuneWorker::Result train(const XPCMLXFinetuneRequest& request, const JobContext& context) {
  exec::CancelToken cancel;
  std::stop_callback forward(context.stopToken(), [&cancel] { cancel.cancel(); });
  return SystemMLXFinetuneWorker::execute(request, dependencies(context), &cancel);
}

struct RemoveFile {
  std::filesystem::path file;
  ~RemoveFile() {
    if (file.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
};

// The sealed result's metadata, keys in sorted order.
std::string resultMetadata(const XPCMLXFinetuneResponse& r) {
  nlohmann::json metadata = {
      {"object", "mlx.finetune.result"},
      {"engine", "mlx:xpc_no_network"},
      {"model", r.modelID},
      {"iterations_completed", r.iterationsCompleted},
      {"iterations_requested", r.iterationsRequested},
      {"training_examples", r.trainingExamples},
      {"validation_examples", r.validationExamples},
      {"lora_layers", r.loraLayerCount},
      {"stopped_reason", r.stoppedReason},
      {"final_training_loss", r.finalTrainingLoss ? nlohmann::json(*r.finalTrainingLoss) : nlohmann::json(nullptr)},
      {"output_bytes", r.outputBytes},
      {"training_seconds", r.durationSeconds},
      {"content_type", "application/octet-stream"},
      {"usage", {{"minutes", std::max(r.durationSeconds / 60.0, 1.0 / 60.0)}}},
  };
  return metadata.dump();
}

}  // namespace

PlainKind mlxFinetuneKind() {
  PlainKind kind;
  kind.keepsResidentModel = false;
  kind.decode = [](std::string_view data) {
    XPCMLXFinetuneRequest request = XPCMLXFinetuneRequest::decode(data);
    PlainJob job;
    job.run = [request = std::move(request)](const std::vector<JobInput>&, const JobContext& context) {
      SystemMLXFinetuneWorker::Result result = train(request, context);
      return JobResult{result.response.encode(), std::move(result.outputURL)};
    };
    return job;
  };
  return kind;
}

SealedKind sealedMLXFinetuneKind() {
  SealedKind kind;
  kind.ciphertextFile = true;
  kind.fileReply = true;
  kind.outputMaximumBytes = kSealedOutputMaximum;
  kind.decode = [](std::string_view data) {
    const SealedXPCMLXFinetuneRequest request = SealedXPCMLXFinetuneRequest::decode(data);
    SealedJob job;
    job.signedManifestJSON = request.signedManifestJSON;
    job.admit = [](const SealedExecutionManifest& manifest) {
      sealed::requireManifest<SealedXPCMLXFinetuneContractError>(manifest, SealedMLXFinetuneInputBundle::kManifest,
                                                                 std::nullopt);
    };
    job.run = [modelManifest = request.signedModelManifestJSON](
                  const SealedExecutionManifest& manifest, const SealedInput& input, const JobContext& context) {
      const XPCMLXFinetuneRequest plain = SealedMLXFinetuneInputBundle::request(
          input.file, manifest.taskID, manifest.modelID.value_or(""), modelManifest);
      SystemMLXFinetuneWorker::Result result = train(plain, context);
      const RemoveFile adapter{result.outputURL};
      const std::filesystem::path bundle =
          ComputeServicePrivateScratch::directory() /
          ("tv-sealed-mlx-finetune-output-" + Uuid::random().uppercase() + ".bin");
      try {
        SealedMLXFinetuneOutputBundle::pack(resultMetadata(result.response), adapter.file, bundle);
      } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(bundle, ignored);
        throw;
      }
      SealedWork work;
      work.resultFile = bundle;
      work.respond = [taskID = manifest.taskID, seconds = result.response.durationSeconds](const SealedOutput& output) {
        SealedXPCMLXFinetuneResponse response;
        response.taskID = taskID;
        response.outputDescriptor = output.descriptor;
        response.durationSeconds = seconds;
        response.engineUsed = kSealedEngine;
        return contracts::encodeJson(response.toJson());
      };
      return work;
    };
    return job;
  };
  return kind;
}

}  // namespace tolvane::handlers
