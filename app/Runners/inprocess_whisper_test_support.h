// Test only: the in-process Whisper runners' fixture. A signed snapshot of two
// tiny variants in the real layout (one engine folder per variant), a
// one-second tone as inline audio, an environment whose policy, staging and
// loading are counted, and coroutines run on a virtual clock that moves to
// each sleep's deadline.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/Runners/whisper_coreml_support.h"
#include "packages/whisper/whisper_test_audio.h"
#include "packages/whisper/whisper_test_model.h"
#include "platform/exec/io_test_support.h"
#include "platform/json/base64.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::testing {

class InProcessWhisperFixture : public ::testing::Test {
 protected:
  static constexpr const char* kVariants[] = {"openai_whisper-base", "openai_whisper-tiny",
                                              "openai_whisper-large-v3_turbo"};

  static void SetUpTestSuite() {
    dir_ = new TempDir("inprocess-whisper");
    for (const char* variant : kVariants) whisper::test_model::writeTinyWhisper(snapshot() / variant);
    whisper::test_audio::writeAudioFile(audioFile(), "wav", 16'000, 1,
                                        whisper::test_audio::tone(1.0, 16'000, 1, 440.0));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::filesystem::path snapshot() { return dir_->path() / "snapshot"; }
  static std::filesystem::path audioFile() { return dir_->path() / "tone.wav"; }
  static std::string audioBase64() {
    std::ifstream in(audioFile(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::base64Encode(bytes);
  }

  static ModelSnapshotDescriptor descriptor(std::string framework = WhisperCoreMLSupport::kFramework,
                                            std::string repo = WhisperCoreMLSupport::kRepository) {
    std::vector<ModelSnapshotDescriptor::File> files{
        {"openai_whisper-base/config.json", std::string(64, 'a'), 1, {}, {}, {}, {}}};
    const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
    return ModelSnapshotDescriptor(std::move(framework), std::move(repo), std::string(40, 'b'), files, tree);
  }

  // Counts what the load does; `stageFailures` stagings throw `stageFailure`
  // first, each after `stageSeconds` on the clock.
  WhisperCoreMLSupport::Environment environment() {
    WhisperCoreMLSupport::Environment e;
    e.require = [this](exec::TaskContext, std::string id) -> asio::awaitable<ModelSupplyPolicy::Artifact> {
      required_.push_back(id);
      if (policyError_) throw *policyError_;
      ModelSupplyPolicy::Artifact artifact;
      artifact.id = id;
      artifact.workloadID = WhisperCoreMLSupport::kWorkloadID;
      artifact.kind = artifact_.value_or(ModelSupplyPolicy::Kind{descriptor()});
      co_return artifact;
    };
    e.stage = [this](exec::TaskContext context, ModelSnapshotDescriptor) -> asio::awaitable<std::filesystem::path> {
      ++stagings_;
      if (stageSeconds_ > 0) co_await context.sleep(std::chrono::seconds(stageSeconds_));
      if (stageFailures_ > 0) {
        --stageFailures_;
        throw std::runtime_error(stageFailure_);
      }
      co_return snapshot();
    };
    e.load = [this](const std::filesystem::path& folder) -> WhisperCoreMLSupport::Pipe {
      loaded_.push_back(folder.filename().string());
      return whisper::WhisperEngine::load(folder);
    };
    e.scratchRoot = dir_->path() / "scratch";
    return e;
  }

  struct Progressed {
    double fraction;
    std::optional<std::string> message;
  };
  WorkloadRunner::Progress recorder() {
    return [this](double f, const std::optional<std::string>& m) { progress_.push_back({f, m}); };
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& p : progress_)
      if (p.message) out.push_back(*p.message);
    return out;
  }

  // Runs `operation` to its end on the virtual clock; the error text when it
  // throws, else "".
  template <class T>
  std::string run(asio::awaitable<T> operation, std::optional<T>* out = nullptr) {
    std::string error;
    try {
      T value = exec::testing::runAdvancingClock(io_, *clock_, std::move(operation));
      if (out) *out = std::move(value);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // What the finished work left behind (the heartbeat's last wake-up).
    exec::testing::drain(io_);
    return error;
  }

  static inline TempDir* dir_ = nullptr;
  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  std::vector<std::string> required_;
  std::optional<ModelSupplyPolicy::PolicyError> policyError_;
  std::optional<ModelSupplyPolicy::Kind> artifact_;
  int stagings_ = 0;
  int stageSeconds_ = 0;
  int stageFailures_ = 0;
  std::string stageFailure_;
  std::vector<std::string> loaded_;
  std::vector<Progressed> progress_;
};

}  // namespace tolvane::testing
