// The Kokoro speech runners. Both authorise the pinned Kokoro snapshot with
// the signed model manifest, stage and verify it in the shared store, fetch
// the manifest once more to make sure the authorisation still stands, send
// the text to the compute service and copy the WAV file it returns into the
// task's scratch directory.
//
// "kokoro_tts" (array library): a small speech request inline or by URL, the
// only voice "af_heart", the model kept resident by the service; the WAV is
// uploaded to the task's result PUT URL. A fresh runner serves one task.
//
// "avspeech_tts" (the system synthesizer, eSpeak NG here) needs no model: a
// short text inline, the service's result document (the WAV inside it)
// returned inline; a sealed assignment passes ciphertext both ways.
//
// "neural_tts" (the neural-engine build): a bare text or an object, any
// voice the signed snapshot lists; the WAV is uploaded or returned inline
// with a result document; a sealed assignment hands the service the sealed
// request and uploads the ciphertext unread. One runner serves every task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/Execution/job_kinds.h"
#include "app/Execution/kokoro_model_pins.h"
#include "app/Execution/mlx_speech_contract.h"
#include "app/Execution/neural_tts_contract.h"
#include "app/Execution/speech_synthesis_contract.h"
#include "app/Runners/runner_steps.h"
#include "app/Runners/speech_runner_inputs.h"
#include "app/Runners/xpc_runner_frame.h"

namespace tolvane {

class XPCMLXSpeechRunner : public XPCRunnerFrame {
 public:
  static constexpr char kWorkloadID[] = "kokoro_tts";
  static constexpr char kEngineUsed[] = "kokoro_tts:mlx_xpc";
  static constexpr const auto& kMethod = job_kinds::kMLXSpeech.plain;
  static constexpr char kPrepareRefusal[] =
      "input_rejected: MLX speech requires a standard fixed-model task and an output upload URL";
  static constexpr std::uint64_t kInputDownloadMaxBytes = 104'857'600;

  XPCMLXSpeechRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);

  // The reply checked against the request: decodable, valid, for this task,
  // voice and text. malformedResponse otherwise.
  static XPCMLXSpeechResponse checkedReply(const std::string& data, const XPCMLXSpeechRequest& request);

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  asio::awaitable<void> doCancel(std::string taskId) override;
  EngineClass fixedEngineClass() const override { return EngineClass::gpu; }

 private:
  asio::awaitable<MLXSpeechInput> readInput(TaskAssignment task);
  void checkRunning() const;
  bool cancelled_ = false;
};

class XPCNeuralTTSRunner : public XPCRunnerFrame {
 public:
  static constexpr char kWorkloadID[] = "neural_tts";
  static constexpr char kEngineUsed[] = "neural_tts:xpc_no_network";
  static constexpr char kSealedEngineUsed[] = "neural_tts:sealed_xpc_file_v1";
  static constexpr const auto& kMethod = job_kinds::kNeuralTTS.plain;
  static constexpr const auto& kSealedMethod = job_kinds::kNeuralTTS.sealed;
  static constexpr std::int64_t kSealedInputMaxBytes = 524'304;
  static constexpr std::int64_t kSealedOutputMaxBytes = 536'875'008;

  XPCNeuralTTSRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);

  static XPCNeuralTTSResponse checkedReply(const std::string& data, const XPCNeuralTTSRequest& request);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

 private:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, ModelSnapshotDescriptor descriptor,
                                             std::string modelManifest, Progress progress);
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, std::string modelManifest, Progress progress);
};

class XPCSpeechSynthesisRunner : public TwoRoadRunner {
 public:
  static constexpr char kWorkloadID[] = "avspeech_tts";
  static constexpr const auto& kMethod = job_kinds::kSpeechSynthesis.plain;
  static constexpr const auto& kSealedMethod = job_kinds::kSpeechSynthesis.sealed;
  static constexpr char kSealedEngineUsed[] = "avspeech_tts:sealed_xpc_file_v1";
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  static constexpr std::uintmax_t kSealedInputMaxBytes = 131'088;

  XPCSpeechSynthesisRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment);

  // The plain request of an assignment's inline input: RunnerError
  // executionFailed with an "input_rejected: " text, or the JSON reader's
  // error for input that is not JSON.
  static XPCSpeechSynthesisRequest request(const TaskAssignment& task);

 protected:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;
};

}  // namespace tolvane
