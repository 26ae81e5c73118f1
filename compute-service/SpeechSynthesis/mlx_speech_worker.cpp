/*
 * Runs one speech job from request to WAV file. execute validates the request, verifies the
 * manifest and compares the snapshot with the pin, then takes a synthesizer from the resident
 * store or loads one from a fresh private copy. The store, clock and cache calls arrive through
 * MLXSpeechWorkerDependencies, which system fills for the running service. The file is written
 * last, after the response has validated and cancellation has been checked again, so an earlier
 * failure leaves no output behind.
 */
#include "compute-service/SpeechSynthesis/mlx_speech_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "app/Security/verified_model_store.h"
#include "compute-service/SpeechSynthesis/speech_pcm.h"
#include "compute-service/resident_model_store.h"
#include "packages/voxmere/local_speech.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

using SpeechError = XPCMLXSpeechContractError;

// Ends every job after the pin check: the buffer cache goes back to 0 and the
// private snapshot copy is removed (a kept synthesizer holds its weights in
// memory).
struct SpeechJobCleanup {
  const MLXSpeechWorkerDependencies& deps;
  // Stays empty on a resident hit, and then nothing is deleted.
  std::filesystem::path privateCopy;
  ~SpeechJobCleanup() {
    // This may run while another exception unwinds, where an escaping one would end the process. A
    // failure here still lets the copy be removed.
    try {
      deps.setCacheLimit(0);
      deps.clearCache();
    } catch (...) {
    }
    if (privateCopy.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(privateCopy, ignored);
  }
};

void throwIfSpeechCancelled(const exec::CancelToken* cancel) {
  if (cancel != nullptr) cancel->checkCancellation();
}

// Created 0600 in one call, never over an existing name; a partial file is
// removed. Any failure is malformedResponse.
std::filesystem::path writeSpeechFile(const std::filesystem::path& directory, const std::string& bytes) {
  const std::filesystem::path file =
      directory / (std::string(SystemMLXSpeechWorker::kFilePrefix) + Uuid::random().uppercase() + ".wav");
  posix::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) contracts::raise(SpeechError::malformedResponse);
  try {
    posix::writeAll(fd.get(), crypto::asBytes(bytes));
    // close can report a delayed write error, so it is checked before the name is handed out. The
    // raise lands in the catch below, which removes the file.
    if (fd.close() != 0) contracts::raise(SpeechError::malformedResponse);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    contracts::raise(SpeechError::malformedResponse);
  }
  return file;
}


}  // namespace

MLXSpeechWorkerDependencies MLXSpeechWorkerDependencies::system(std::shared_ptr<exec::Clock> clock) {
  MLXSpeechWorkerDependencies d;
  // The clock is captured as a shared_ptr, so it lives as long as the functions that use it.
  d.verify = [clock](const std::string& manifest) {
    return VerifiedModelStore::verifiedSnapshotDescriptor(
        crypto::asBytes(manifest), std::string(SystemMLXSpeechWorker::kModelID),
        std::string(SystemMLXSpeechWorker::kWorkloadID), std::nullopt, clock->wallNow());
  };
  d.materialize = [](const ModelSnapshotDescriptor& descriptor) {
    return VerifiedModelStore::materializeVerifiedDescriptor(descriptor);
  };
  d.load = [](const std::filesystem::path& folder) { return std::make_shared<voxmere::LocalSpeech>(folder); };
  d.monotonicNow = [clock] { return clock->monotonicNow(); };
  d.scratchDirectory = [] { return ComputeServicePrivateScratch::directory(); };
  // Borrowed from the process-wide store, not owned. The cache functions and the pin keep their
  // default values.
  d.resident = &ResidentModelStore::shared();
  return d;
}

std::int64_t SystemMLXSpeechWorker::scalarCount(std::string_view text) noexcept {
  return static_cast<std::int64_t>(unicode::scalarCount(text));
}

SystemMLXSpeechWorker::Result SystemMLXSpeechWorker::execute(const XPCMLXSpeechRequest& request,
                                                             bool retainsResidentModel,
                                                             const MLXSpeechWorkerDependencies& deps,
                                                             const exec::CancelToken* cancel) {
  request.validate();
  // The measured time runs from here until the response is filled in; request validation and the
  // file write are outside it.
  const exec::MonotonicTime start = deps.monotonicNow();
  const ModelSnapshotDescriptor descriptor = deps.verify(request.signedManifestJSON);
  // The pin is checked before the resident store is touched: a wrong
  // snapshot evicts nothing.
  if (descriptor.framework != deps.pin.framework || descriptor.repo != deps.pin.repo ||
      descriptor.revision != deps.pin.revision || descriptor.treeSHA256 != deps.pin.treeSHA256)
    contracts::raise(SpeechError::invalidManifest);

  // Declared before speech, so on exit the synthesizer reference is released before the private
  // copy is deleted.
  SpeechJobCleanup cleanup{deps, {}};
  std::optional<std::string> key;
  if (retainsResidentModel) {
    // The tree digest is part of the key, so a synthesizer kept for other snapshot contents does
    // not match.
    key = ResidentModelStore::key(kResidentRuntime, kModelID, descriptor.treeSHA256);
    if (!key) contracts::raise(SpeechError::invalidManifest);
  }
  std::shared_ptr<voxmere::LocalSpeech> speech = deps.resident->take<voxmere::LocalSpeech>(key);
  const bool residentHit = speech != nullptr;
  if (!residentHit) {
    // Evicting first means the store lets go of the previous model before the new one is copied
    // and loaded.
    deps.resident->evict();
    cleanup.privateCopy = deps.materialize(descriptor);
  }
  // The copy is already recorded in cleanup, so a cancellation here still removes it.
  throwIfSpeechCancelled(cancel);
  deps.setCacheLimit(kSynthesisCacheLimitBytes);
  if (!speech) speech = deps.load(cleanup.privateCopy);

  const std::vector<float> samples = speech->synthesize(request.text, static_cast<float>(request.speed), cancel);
  // Kept only once synthesis has succeeded, so a synthesizer that failed on its first job is not
  // retained.
  if (!residentHit && key) deps.resident->keep(speech, key, deps.clearCache);

  const std::string wav = SpeechPCM::wav(samples);
  Result result;
  result.response.taskID = request.taskID;
  result.response.voiceID = request.voiceID;
  result.response.outputBytes = static_cast<std::int64_t>(wav.size());
  // At 24,000 samples per second, 48,000 samples give 2.0 seconds.
  result.response.outputSeconds = static_cast<double>(samples.size()) / SpeechPCM::kSampleRate;
  result.response.characters = scalarCount(request.text);
  result.response.durationSeconds = std::max(0.0, std::chrono::duration<double>(deps.monotonicNow() - start).count());
  result.response.residentHit = residentHit;
  result.response.validate();
  // The last chance to cancel: after this only the file write remains, and the finished file
  // passes to the caller.
  throwIfSpeechCancelled(cancel);
  result.outputFile = writeSpeechFile(deps.scratchDirectory(), wav);
  return result;
}

}  // namespace tolvane
