#include "compute-service/Handlers/tabular_training_handlers.h"

#include <algorithm>

#include "app/Execution/sealed_tabular_training_contract.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/TabularTraining/tabular_train_worker.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/strict_json.h"

namespace tolvane::handlers {
namespace {

namespace fs = std::filesystem;
using tabular::SystemCreateMLTrainWorker;

constexpr std::uint64_t kCSVMaxBytes = 52'428'800;
constexpr std::int64_t kSealedOutputMaximum = 104'988'672;
constexpr char kSealedEngine[] = "createml_train:sealed_xpc_file_v1";

XPCCreateMLTrainResponse responseOf(const XPCCreateMLTrainRequest& request,
                                    const SystemCreateMLTrainWorker::Result& result) {
  XPCCreateMLTrainResponse response;
  response.taskID = request.taskID;
  response.taskKind = request.taskKind;
  response.rowCount = result.rowCount;
  response.featureColumns = result.featureColumns;
  response.modelBytes = result.modelBytes;
  response.trainingSeconds = result.trainingSeconds;
  response.trainingAccuracy = result.trainingAccuracy;
  response.validationAccuracy = result.validationAccuracy;
  response.rootMeanSquaredError = result.rootMeanSquaredError;
  response.validate();
  return response;
}

json::Json orNull(const std::optional<double>& value) { return value ? json::Json(*value) : json::Json(nullptr); }

// The figures sealed beside the model (keys sorted, as the JSON object keeps them).
std::string sealedResultJSON(const XPCCreateMLTrainResponse& response) {
  const json::Json result = {
      {"object", "createml.train.result"},
      {"engine", "createml:xpc_v1"},
      {"task", response.taskKind},
      {"rows", response.rowCount},
      {"features", response.featureColumns},
      {"model_bytes", response.modelBytes},
      {"training_seconds", response.trainingSeconds},
      {"training_accuracy", orNull(response.trainingAccuracy)},
      {"validation_accuracy", orNull(response.validationAccuracy)},
      {"rmse", orNull(response.rootMeanSquaredError)},
      {"content_type", "application/octet-stream"},
      {"usage", {{"minutes", std::max(response.trainingSeconds / 60.0, 1.0 / 60.0)}}},
  };
  return json::dump(result);
}

}  // namespace

PlainKind createMLTrainKind() {
  return fileInputKind<XPCCreateMLTrainContractError>(
      kCreateMLTrainMethod, InputRule{InputRule::Mode::privateCopy, kCSVMaxBytes, "csv", "createml"},
      InputFailures::tooLargeOnly,
      [](const XPCCreateMLTrainRequest& request, const JobInput& input, const JobContext& context) {
        const auto result = SystemCreateMLTrainWorker::execute(request, input.file, context.clock(), context.stopToken());
        files::RemoveOnExit model{result.modelURL};
        XPCCreateMLTrainResponse response = responseOf(request, result);
        return WithFile<XPCCreateMLTrainResponse>{std::move(response), model.keep()};
      });
}

SealedKind sealedCreateMLTrainKind() {
  return unpackedSealedKind<SealedXPCCreateMLTrainRequest, SealedXPCCreateMLTrainContractError,
                            SealedCreateMLTrainInputBundle>(
      kSealedOutputMaximum, [](const auto& unpacked, const SealedExecutionManifest& manifest, const JobContext& context) {
        const files::RemoveOnExit csv{unpacked.file};
        const auto result =
            SystemCreateMLTrainWorker::execute(unpacked.request, csv.path(), context.clock(), context.stopToken());
        const files::RemoveOnExit model{result.modelURL};
        const XPCCreateMLTrainResponse response = responseOf(unpacked.request, result);

        SealedWork work;
        work.resultFile = packedSealedOutput("createml", [&](const fs::path& bundle) {
          SealedCreateMLTrainOutputBundle::pack(sealedResultJSON(response), model.path(), bundle);
        });
        work.respond = [taskID = manifest.taskID, seconds = response.trainingSeconds](const SealedOutput& output) {
          return contracts::encodeJson(SealedXPCCreateMLTrainResponse{taskID, output.descriptor, seconds, kSealedEngine}.toJson());
        };
        return work;
      });
}

}  // namespace tolvane::handlers
