/*
 * Describes the audio jobs to the service: normalising, denoising and transcribing, each in a
 * plain form and a sealed one. The functions run no audio work themselves but return a kind whose
 * callbacks do it once a job arrives. A plain job works on a private copy of the input file, a
 * sealed one on the content unpacked from its bundle. Both audio processing paths call the same
 * worker and pass its file through takeOutput, while transcription returns its text as data
 * without an output file.
 */
#include "compute-service/Handlers/audio_handlers.h"

#include <variant>

#include "app/Execution/sealed_audio_processing_contract.h"
#include "app/Execution/sealed_speech_recognition_contract.h"
#include "compute-service/Audio/audio_dsp_worker.h"
#include "compute-service/Audio/speech_transcribe_worker.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/worker_calls.h"
#include "platform/files/compute_service_private_scratch.h"

namespace tolvane::handlers {
namespace {

namespace fs = std::filesystem;
using audio::AudioDSPResult;
using audio::SystemAudioDSPWorker;
using audio::SystemSpeechTranscribeWorker;

// 512 · 2²⁰ and 500 · 2²⁰ bytes. The caps are inclusive: a file of 536'870'913 bytes is one too
// many for the first.
constexpr std::uint64_t kAudioDSPInputBytes = 536'870'912;
constexpr std::uint64_t kSpeechInputBytes = 524'288'000;

// The worker's file moved out of its directory into the private scratch
// root (same file system, still 0600), and the directory removed: the frame
// then removes the one file once the reply or the encryption is done.
fs::path takeOutput(const AudioDSPResult& result) {
  // The guard fires after the return value has been built, so the file is already out when the
  // directory goes. It fires as well if the move throws.
  RemoveOnExit directory{result.cleanupURL};
  return movedToScratch(result.outputURL, "audio", ".m4a");
}

template <class Request, class Run>
PlainKind plainAudioDSPKind(Selector<Request, XPCAudioDSPResponse> method, const Run& run) {
  // The lambda keeps run in its own capture because it is called long after this function has
  // returned.
  return fileInputKind<XPCAudioDSPContractError>(
      method, InputRule{InputRule::Mode::privateCopy, kAudioDSPInputBytes, "audio", "audio-dsp"},
      InputFailures::tooLargeOnly, [run](const Request& request, const JobInput& input, const JobContext& context) {
        // The cancel token is lent for the duration of the call only, which is why the worker runs
        // inside the callback.
        const AudioDSPResult result = withCancel(context, [&](const exec::CancelToken* cancel) {
          return run(request, input.file, ComputeServicePrivateScratch::directory(), context.clock(), cancel);
        });
        fs::path output = takeOutput(result);
        return WithFile<XPCAudioDSPResponse>{result.response, std::move(output)};
      });
}

// The sealed response of the audio kinds.
auto audioResponse(std::string taskID, double durationSeconds, double audioSeconds, std::string engineUsed) {
  // The shared reply builder knows the common fields; the callback adds the one that is particular
  // to audio, captured by value since it runs later.
  return sealedFileReply<sealed::AudioResponse>(std::move(taskID), durationSeconds, std::move(engineUsed),
                                                [audioSeconds](auto& response) { response.audioSeconds = audioSeconds; });
}

}  // namespace

PlainKind audioNormalizeKind() { return plainAudioDSPKind(kAudioNormalizeMethod, SystemAudioDSPWorker::normalize); }

PlainKind audioDenoiseKind() { return plainAudioDSPKind(kAudioDenoiseMethod, SystemAudioDSPWorker::denoise); }

// One kind serves both operations: unpack is given the signed workload and returns a variant, and
// the visit calls the worker function that fits the alternative held.
SealedKind sealedAudioDSPKind() {
  using Error = SealedXPCAudioDSPContractError;
  return sealedRequestKind<SealedXPCAudioDSPRequest, Error>(
      sealedFileKind(SealedAudioDSPBundle::kManifest), SealedAudioDSPBundle::kManifest,
      [](const SealedXPCAudioDSPRequest& request, const SealedExecutionManifest& manifest, const SealedInput& input,
         const JobContext& context) {
        // The workload of the signed manifest picks the operation, never the bundle.
        const auto unpacked = SealedAudioDSPBundle::unpack(input.file, manifest.taskID, manifest.workloadID,
                                                           ComputeServicePrivateScratch::directory());
        // The unpacked audio is deleted when the callback ends, whether the worker succeeds or
        // throws.
        RemoveOnExit source{unpacked.audio};
        const AudioDSPResult result = withCancel(context, [&](const exec::CancelToken* cancel) {
          return std::visit(
              [&](const auto& request) {
                using Request = std::decay_t<decltype(request)>;
                const fs::path scratch = ComputeServicePrivateScratch::directory();
                // The other branch takes whatever is not a normalise request, so an alternative
                // added to the variant later would silently be denoised.
                if constexpr (std::is_same_v<Request, XPCAudioNormalizeRequest>)
                  return SystemAudioDSPWorker::normalize(request, unpacked.audio, scratch, context.clock(), cancel);
                else
                  return SystemAudioDSPWorker::denoise(request, unpacked.audio, scratch, context.clock(), cancel);
              },
              unpacked.operation);
        });
        SealedWork work;
        work.resultFile = takeOutput(result);
        // The engine name is built from the workload: accelerate_denoise becomes
        // "accelerate_denoise:sealed_xpc_file_v1".
        work.respond = audioResponse(manifest.taskID, result.response.durationSeconds, result.response.audioSeconds,
                                     manifest.workloadID + ":sealed_xpc_file_v1");
        return work;
      });
}

PlainKind speechTranscribeKind() {
  // No fixed extension is set in the rule, unlike the "audio" above; the copy is named by the one
  // in the request.
  return fileWorkerKind<SystemSpeechTranscribeWorker, XPCSpeechTranscribeContractError>(
      kSpeechTranscribeMethod, InputRule{InputRule::Mode::privateCopy, kSpeechInputBytes, {}, "speech"},
      InputFailures::allTooLarge, AsResponse{}, NamedExtension{});
}

SealedKind sealedSpeechTranscribeKind() {
  using Error = SealedXPCSpeechTranscribeError;
  return unpackedSealedKind<SealedXPCSpeechTranscribeRequest, Error, SealedSpeechTranscribeBundle>(
      [](const auto& unpacked, const SealedExecutionManifest& manifest, const JobContext& context) {
        const auto response = executeOnUnpacked<SystemSpeechTranscribeWorker>(unpacked, context);
        SealedWork work;
        work.resultPlaintext = response.inlineResultJSON;
        // An empty transcript document is an error here, so it is raised before anything is sealed
        // as a result.
        if (work.resultPlaintext.empty()) contracts::raise(Error::malformedResponse);
        work.respond = audioResponse(manifest.taskID, response.durationSeconds, response.audioSeconds,
                                     "speech_transcribe:sealed_xpc_file_v1");
        return work;
      });
}

}  // namespace tolvane::handlers
