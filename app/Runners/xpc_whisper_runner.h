// Runners of workloads "whisper_ane" (a transcription document) and
// "whisper_subtitle" (SubRip or WebVTT text): one audio file in, the
// compute service's Whisper engine run on the signed, verified snapshot, the
// document returned inline. The runner authorises the one Whisper model
// against the compiled pin, stages and verifies its snapshot in the shared
// model store and checks the authorisation again before it hands the service
// the audio (plain) or its ciphertext (sealed); a sealed answer is uploaded
// unread. One shared instance serves every task of its workload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/Runners/kind_runner.h"
#include "app/Runners/xpc_runner_frame.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// What sets the two runners apart: the workload, the texts and the methods.
struct WhisperRunnerValues {
  const char* workloadID;
  const char* authorizingMessage;
  const char* pinMismatch;
  const char* changed;
  const char* startMessage;
  const char* sealedFetchMessage;
  const char* sealedStartMessage;
  const char* sealedUploadMessage;
  std::string_view plainMethod;
  std::string_view sealedMethod;
  bool subtitle;
};

class XPCWhisperRunnerBase : public XPCRunnerFrame {
 public:
  // The model id to authorise: the requested id, then the payload's hint, each
  // passed over when empty or "whisper-large-v3-turbo"; any other throws
  // modelLoadFailed "Whisper model <id> has no signed MLX snapshot inventory".
  static std::string manifestModelID(const std::optional<std::string>& requestedModelID,
                                     const std::optional<std::string>& payloadHint);
  // The lower-cased extension of the input file when the contract supports
  // it, else "m4a".
  static std::string fileExtension(const std::filesystem::path& input);
  // The subtitle format of a plain payload: its "format" text (else "srt"),
  // lower-cased; executionFailed unless "srt" or "vtt".
  static std::string subtitleFormat(const json::Json& payload);

 protected:
  XPCWhisperRunnerBase(asio::any_io_executor executor, XPCRunnerEnvironment environment, WhisperRunnerValues values);

  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::gpu; }

 private:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, std::string modelManifest, std::string format,
                                             Progress progress);
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, std::string modelManifest, Progress progress);
  // The plain request sent with the audio and its reply checked; the result of a checked reply.
  template <class Response, class Request>
  asio::awaitable<Response> transcribe(Request request, std::filesystem::path input, Progress progress);
  template <class Response>
  RunnerResult transcribed(const TaskAssignment& task, const Response& response, const Progress& progress);
  [[noreturn]] void malformedResponse() const;
  [[noreturn]] void malformedSealed(bool request) const;

  const WhisperRunnerValues values_;
};

class XPCWhisperRunner final : public KindRunner<job_kinds::workloads::kWhisper, XPCWhisperRunnerBase> {
 public:
  XPCWhisperRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);
};

class XPCWhisperSubtitleRunner final
    : public KindRunner<job_kinds::workloads::kWhisperSubtitle, XPCWhisperRunnerBase> {
 public:
  XPCWhisperSubtitleRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);
};

}  // namespace tolvane
