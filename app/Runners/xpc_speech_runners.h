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
#include "app/Runners/two_road_kind.h"
#include "app/Runners/speech_runner_inputs.h"
#include "app/Runners/xpc_runner_frame.h"

namespace tolvane {

class XPCMLXSpeechRunner : public KindRunner<job_kinds::workloads::kKokoroSpeech, XPCRunnerFrame> {
 public:
  static constexpr const auto& kMethod = job_kinds::kMLXSpeech.plain;
  static constexpr char kPrepareRefusal[] =
      "input_rejected: MLX speech requires a standard fixed-model task and an output upload URL";
  static constexpr std::uint64_t kInputDownloadMaxBytes = 104'857'600;

  using KindRunner::KindRunner;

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

class XPCNeuralTTSRunner : public KindRunner<job_kinds::workloads::kNeuralTTS, XPCRunnerFrame> {
 public:
  static constexpr const auto& kMethod = job_kinds::kNeuralTTS.plain;
  static constexpr const auto& kSealedMethod = job_kinds::kNeuralTTS.sealed;

  using KindRunner::KindRunner;

  static XPCNeuralTTSResponse checkedReply(const std::string& data, const XPCNeuralTTSRequest& request);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

 private:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, ModelSnapshotDescriptor descriptor,
                                             std::string modelManifest, Progress progress);
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, std::string modelManifest, Progress progress);
};

using XPCSpeechSynthesisRunner = RequestKind<job_kinds::workloads::kSpeechSynthesis, XPCSpeechSynthesisRequest,
                                             EngineClass::cpu, TwoRoadHolding::ownWorkloadElseCancelled>;

// The plain request of an assignment's inline input: RunnerError
// executionFailed with an "input_rejected: " text, or the JSON reader's
// error for input that is not JSON.
template <>
XPCSpeechSynthesisRequest XPCSpeechSynthesisRunner::request(const TaskAssignment& task);
template <>
asio::awaitable<RunnerResult> XPCSpeechSynthesisRunner::executePlain(TaskAssignment task, Progress progress);
template <>
asio::awaitable<RunnerResult> XPCSpeechSynthesisRunner::executeSealed(TaskAssignment task, Progress progress);

}  // namespace tolvane
