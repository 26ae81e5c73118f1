// The fine-tune worker: a real run on a tiny model (its report, its private
// adapter and the removed model copy), and, on a scripted trainer, the
// deadline, cancellation, adapter-support and adapter-size rules.
#include "compute-service/FineTune/mlx_finetune_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "compute-service/FineTune/finetune_test_support.h"
#include "compute-service/FineTune/lora_training.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "test-support/filesystem/temp_dir.h"
#include "app/Execution/contract_error_test_support.h"

namespace tolvane {
namespace {

using FinetuneError = XPCMLXFinetuneContractError;
using finetune::LoopAnswer;
using finetune::TrainingEvent;

template <class Call>
int errorCode(Call call) { return testing::contractErrorCode<FinetuneError>(call); }

// Offers a fixed list of events, then writes an adapter of a chosen size.
class ScriptedModel final : public finetune::TrainingModel {
 public:
  bool supports = true;
  // Played back in order by train(), whatever the request's iteration count says.
  std::vector<TrainingEvent> events;
  std::uintmax_t adapterBytes = 64;
  // Not owned. The model is copied for each load, so events are recorded through a pointer that
  // the copies share with the test.
  std::vector<TrainingEvent>* offered = nullptr;

  bool supportsAdapters() const override { return supports; }
  void applyLoRA(const finetune::LoRASettings&) override {}
  void train(const std::vector<std::string>&, const std::vector<std::string>&, const finetune::AdamSettings&,
             const finetune::LoopSettings&, const finetune::TrainingProgress& progress) override {
    for (const TrainingEvent& e : events) {
      // Recorded before asking, so the event that draws the stop answer is included.
      if (offered != nullptr) offered->push_back(e);
      if (progress(e) == LoopAnswer::stop) return;
    }
  }
  void saveAdapter(const std::filesystem::path& file) const override {
    // The file has to exist before resize_file can set its length. The temporary stream closes at
    // the end of this statement, and growing the file this way spares the test from writing a
    // gibibyte itself.
    std::ofstream(file, std::ios::binary).put('x');
    std::filesystem::resize_file(file, adapterBytes);
  }
};

TrainingEvent training(std::int64_t index, double loss) { return {TrainingEvent::Kind::training, index, loss}; }
// The loss is a filler: the worker records losses from training events only.
TrainingEvent validation(std::int64_t index) { return {TrainingEvent::Kind::validation, index, 3.0}; }

class SystemMLXFinetuneWorkerTest : public ::testing::Test {
 protected:
  // The model is written once for the suite. Tests work on copies of it, since the worker deletes
  // the folder it is given.
  static void SetUpTestSuite() {
    modelDir_ = new testing::TempDir("finetune-model");
    finetune::writeTinyTrainableModel(modelDir_->path(), {.bits = 4});
  }
  static void TearDownTestSuite() { delete modelDir_; }

  void SetUp() override {
    std::filesystem::create_directories(scratch());
    // Each call is logged, so a test can check what was passed on, or that verification was not
    // reached at all.
    deps.verify = [this](const std::string& manifest, const std::string& modelID) {
      verified.push_back(manifest + " " + modelID);
      std::vector<ModelSnapshotDescriptor::File> files = {{"config.json", std::string(64, 'c'), 1, {}, {}, {}, {}}};
      // Computed before the file list is moved into the descriptor on the next statement.
      const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
      return ModelSnapshotDescriptor("MLXLLM", "mlx-community/Phi-4-mini-instruct-4bit",
                                     "ac8278e0a9ba39edb7b432b4299af128cb6e8003", std::move(files), tree);
    };
    deps.materialize = [this](const ModelSnapshotDescriptor&) {
      // Numbered by the copies made so far, so repeated runs within one test get separate folders.
      const auto copy = dir.path() / ("copy-" + std::to_string(copies.size()));
      std::filesystem::copy(modelDir_->path(), copy, std::filesystem::copy_options::recursive);
      copies.push_back(copy);
      return copy;
    };
    deps.load = [](const std::filesystem::path& folder) { return finetune::TrainingModel::load(folder); };
    // Each reading of the clock: a tenth of a second later, or past the
    // budget once `jumpAfter` readings were taken.
    deps.monotonicNow = [this] {
      ++readings;
      // The first reading is 100.1 s, which puts the deadline at 7255.1 s; the jump lands on 7300
      // s, past it. A jumpAfter of 0 disables the jump.
      if (jumpAfter > 0 && readings > jumpAfter) return start + std::chrono::seconds(7200);
      return start + std::chrono::milliseconds(100) * readings;
    };
    deps.scratchDirectory = [this] { return scratch(); };
    deps.computeThreads = 1;
  }

  // Replaces the real loader. The lambda keeps its own copy of the model, so later changes to the
  // caller's object have no effect until script() is called again.
  void script(ScriptedModel model) {
    deps.load = [model](const std::filesystem::path&) { return std::make_unique<ScriptedModel>(model); };
  }

  std::filesystem::path scratch() const { return dir.path() / "scratch"; }
  // A small request that passes validation; tests change single fields of it to provoke errors.
  static XPCMLXFinetuneRequest request(std::int64_t iterations = 10) {
    XPCMLXFinetuneRequest r;
    r.taskID = "task-1";
    r.modelID = "phi-4-mini";
    r.signedManifestJSON = "{\"signed\":true}";
    r.trainingExamples = {"aQ:Z", "bQ:Z", "cQ:Z", "dQ:Z"};
    r.validationExamples = {"eQ:Z"};
    r.iterations = iterations;
    r.learningRate = 0.001;
    r.batchSize = 2;
    r.loraLayerCount = 1;
    return r;
  }
  std::vector<std::filesystem::path> scratchFiles() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(scratch())) files.push_back(entry.path());
    return files;
  }
  // Passes trivially if no copy was made, so it says something only after a run that got as far as
  // materialize.
  void expectNoCopiesLeft() const {
    for (const auto& copy : copies) EXPECT_FALSE(std::filesystem::exists(copy)) << copy;
  }

  static inline testing::TempDir* modelDir_ = nullptr;
  testing::TempDir dir{"finetune-worker"};
  MLXFinetuneWorkerDependencies deps;
  std::vector<std::string> verified;
  std::vector<std::filesystem::path> copies;
  const exec::MonotonicTime start{std::chrono::seconds(100)};
  // Keeps counting across the runs of one test; the jump depends on this total, not on readings
  // per run.
  int readings = 0;
  int jumpAfter = 0;
};

TEST_F(SystemMLXFinetuneWorkerTest, ARunReportsItsIterationsAndLeavesOnlyThePrivateAdapter) {
  struct Case {
    std::int64_t iterations;
    std::int64_t completed;
  };
  // Ten iterations report at every step, the last at index 9, giving 10. Twenty-five report every
  // 25/6 = 4 steps, the last at index 23, giving 24 although the run went to its end.
  for (const Case c : {Case{10, 10}, Case{25, 24}}) {
    SCOPED_TRACE(c.iterations);
    const auto result = SystemMLXFinetuneWorker::execute(request(c.iterations), deps);
    expectNoCopiesLeft();
    const XPCMLXFinetuneResponse& r = result.response;
    EXPECT_EQ(r.taskID, "task-1");
    EXPECT_EQ(r.modelID, "phi-4-mini");
    EXPECT_EQ(r.iterationsCompleted, c.completed);
    EXPECT_EQ(r.iterationsRequested, c.iterations);
    EXPECT_EQ(r.trainingExamples, 4);
    EXPECT_EQ(r.validationExamples, 1);
    EXPECT_EQ(r.loraLayerCount, 1);
    EXPECT_EQ(r.stoppedReason, "iterations_complete");
    // Asserted rather than expected, because the next line dereferences the optional.
    ASSERT_TRUE(r.finalTrainingLoss);
    EXPECT_GT(*r.finalTrainingLoss, 0);
    EXPECT_EQ(result.outputURL.parent_path(), scratch());
    const std::string name = result.outputURL.filename().string();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(name.rfind("tv-xpc-lora-", 0), 0u) << name;
    // A UUID in text form has 36 characters, so the whole name has 12 + 36 + 12 = 60.
    EXPECT_EQ(name.size(), std::string("tv-xpc-lora-").size() + 36 + std::string(".safetensors").size());
    EXPECT_EQ(r.outputBytes, static_cast<std::int64_t>(std::filesystem::file_size(result.outputURL)));
    struct stat status {};
    ASSERT_EQ(::stat(result.outputURL.c_str(), &status), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::filesystem::remove(result.outputURL);
  }
  EXPECT_EQ(verified.front(), "{\"signed\":true} phi-4-mini");
}

TEST_F(SystemMLXFinetuneWorkerTest, ADeadlineAfterAReportStillSucceedsWithTheLastReportedLoss) {
  std::vector<TrainingEvent> offered;
  ScriptedModel model;
  model.events = {validation(0), training(0, 2.5), training(1, 2.0), training(2, 1.5), training(3, 1.0)};
  model.offered = &offered;
  script(model);
  // Readings: the start, then one per event; the fourth event finds the budget spent.
  jumpAfter = 4;
  const auto result = SystemMLXFinetuneWorker::execute(request(), deps);
  EXPECT_EQ(offered.size(), 4u) << "the loop stops at the event that found the deadline";
  EXPECT_EQ(result.response.stoppedReason, "execution_deadline");
  // The last recorded event is index 1 with loss 2.0, hence 2 iterations. The event at index 2 met
  // the spent budget and its loss of 1.5 was dropped.
  EXPECT_EQ(result.response.iterationsCompleted, 2);
  EXPECT_DOUBLE_EQ(*result.response.finalTrainingLoss, 2.0);
  EXPECT_TRUE(std::filesystem::exists(result.outputURL));
  expectNoCopiesLeft();
}

// Covers both ways to stop early. With the deadline, the adapter is saved and then deleted because
// no training report was recorded; with cancellation, the exception comes before saving.
TEST_F(SystemMLXFinetuneWorkerTest, AStopBeforeTheFirstReportFailsAndLeavesNoAdapter) {
  ScriptedModel model;
  model.events = {validation(0), training(0, 2.5)};
  script(model);
  // The single reading before the jump is the job's start, so the first event, a validation,
  // already finds the budget spent.
  jumpAfter = 1;
  EXPECT_EQ(errorCode([&] { SystemMLXFinetuneWorker::execute(request(), deps); }),
            static_cast<int>(FinetuneError::invalidTrainingControls));
  EXPECT_TRUE(scratchFiles().empty());
  expectNoCopiesLeft();

  // Switches the jump off, so the second run can end only through its token, which is cancelled
  // before the run starts.
  jumpAfter = 0;
  exec::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(SystemMLXFinetuneWorker::execute(request(), deps, &cancel), exec::CancellationError);
  EXPECT_TRUE(scratchFiles().empty());
  expectNoCopiesLeft();
}

// Support is checked after the model is copied and loaded, so the refusal also has to clean up the
// copy.
TEST_F(SystemMLXFinetuneWorkerTest, AModelWithoutAdapterSupportIsRefused) {
  ScriptedModel model;
  model.supports = false;
  script(model);
  EXPECT_EQ(errorCode([&] { SystemMLXFinetuneWorker::execute(request(), deps); }),
            static_cast<int>(FinetuneError::invalidTrainingControls));
  expectNoCopiesLeft();
  EXPECT_TRUE(scratchFiles().empty());
}

TEST_F(SystemMLXFinetuneWorkerTest, ANaNLossIsLeftOutOfTheReport) {
  ScriptedModel model;
  model.events = {training(0, std::nan(""))};
  script(model);
  const auto result = SystemMLXFinetuneWorker::execute(request(), deps);
  EXPECT_FALSE(result.response.finalTrainingLoss);
  // The report still counts as progress; its loss alone is missing.
  EXPECT_EQ(result.response.iterationsCompleted, 1);
}

// The limit is inclusive: 2^30 bytes pass and 2^30 + 1 fail.
TEST_F(SystemMLXFinetuneWorkerTest, AnAdapterOfOneGibibyteIsAcceptedAndOneByteMoreIsNot) {
  ScriptedModel model;
  model.events = {training(0, 1.0)};
  model.adapterBytes = 1'073'741'824;
  script(model);
  const auto result = SystemMLXFinetuneWorker::execute(request(), deps);
  EXPECT_EQ(result.response.outputBytes, 1'073'741'824);
  // Cleared so that the empty-directory check at the end concerns the rejected adapter alone.
  std::filesystem::remove(result.outputURL);

  model.adapterBytes = 1'073'741'825;
  // Needed again because the loader holds a copy with the earlier size.
  script(model);
  EXPECT_EQ(errorCode([&] { SystemMLXFinetuneWorker::execute(request(), deps); }),
            static_cast<int>(FinetuneError::outputTooLarge));
  EXPECT_TRUE(scratchFiles().empty());
}

TEST_F(SystemMLXFinetuneWorkerTest, AnInvalidRequestFailsBeforeAnyModelWork) {
  XPCMLXFinetuneRequest r = request();
  // Two training texts are too few for the contract, so validation throws and the verify log stays
  // empty.
  r.trainingExamples.resize(2);
  EXPECT_EQ(errorCode([&] { SystemMLXFinetuneWorker::execute(r, deps); }),
            static_cast<int>(FinetuneError::invalidExamples));
  EXPECT_TRUE(verified.empty());
}

}  // namespace
}  // namespace tolvane
