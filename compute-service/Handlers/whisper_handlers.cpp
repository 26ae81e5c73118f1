/*
 * Builds the four Whisper job kinds from two templates, one for plain requests and one for sealed
 * ones. A plain job runs the worker directly on its private audio copy and returns the encoded
 * response. A sealed job unpacks the decrypted bundle into a file, runs the same worker on it and
 * hands back the result text with a function that fills in the reply. The flag given to the worker
 * differs: true on the plain road, where the engine stays resident, false on the sealed one.
 */
#include "compute-service/Handlers/whisper_handlers.h"

#include "app/Execution/sealed_whisper_contract.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/worker_calls.h"
#include "compute-service/Whisper/whisper_workers.h"
#include "platform/files/compute_service_private_scratch.h"

namespace tolvane::handlers {
namespace {

using whisper::SystemWhisperSubtitleWorker;
using whisper::SystemWhisperWorker;
using whisper::WhisperWorkerDependencies;

// 500 * 1,048,576 = 524,288,000 bytes.
constexpr std::uint64_t kMaximumAudioBytes = 524'288'000;

WhisperWorkerDependencies dependencies(const JobContext& context) {
  return WhisperWorkerDependencies::system(context.sharedClock());
}

// The request's stop (withCancel) reaches the audio decoding; the engine is
// stopped only by its watchdog.
template <class Request, class Error, class Worker>
PlainKind plainWhisperKind(const char* purpose) {
  return requestKind<Request>(
      oneInputKind<Error>(InputRule{InputRule::Mode::privateCopy, kMaximumAudioBytes, {}, purpose},
                          InputFailures::allTooLarge, true),
      Request::decode,
      [](const Request& request, const std::vector<JobInput>& inputs, const JobContext& context) {
        const auto response = withCancel(context, [&](const exec::CancelToken* cancel) {
          return Worker::execute(request, inputs.at(0).file, true, dependencies(context), cancel);
        });
        return JobResult{response.encode(), std::nullopt};
      },
      NamedExtensionResidentIdle{});
}

template <class SealedRequest, class Error, class Bundle, class Worker>
SealedKind sealedWhisperKind(std::string_view workloadID) {
  // The work function keeps workloadID as a view for as long as the kind exists, so callers must
  // pass text that lives that long; both pass a worker's static constant.
  return sealedRequestKind<SealedRequest, Error>(
      sealedFileKind(Bundle::kManifest), Bundle::kManifest,
      [workloadID](const SealedRequest& request, const SealedExecutionManifest& manifest, const SealedInput& input,
                   const JobContext& context) {
        const std::string modelID = manifest.modelID.value_or("");
        const auto unpacked = Bundle::unpack(input.file, manifest.taskID, modelID, request.signedModelManifestJSON,
                                             ComputeServicePrivateScratch::directory());
        // Deletes the unpacked audio on every way out, including a throw from the worker, so it
        // has to stand before the call.
        const RemoveOnExit audio{unpacked.file};
        const auto response = withCancel(context, [&](const exec::CancelToken* cancel) {
          return Worker::execute(unpacked.request, audio.path(), false, dependencies(context), cancel);
        });
        SealedWork work;
        work.resultPlaintext = response.inlineResultJSON;
        // An empty result is raised as an error here, before there is anything to seal.
        if (work.resultPlaintext.empty()) contracts::raise(Error::malformedResponse);
        // Captures copies because the function is called after this one has returned. For the
        // workload whisper_ane the engine name becomes whisper_ane:sealed_xpc_file_v1.
        work.respond = sealedFileReply<SealedXPCWhisperResponse>(
            manifest.taskID, response.durationSeconds, std::string(workloadID) + ":sealed_xpc_file_v1",
            [modelID, audioSeconds = response.audioSeconds](auto& sealedResponse) {
              sealedResponse.modelID = modelID;
              sealedResponse.audioSeconds = audioSeconds;
            });
        return work;
      });
}

}  // namespace

PlainKind whisperKind() {
  return plainWhisperKind<XPCWhisperRequest, XPCWhisperContractError, SystemWhisperWorker>("whisper");
}

PlainKind whisperSubtitleKind() {
  return plainWhisperKind<XPCWhisperSubtitleRequest, XPCWhisperSubtitleContractError, SystemWhisperSubtitleWorker>(
      "whisper-subtitle");
}

SealedKind sealedWhisperKind() {
  return sealedWhisperKind<SealedXPCWhisperRequest, SealedXPCWhisperError, SealedWhisperBundle, SystemWhisperWorker>(
      SystemWhisperWorker::kWorkloadID);
}

SealedKind sealedWhisperSubtitleKind() {
  return sealedWhisperKind<SealedXPCWhisperSubtitleRequest, SealedXPCWhisperSubtitleError, SealedWhisperSubtitleBundle,
                           SystemWhisperSubtitleWorker>(SystemWhisperSubtitleWorker::kWorkloadID);
}

}  // namespace tolvane::handlers
