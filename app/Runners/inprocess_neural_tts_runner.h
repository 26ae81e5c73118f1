// The in-process runner of "neural_tts": the signed Kokoro snapshot staged as
// the service-side runner stages it, then spoken by the speech package inside
// the app, the WAV returned as base64 in the inline result. The registry never
// constructs it (the service-side runner serves the workload); it is tested
// directly.
//
// The speech package reads its voice pack when it loads, so the kept
// synthesiser is one per voice: a job with another voice loads a new one.
// The synthesis runs on the runner's strand; cancel() forgets the task and
// does not interrupt it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Runners/kept_task_runner.h"
#include "app/Runners/kind_runner.h"
#include "app/Runners/speech_snapshot_support.h"
#include "packages/voxmere/local_speech.h"

namespace tolvane {

class InProcessNeuralTTSRunner : public WorkloadRunnerOf<job_kinds::workloads::kNeuralTTS, KeptTaskRunner> {
 public:
  static constexpr char kDefaultVoice[] = "af_heart";
  static constexpr int kInitialisationAttempts = 3;

  using Stage = std::function<asio::awaitable<CoreMLSpeechSnapshotSupport::StagedSnapshot>(exec::TaskContext)>;
  using Load = std::function<std::shared_ptr<const voxmere::LocalSpeech>(const std::filesystem::path& modelDirectory,
                                                                         const std::filesystem::path& voiceFile)>;
  struct Environment {
    Stage stage;                         // stagerFor() in the app
    std::filesystem::path packageCache;  // the speech package's synthesis cache
    Load load;                           // null: a voxmere::LocalSpeech with `speech`
    voxmere::LocalSpeech::Options speech;
  };

  // Stages "kokoro-82m-ane" for "neural_tts" from the pinned repository.
  static Stage stagerFor(CoreMLSpeechSnapshotSupport::Environment environment);

  InProcessNeuralTTSRunner(asio::any_io_executor executor, Environment environment);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

 private:
  struct Manager {
    std::string voice;
    std::shared_ptr<const voxmere::LocalSpeech> speech;
  };
  asio::awaitable<std::shared_ptr<const voxmere::LocalSpeech>> initialise(
      const CoreMLSpeechSnapshotSupport::StagedSnapshot& staged, const std::string& voice, const Progress& progress);

  Environment environment_;
  std::optional<Manager> manager_;
};

}  // namespace tolvane
