/*
 * Loads a Whisper engine from a signed snapshot and runs one transcription with it under a
 * deadline. loadPipe() gets the artifact through the Environment, checks it, then stages and loads
 * it in a retry loop while a detached heartbeat reports progress. transcribe() takes the loaded
 * engine, decodes the audio, derives the deadline from its length and passes the samples and a
 * checkpoint on; condense() reduces the result. The Environment is held by reference across
 * suspensions, so it must outlive the load.
 */
#include "app/Runners/whisper_coreml_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/Models/model_download_retry.h"
#include "app/Runners/runner_error.h"
#include "app/Security/verified_model_store.h"
#include "packages/whisper/whisper_audio.h"
#include "platform/crypto/sha256.h"
#include "platform/error/describe_error.h"
#include "platform/exec/cancellation_error.h"

namespace tolvane::WhisperCoreMLSupport {
namespace {

namespace fs = std::filesystem;

// Thirteen beats fit: the last is 0.08 + 12 * 0.03 = 0.44, due 19.5 s after the start, and the bar
// then rests there until the load ends.
constexpr double kHeartbeatStart = 0.08;
constexpr double kHeartbeatStep = 0.03;
constexpr double kHeartbeatEnd = 0.45;
constexpr double kMaximumWatchdogSeconds = 30.0 * 24 * 3600;
constexpr double kEngineSecondsFloor = 0.05;

// Reports the loading's progress while the snapshot is staged; stops when
// `token` is cancelled, which the load does on every way out.
asio::awaitable<void> heartbeat(std::shared_ptr<exec::Clock> clock, exec::CancelToken token, Progress progress,
                                std::string variant) {
  for (double fraction = kHeartbeatStart; fraction < kHeartbeatEnd; fraction += kHeartbeatStep) {
    const auto deadline = clock->monotonicNow() +
                          std::chrono::duration_cast<exec::Duration>(std::chrono::duration<double>(kHeartbeatSeconds));
    // The token is tested again after a full sleep, since a cancel can land between the timer's
    // expiry and this resumption; a beat would then follow "Model ready".
    if (co_await clock->sleepUntil(deadline, token) == exec::SleepResult::interrupted || token.isCancelled()) co_return;
    progress(fraction, "Verifying + loading " + variant + "\u2026");
  }
}

// The heartbeat is detached and nobody awaits it, so this destructor is what ends it, whether the
// load returns, throws or has its coroutine frame destroyed.
struct StopOnExit {
  exec::CancelToken token;
  ~StopOnExit() { token.cancel(); }
};

// A fixed ASCII set: unlike std::isspace it ignores the locale and accepts negative char values,
// so the bytes of UTF-8 text pass through untouched.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Environment Environment::system(ModelSupplyPolicy::ManifestReader manifest,
                                ModelSnapshotStager::TransferLimits limits) {
  Environment environment;
  environment.require = [manifest = std::move(manifest)](exec::TaskContext context, std::string id) {
    return ModelSupplyPolicy::require(std::move(context), std::move(id), kWorkloadID, manifest);
  };
  // A lambda coroutine reads its captures from the closure, not from its frame, so the Environment
  // holding this function must live until the returned awaitable has finished.
  environment.stage = [limits](exec::TaskContext context,
                               ModelSnapshotDescriptor descriptor) -> asio::awaitable<fs::path> {
    // Computed before `descriptor` is moved into the stager. The tree hash selects the
    // destination, so a snapshot with other content gets another folder.
    const fs::path destination = VerifiedModelStore::hostSnapshotDestination(kStoreFramework, descriptor.treeSHA256);
    ModelSnapshotStager::StageOptions options;
    options.contentHashOnCacheHit = true;
    options.qualification = false;
    options.limits = limits;
    co_return co_await ModelSnapshotStager::stage(std::move(context), std::move(descriptor), destination,
                                                  std::move(options));
  };
  return environment;
}

// Matches exactly, case included, and never throws. The id only selects the policy entry;
// loadPipe() still opens the folder named by the variant itself.
std::string catalogueID(std::string_view variant) {
  if (variant == "openai_whisper-tiny") return "whisper-tiny";
  if (variant == "openai_whisper-small") return "whisper-small";
  if (variant == "openai_whisper-large-v3") return "whisper-large-v3";
  return "whisper-base";
}

asio::awaitable<Pipe> loadPipe(exec::TaskContext context, std::string variant, Progress progress,
                               const Environment& environment) {
  progress(0.05, "Preparing " + variant + "\u2026");
  const StopOnExit stopHeartbeat{context.token().child()};
  asio::co_spawn(co_await asio::this_coro::executor,
                 heartbeat(context.sharedClock(), stopHeartbeat.token, progress, variant), asio::detached);

  // Awaited outside the try below, so the policy's errors are neither retried nor wrapped.
  asio::awaitable<ModelSupplyPolicy::Artifact> requiring = environment.require(context, catalogueID(variant));
  const ModelSupplyPolicy::Artifact artifact = co_await std::move(requiring);
  const auto* descriptor = std::get_if<ModelSnapshotDescriptor>(&artifact.kind);
  if (descriptor == nullptr || descriptor->framework != kFramework || descriptor->repo != environment.repository)
    throw RunnerError::modelLoadFailed(
        "WhisperCoreML requires a signed per-file snapshot; framework downloads are disabled");

  std::function<Pipe(const fs::path&)> load = environment.load;
  if (!load) load = [](const fs::path& folder) -> Pipe { return whisper::WhisperEngine::load(folder); };
  for (int attempt = 1;; ++attempt) {
    // co_await is not allowed inside a catch handler, so the exception is kept here and the pause
    // before a retry happens after the handler.
    std::exception_ptr failure;
    Pipe pipe;
    try {
      asio::awaitable<fs::path> staging = environment.stage(context, *descriptor);
      const fs::path root = co_await std::move(staging);
      // The variant names come from the resolver's tables: plain folder names.
      pipe = load(root / variant);
    } catch (...) {
      failure = std::current_exception();
    }
    if (pipe) {
      progress(0.5, std::string("Model ready"));
      co_return pipe;
    }
    const auto failed = [&](const std::string& why) {
      return RunnerError::modelLoadFailed("WhisperCoreML init failed for " + variant + ": " + why);
    };
    // The last attempt fails at once instead of pausing first, and a cancelled context is not
    // retried even after a transient fault.
    if (attempt == kLoadAttempts || !ModelDownloadRetry::isTransient(failure) || context.isCancelled())
      throw failed(describeError(failure));
    // The fraction drops back to 0.05, but the heartbeat is not restarted: its next beat carries
    // on from the value it had reached.
    progress(0.05, "Verified model staging interrupted \u2014 retrying " + variant + " (" +
                       std::to_string(attempt + 1) + "/" + std::to_string(kLoadAttempts) + ")\u2026");
    // Pauses 1 s after the first failure and 2 s after the second. A cancel in the pause surfaces
    // as modelLoadFailed with the cancellation's text, not as a CancellationError.
    if (co_await context.sleep(std::chrono::seconds(attempt)) == exec::SleepResult::interrupted)
      throw failed(exec::CancellationError().what());
  }
}

std::uint64_t taskSeed(std::string_view taskID) {
  const crypto::Sha256Digest digest = crypto::Sha256::hash(taskID);
  std::uint64_t seed = 0;
  // Shifting before adding puts the first byte highest: bytes 00 00 00 00 00 00 01 02 give 0x0102
  // = 258.
  for (std::size_t i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
  return seed;
}

double watchdogSeconds(std::optional<double> audioDuration) {
  const bool valid = audioDuration && std::isfinite(*audioDuration) && *audioDuration > 0;
  const double seconds = valid ? 4.0 * *audioDuration + 120.0 : 120.0;
  // The upper bound keeps the later conversion to clock ticks in range. Audio at the 14,400 s
  // limit gives 57,720 s, far below it.
  return std::clamp(seconds, 1.0, kMaximumWatchdogSeconds);
}

std::string watchdogMessage(double seconds) {
  // Truncates, so 120.4 reads as 120. The integer cast needs a finite value in range, which
  // watchdogSeconds() guarantees.
  return "whisper transcription exceeded the " + std::to_string(static_cast<std::int64_t>(std::trunc(seconds))) +
         "s watchdog";
}

Transcription condense(const whisper::WhisperTranscript& transcript, std::optional<double> audioDuration) {
  Transcription out;
  out.text = trimmed(transcript.text);
  if (!transcript.language.empty()) out.language = transcript.language;
  for (const whisper::WhisperSegment& segment : transcript.segments) {
    std::string text = trimmed(segment.text);
    if (!text.empty()) out.cues.push_back({segment.start, segment.end, std::move(text)});
  }
  const bool durationValid = audioDuration && std::isfinite(*audioDuration) && *audioDuration > 0;
  // The finite test matters for infinity, which would pass the comparison; exactly 0.05 falls
  // through to the file's duration.
  if (std::isfinite(transcript.audioSeconds) && transcript.audioSeconds > kEngineSecondsFloor)
    out.audioSeconds = transcript.audioSeconds;
  else out.audioSeconds = durationValid ? *audioDuration : 0.0;
  return out;
}

Transcription transcribe(const exec::TaskContext& context, const whisper::WhisperEngine& pipe, const fs::path& audio,
                         std::uint64_t seed, const Environment& environment) {
  exec::Clock& clock = context.clock();
  whisper::AudioLimits limits;
  limits.maximumSeconds = kMaximumAudioSeconds;
  // Decoding comes before the deadline is set, so its time does not count against the watchdog;
  // the token is handed over for cancellation.
  const std::vector<float> samples = whisper::loadMono16k(audio, limits, clock, &context.token());
  const std::optional<double> duration =
      samples.empty() ? std::nullopt
                      : std::optional<double>(static_cast<double>(samples.size()) / whisper::kSampleRate);

  const double seconds = watchdogSeconds(duration);
  const exec::MonotonicTime deadline =
      clock.monotonicNow() + std::chrono::duration_cast<exec::Duration>(std::chrono::duration<double>(seconds));
  const std::string message = watchdogMessage(seconds);
  // Captures locals by reference, which holds because the transcription runs synchronously within
  // this call; the checkpoint must not be kept beyond it.
  const whisper::Checkpoint watchdog = [&] {
    // Cancellation is tested first, so a task both cancelled and overdue reports the cancel.
    // Reaching the deadline exactly already counts as overdue.
    context.checkCancellation();
    if (clock.monotonicNow() >= deadline) throw RunnerError::executionFailed(message);
  };
  const whisper::WhisperTranscript transcript = environment.transcribe
                                                    ? environment.transcribe(pipe, samples, seed, watchdog)
                                                    : pipe.transcribe(samples, seed, watchdog);
  return condense(transcript, duration);
}

}  // namespace tolvane::WhisperCoreMLSupport
