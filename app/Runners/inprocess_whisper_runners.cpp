/*
 * Runs a Whisper job from its prepared task to an inline JSON result, either as a transcription
 * document or as formatted subtitles. Both doExecute() bodies take the same path: begin() settles
 * payload and variant, transcribe() obtains the engine and then the audio, a static
 * resultDocument() shapes the output, and result() wraps it with timing and metering. The variant
 * is resolved before any loading, so an unknown model fails without touching the engine. The
 * engine and the name of its variant persist between jobs and change together in loadedPipe().
 */
#include "app/Runners/inprocess_whisper_runners.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "app/Networking/trusted_download.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/whisper_variant.h"
#include "packages/whisper/whisper_subtitles.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
namespace support = WhisperCoreMLSupport;

// A value that is present but not a string counts as absent, so {"format":5} takes the caller's
// default instead of throwing.
std::optional<std::string> textAt(const json::Json& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

InProcessWhisperRunnerBase::InProcessWhisperRunnerBase(asio::any_io_executor executor, support::Environment environment)
    : KeptTaskRunner(std::move(executor)), environment_(std::move(environment)) {}

// The clock is read here, before loading and fetching, so the duration that result() reports
// covers the whole job and not just the transcription.
InProcessWhisperRunnerBase::Job InProcessWhisperRunnerBase::begin() const {
  Job job{preparedTask(), {}, {}, executionContext().clock().monotonicNow()};
  job.payload = MediaRunnerIO::payload(job.task);
  job.variant = WhisperVariant::resolve(job.task.requirements.modelId, textAt(job.payload, "model"));
  return job;
}

// Reuses the kept engine only on an exact variant match, skipping loadPipe() and with it the
// policy check and the staging.
asio::awaitable<support::Pipe> InProcessWhisperRunnerBase::loadedPipe(const std::string& variant,
                                                                      const Progress& progress) {
  if (pipe_ && loadedVariant_ == variant) {
    progress(0.5, std::string("Model already loaded"));
    co_return pipe_;
  }
  // Both fields are cleared before the load and set only after it succeeds. If loadPipe() throws,
  // the runner holds no engine, and the next job loads one even when it asks for the earlier
  // variant.
  pipe_.reset();
  loadedVariant_.reset();
  asio::awaitable<support::Pipe> loading = support::loadPipe(executionContext(), variant, progress, environment_);
  support::Pipe pipe = co_await std::move(loading);
  pipe_ = pipe;
  loadedVariant_ = variant;
  co_return pipe;
}

// Job is taken by reference across suspensions, so the caller must keep it alive until this
// finishes; both doExecute() bodies hold it in their own frame. Progress is taken by value because
// loadedPipe() refers to this frame's copy while it waits. The engine comes first, so a job
// without audio fails only after the load.
asio::awaitable<support::Transcription> InProcessWhisperRunnerBase::transcribe(const Job& job, Progress progress) {
  asio::awaitable<support::Pipe> loading = loadedPipe(job.variant, progress);
  const support::Pipe pipe = co_await std::move(loading);

  progress(0.55, std::string("Fetching audio\u2026"));
  const TrustedDownload& download = environment_.download ? *environment_.download : TrustedDownload::shared();
  asio::awaitable<fs::path> fetching =
      MediaRunnerIO::localFile(job.task, TrustedDownloadPurpose::audio, "audio_b64", "mp3", download,
                               executionContext().token(), environment_.scratchRoot);
  const fs::path audio = co_await std::move(fetching);

  progress(0.6, std::string("Transcribing\u2026"));
  // The seed comes from the task id, which lets a direct engine call with the same id be compared
  // with the runner's output.
  co_return support::transcribe(executionContext(), *pipe, audio, support::taskSeed(job.task.id), environment_);
}

// The replace handler matters because dump() by default throws on invalid UTF-8, which would lose
// a finished transcription over a single bad byte.
RunnerResult InProcessWhisperRunnerBase::result(const Job& job, const char* engineUsed, const json::Json& document,
                                                double audioSeconds) const {
  // Text the engine decoded into broken UTF-8 is kept, its bad bytes replaced.
  return RunnerResult::inlineResult(
      job.task.id, std::chrono::duration<double>(executionContext().clock().monotonicNow() - job.started).count(),
      engineUsed, document.dump(-1, ' ', false, json::Json::error_handler_t::replace),
      std::map<std::string, double>{{"audio_seconds", audioSeconds}});
}

// Only the segment list is capped: with 600 cues, segments holds cues 0 to 499, while text and
// audio_seconds still describe the whole recording.
json::Json WhisperANERunner::resultDocument(const support::Transcription& transcription, const std::string& variant) {
  json::Json segments = json::Json::array();
  const std::size_t count = std::min(transcription.cues.size(), kMaximumSegments);
  for (std::size_t i = 0; i < count; ++i) {
    const support::Cue& cue = transcription.cues[i];
    segments.push_back({{"text", cue.text}, {"start_seconds", cue.start}, {"end_seconds", cue.end}});
  }
  json::Json document = {{"object", "transcription.result"},
                         {"text", transcription.text},
                         {"model", variant},
                         {"engine", kEngine},
                         {"segments", std::move(segments)},
                         {"usage", {{"audio_seconds", transcription.audioSeconds}}}};
  // Left out, not null, when no language was given. Keys keep their insertion order, so it comes
  // after usage.
  if (transcription.language) document["language"] = *transcription.language;
  return document;
}

asio::awaitable<RunnerResult> WhisperANERunner::doExecute(Progress progress) {
  const Job job = begin();
  asio::awaitable<support::Transcription> transcribing = transcribe(job, progress);
  const support::Transcription transcription = co_await std::move(transcribing);
  progress(0.95, std::string("Building response\u2026"));
  // engineUsed carries the workload id, while the document's engine field carries kEngine; the two
  // strings differ.
  RunnerResult out = result(job, kWorkloadID, resultDocument(transcription, job.variant), transcription.audioSeconds);
  progress(1.0, std::nullopt);
  co_return out;
}

std::string WhisperSubtitleRunner::format(const json::Json& payload) {
  std::string text = textAt(payload, "format").value_or("srt");
  // The lambda takes unsigned char because std::tolower is undefined for negative char values,
  // which non-ASCII bytes can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "vtt" ? "vtt" : "srt";
}

// The lower bound of one second keeps the fallback cue visible for very short audio: 0.4 s gives a
// cue from 0 to 1, 12.5 s one from 0 to 12.5.
std::vector<support::Cue> WhisperSubtitleRunner::cues(const support::Transcription& transcription) {
  if (transcription.cues.empty() && !transcription.text.empty())
    return {{0.0, std::max(transcription.audioSeconds, 1.0), transcription.text}};
  return transcription.cues;
}

// Unlike the transcription document there is no cap here, and cue_count is taken after the
// fallback, so text without cues counts as 1.
json::Json WhisperSubtitleRunner::resultDocument(const support::Transcription& transcription,
                                                 const std::string& variant, const std::string& format) {
  std::vector<whisper::SubtitleCue> subtitles;
  for (const support::Cue& cue : cues(transcription)) subtitles.push_back({cue.start, cue.end, cue.text});
  return {{"object", "subtitle.result"},
          {"engine", WhisperANERunner::kEngine},
          {"format", format},
          {"model", variant},
          {"subtitles", whisper::formatSubtitles(subtitles, format)},
          {"cue_count", subtitles.size()},
          {"usage", {{"audio_seconds", transcription.audioSeconds}}}};
}

asio::awaitable<RunnerResult> WhisperSubtitleRunner::doExecute(Progress progress) {
  const Job job = begin();
  const std::string subtitleFormat = format(job.payload);
  asio::awaitable<support::Transcription> transcribing = transcribe(job, progress);
  const support::Transcription transcription = co_await std::move(transcribing);
  std::string upper = subtitleFormat;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Uses the normalised format, so a request for an unsupported one reports SRT, the format really
  // written.
  progress(0.92, "Formatting " + upper + " cues\u2026");
  const json::Json document = resultDocument(transcription, job.variant, subtitleFormat);
  progress(0.97, std::string("Building response\u2026"));
  RunnerResult out = result(job, kWorkloadID, document, transcription.audioSeconds);
  progress(1.0, std::nullopt);
  co_return out;
}

}  // namespace tolvane
