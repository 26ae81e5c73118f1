/*
 * Trains a model from a CSV file as a plain and a sealed job kind around the same worker. The
 * plain kind returns the figures with the model file beside them, the sealed kind packs both into
 * one result file. Guards remove the temporary files on every way out, and only the plain kind
 * releases its model to the caller.
 */
#include "compute-service/Handlers/tabular_training_handlers.h"

#include "app/Execution/sealed_tabular_training_contract.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/TabularTraining/tabular_train_worker.h"
#include "platform/files/remove_on_exit.h"

namespace tolvane::handlers {
namespace {

using tabular::SystemCreateMLTrainWorker;

// 50 x 1,048,576 bytes.
constexpr std::uint64_t kCSVMaxBytes = 52'428'800;
constexpr char kSealedEngine[] = "createml_train:sealed_xpc_file_v1";

// The worker's result is the method's response beside its model file.
const XPCCreateMLTrainResponse& validated(const SystemCreateMLTrainWorker::Result& result) {
  result.validate();
  // Refers into `result` without copying, so the result must outlive the reference.
  return result;
}

}  // namespace

PlainKind createMLTrainKind() {
  return fileInputKind<XPCCreateMLTrainContractError>(
      kCreateMLTrainMethod, InputRule{InputRule::Mode::privateCopy, kCSVMaxBytes, "csv", "createml"},
      InputFailures::tooLargeOnly,
      [](const XPCCreateMLTrainRequest& request, const JobInput& input, const JobContext& context) {
        const auto result = SystemCreateMLTrainWorker::execute(request, input.file, context.clock(), context.stopToken());
        // Set up before validation, so a result that fails it does not leave its model file
        // behind.
        files::RemoveOnExit model{result.modelURL};
        XPCCreateMLTrainResponse response = validated(result);
        return WithFile<XPCCreateMLTrainResponse>{std::move(response), model.keep()};
      });
}

SealedKind sealedCreateMLTrainKind() {
  return unpackedSealedKind<SealedXPCCreateMLTrainRequest, SealedXPCCreateMLTrainContractError,
                            SealedCreateMLTrainInputBundle>(
      [](const auto& unpacked, const SealedExecutionManifest& manifest, const JobContext& context) {
        // Guards the decrypted CSV before training starts, so it is removed even when training
        // throws.
        const files::RemoveOnExit csv{unpacked.file};
        const auto result =
            SystemCreateMLTrainWorker::execute(unpacked.request, csv.path(), context.clock(), context.stopToken());
        // Never released: the model is needed only until it has been packed into the bundle below.
        const files::RemoveOnExit model{result.modelURL};
        const XPCCreateMLTrainResponse& response = validated(result);

        SealedWork work;
        work.resultFile = packedResultBundle<SealedCreateMLTrainOutputBundle>("createml", response, model.path());
        work.respond =
            sealedFileReply<SealedXPCCreateMLTrainResponse>(manifest.taskID, response.trainingSeconds, kSealedEngine);
        return work;
      });
}

}  // namespace tolvane::handlers
