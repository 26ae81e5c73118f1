// The in-process Whisper runners: "whisper_ane" answers a
// "transcription.result" document (text, language, at most 500 timed
// segments), "whisper_subtitle" a "subtitle.result" document of SubRip or
// WebVTT text. Both resolve the variant from the requested model id or the
// payload's "model" hint, load it through WhisperCoreMLSupport and keep the
// loaded engine for the next job of the same variant. The registry never
// constructs them (the service-side runners serve both workloads); they are
// tested directly.
//
// The transcription runs on the runner's strand; cancel() forgets the task
// and does not interrupt it, while the job's own cancellation does.
#pragma once

#include <optional>
#include <string>

#include "app/Runners/kept_task_runner.h"
#include "app/Runners/kind_runner.h"
#include "app/Runners/whisper_coreml_support.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class InProcessWhisperRunnerBase : public KeptTaskRunner {
 protected:
  InProcessWhisperRunnerBase(asio::any_io_executor executor, WhisperCoreMLSupport::Environment environment);

  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

  struct Job {
    TaskAssignment task;
    json::Json payload;
    std::string variant;
    exec::MonotonicTime started;
  };
  // The prepared task, its payload and its variant; notPrepared without a
  // task, WhisperVariant::UnknownModel for a model no table knows.
  Job begin() const;
  // The audio fetched and transcribed with the variant's engine, loaded when
  // the kept one is of another variant.
  asio::awaitable<WhisperCoreMLSupport::Transcription> transcribe(const Job& job, Progress progress);
  // The result of a finished job: its document as compact JSON text.
  RunnerResult result(const Job& job, const char* engineUsed, const json::Json& document, double audioSeconds) const;

 private:
  asio::awaitable<WhisperCoreMLSupport::Pipe> loadedPipe(const std::string& variant, const Progress& progress);

  WhisperCoreMLSupport::Environment environment_;
  WhisperCoreMLSupport::Pipe pipe_;
  std::optional<std::string> loadedVariant_;
};

class WhisperANERunner final : public WorkloadRunnerOf<job_kinds::workloads::kWhisper, InProcessWhisperRunnerBase> {
 public:
  static constexpr char kEngine[] = "whispercoreml-ane";
  static constexpr std::size_t kMaximumSegments = 500;

  using WorkloadRunnerOf::WorkloadRunnerOf;

  static json::Json resultDocument(const WhisperCoreMLSupport::Transcription& transcription,
                                   const std::string& variant);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
};

class WhisperSubtitleRunner final
    : public WorkloadRunnerOf<job_kinds::workloads::kWhisperSubtitle, InProcessWhisperRunnerBase> {
 public:
  using WorkloadRunnerOf::WorkloadRunnerOf;

  // "vtt" for a "format" text that lower-cases to it, else "srt".
  static std::string format(const json::Json& payload);
  // The cues, or one cue of the whole text from 0 to max(audio seconds, 1)
  // when there are none but the text is not empty.
  static std::vector<WhisperCoreMLSupport::Cue> cues(const WhisperCoreMLSupport::Transcription& transcription);
  static json::Json resultDocument(const WhisperCoreMLSupport::Transcription& transcription, const std::string& variant,
                                   const std::string& format);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
};

}  // namespace tolvane
