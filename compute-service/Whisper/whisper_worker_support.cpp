/*
 * Runs one transcription from a signed manifest to a transcript. transcribe refuses a wrong model
 * or snapshot before copying anything, then takes a resident engine or copies and loads the model,
 * decodes the audio and runs the engine against a deadline. The outside work goes through the
 * functions in WhisperWorkerDependencies: system() fills in the real ones, and a caller may supply
 * others. A newly loaded engine reaches the resident store only after its transcription has
 * succeeded.
 */
#include "compute-service/Whisper/whisper_worker_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/Security/verified_model_store.h"
#include "compute-service/resident_model_store.h"
#include "packages/whisper/whisper_audio.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/posix/test_build_settings.h"

namespace tolvane::whisper {
namespace {

// The switch has no default, so a compiler can warn when a new kind lacks a text; the last return
// serves values outside the enum.
std::string_view supportText(WhisperSupportError::Kind kind) {
  switch (kind) {
    case WhisperSupportError::Kind::invalidManifest: return "The verified Whisper snapshot is not the pinned one";
    case WhisperSupportError::Kind::unsupportedModel: return "The Whisper model is not supported";
    case WhisperSupportError::Kind::timedOut: return "The Whisper transcription took longer than its time limit";
  }
  return "";
}

// Removes the private model copy on every way out; the engine holds its
// weights in memory by then.
struct PrivateCopy {
  // Empty until a copy has been made, for instance on a resident hit, and then nothing is removed.
  std::filesystem::path path;
  ~PrivateCopy() {
    if (path.empty()) return;
    // The error-code overload reports a failed removal without throwing, which matters because
    // this destructor may run while another exception unwinds.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

#if TOLVANE_TESTING
// Test builds only: "repo|revision" from the environment stands in for the
// shipped pin, so the service binary can run a generated checkpoint.
void applyTestWhisperPin(WhisperModelPin& pin) {
  const auto variable = posix::testBuildSetting(posix::TestBuildSetting::whisperPin);
  if (!variable) return;
  const std::string_view text = *variable;
  // Splits at the first bar, so "a|b|c" gives repo "a" and revision "b|c". Text without a bar
  // leaves the pin as it was, and the framework is not touched in either case.
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos) return;
  pin.repo = std::string(text.substr(0, bar));
  pin.revision = std::string(text.substr(bar + 1));
}
#endif

}  // namespace

// The number of the kind is also the domain error's code, so timedOut reports 3; renumbering the
// enum changes what callers see.
WhisperSupportError::WhisperSupportError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), std::string(supportText(kind))), kind_(kind) {}

WhisperWorkerDependencies WhisperWorkerDependencies::system(std::shared_ptr<exec::Clock> clock) {
  WhisperWorkerDependencies d;
  // Holds its own share of the clock and reads the wall time at each call, not when the
  // dependencies are built.
  d.verify = [clock](const std::string& manifest, const std::string& modelID,
                                           const std::string& workloadID) {
    return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(manifest), modelID, workloadID, std::nullopt,
                                                          clock->wallNow());
  };
  d.materialize = [](const ModelSnapshotDescriptor& descriptor) {
    return VerifiedModelStore::materializeVerifiedDescriptor(descriptor);
  };
  d.load = [](const std::filesystem::path& folder) { return WhisperEngine::load(folder); };
  d.clock = std::move(clock);
  // Captures d.clock because the parameter was moved from just above and is now null.
  d.decodeAudio = [clock = d.clock](const std::filesystem::path& file, const exec::CancelToken* cancel) {
    AudioLimits limits;
    limits.maximumSeconds = WhisperWorkerSupport::kMaximumAudioSeconds;
    return loadMono16k(file, limits, *clock, cancel);
  };
  d.transcribe = [](const WhisperEngine& engine, std::span<const float> samples, std::uint64_t seed,
                    const Checkpoint& checkpoint) { return engine.transcribe(samples, seed, checkpoint); };
  d.resident = &ResidentModelStore::shared();
#if TOLVANE_TESTING
  applyTestWhisperPin(d.pin);
#endif
  return d;
}

std::uint64_t WhisperWorkerSupport::seed(std::string_view taskID) {
  const crypto::Sha256Digest digest = crypto::Sha256::hash(taskID);
  std::uint64_t seed = 0;
  // Shifting byte by byte gives the same number whatever the host's byte order: after ba and 78
  // the value is 0xBA78.
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[static_cast<std::size_t>(i)];
  return seed;
}

double WhisperWorkerSupport::watchdogSeconds(std::size_t sampleCount) {
  // The cast comes before the division, so part seconds count: 8,000 samples are 0.5 s and give
  // 122 s.
  return std::max(static_cast<double>(sampleCount) / kSampleRate * 4.0 + 120.0, 1.0);
}

WhisperSupportResult WhisperWorkerSupport::transcribe(const std::string& signedManifestJSON, const std::string& modelID,
                                                      const std::string& workloadID, const std::string& taskID,
                                                      const std::filesystem::path& input, bool retainsResidentModel,
                                                      const WhisperWorkerDependencies& deps,
                                                      const exec::CancelToken* cancel) {
  using Kind = WhisperSupportError::Kind;
  if (modelID != kModelID) throw WhisperSupportError(Kind::unsupportedModel);
  const ModelSnapshotDescriptor descriptor = deps.verify(signedManifestJSON, modelID, workloadID);
  // A manifest can verify and still describe another snapshot, so framework, repo and revision
  // must each equal the pin.
  if (descriptor.framework != deps.pin.framework || descriptor.repo != deps.pin.repo ||
      descriptor.revision != deps.pin.revision)
    throw WhisperSupportError(Kind::invalidManifest);

  std::optional<std::string> key;
  // The key includes the tree hash, so an engine loaded from different files does not match.
  // Without a key the engine is neither taken from the store nor kept.
  if (retainsResidentModel) key = ResidentModelStore::key(kResidentRuntime, kModelID, descriptor.treeSHA256);
  std::shared_ptr<WhisperEngine> engine = key ? deps.resident->take<WhisperEngine>(key) : nullptr;
  const bool residentHit = engine != nullptr;
  // Declared before the copy is made, so a throw from decoding, loading or transcribing still
  // removes the folder.
  PrivateCopy copy;
  if (!residentHit) {
    // Evicts even when this job retains nothing, so the store does not hold an older engine while
    // another is loaded.
    deps.resident->evict();
    copy.path = deps.materialize(descriptor);
  }
  // Decoding comes before loading, so input that cannot be decoded costs no model load.
  const std::vector<float> samples = deps.decodeAudio(input, cancel);
  if (!engine) {
    if (copy.path.empty()) throw WhisperSupportError(Kind::invalidManifest);
    engine = deps.load(copy.path);
  }

  // The watchdog: a deadline on the injected clock that the engine's
  // checkpoint tests. A cancellation of the request does not reach the
  // engine; only the deadline stops it.
  const exec::Clock& clock = *deps.clock;
  const auto budget = std::chrono::duration_cast<exec::Duration>(
      std::chrono::duration<double>(watchdogSeconds(samples.size())));
  // The budget starts here, after decoding and loading, so a slow load does not use it up.
  const exec::MonotonicTime deadline = clock.monotonicNow() + budget;
  const Checkpoint watchdog = [&clock, deadline] {
    // Reaching the deadline exactly already counts as timed out.
    if (clock.monotonicNow() >= deadline) throw WhisperSupportError(Kind::timedOut);
  };
  WhisperSupportResult result;
  result.transcript = deps.transcribe(*engine, samples, seed(taskID), watchdog);
  result.residentHit = residentHit;
  // Not reached when the transcription throws, and skipped for a reused engine.
  if (!residentHit && key) deps.resident->keep(engine, key, [] {});
  return result;
}

}  // namespace tolvane::whisper
