// The training loop: its settings per job size, the optimiser's exact step,
// the events it offers and when, a stop answer, and a loss that falls on a
// learnable task.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>

#include "compute-service/FineTune/finetune_test_support.h"
#include "compute-service/FineTune/lora_decoder.h"
#include "compute-service/FineTune/lora_training.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::finetune {
namespace {

// The expected values fit three rules: the report interval is a sixth of the iterations held
// between 1 and 10, the validation interval is a third of them capped at 50, and the validation
// batches are the number of validation texts capped at 4. For 59 iterations and 3 texts that gives
// 59/6 = 9, 59/3 = 19 and 3; at 60 iterations the report interval reaches its cap of 10.
TEST(LoRATrainingTest, LoopSettingsFollowTheJobsIterationCount) {
  struct Case {
    std::int64_t iterations;
    std::size_t validationTexts;
    std::int64_t report, validation, batches;
  };
  const Case cases[] = {
      {10, 1, 1, 3, 1},   {25, 9, 4, 8, 4},      {2000, 4, 10, 50, 4},
      {59, 3, 9, 19, 3},  {60, 5, 10, 20, 4},    {150, 2, 10, 50, 2},
  };
  for (const Case& c : cases) {
    const LoopSettings loop = LoopSettings::forJob(c.iterations, 2, c.validationTexts, "adapter.safetensors");
    EXPECT_EQ(loop.reportInterval, c.report) << c.iterations;
    EXPECT_EQ(loop.validationInterval, c.validation) << c.iterations;
    EXPECT_EQ(loop.validationBatches, c.batches) << c.iterations;
    EXPECT_EQ(loop.checkpointInterval, c.iterations + 1) << "no checkpoint within the run";
  }
}

TEST(LoRATrainingTest, AdamStepsWithoutBiasCorrection) {
  at::Tensor p = at::tensor({1.0f, -2.0f, 0.5f}).requires_grad_(true);
  AdamWithoutBiasCorrection adam({p}, {.learningRate = 0.01f});
  // The third entry of g1 is zero, so m and v stay 0 for that weight and the 1e-8 in the divisor
  // makes the first step 0 rather than 0/0.
  const std::vector<float> g1 = {0.3f, -1.0f, 0.0f};
  const std::vector<float> g2 = {0.1f, 2.0f, -0.5f};
  std::vector<double> m(3, 0), v(3, 0), expected = {1.0, -2.0, 0.5};
  for (const auto* g : {&g1, &g2}) {
    // Assigned in both rounds because step() leaves the gradient undefined.
    p.mutable_grad() = at::tensor(*g);
    adam.step();
    EXPECT_FALSE(p.grad().defined()) << "the step clears the gradients";
    for (std::size_t i = 0; i < 3; ++i) {
      // In the second round the second weight has m = 0.9·(-0.1) + 0.1·2 = 0.11 and v ≈ 0.005, so
      // it moves by 0.01·0.11/0.0707 ≈ 0.0156, against the direction of its first step.
      m[i] = 0.9 * m[i] + 0.1 * (*g)[i];
      v[i] = 0.999 * v[i] + 0.001 * (*g)[i] * (*g)[i];
      expected[i] -= 0.01 * m[i] / (std::sqrt(v[i]) + 1e-8);
    }
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(p[static_cast<std::int64_t>(i)].item<double>(), expected[i], 1e-6);
  // The first step moves a weight by lr·0.1/√0.001 ≈ 3.16·lr: a corrected Adam would move it by lr.
}

// A sequence of n tokens has n - 1 next-token targets: 5 tokens give 4 and 3 give 2. In the joint
// batch the short sequence is padded to length 5, and counting its padding would give 8 targets
// instead of 6.
TEST(LoRATrainingTest, PaddedBatchesCountOnlyEachSequencesOwnTokens) {
  const testing::TempDir dir("finetune");
  writeTinyTrainableModel(dir.path(), {.bits = 4});
  const std::unique_ptr<LoRADecoder> model = LoRADecoder::load(dir.path());
  std::int64_t longCount = 0, shortCount = 0, bothCount = 0;
  const double longLoss = nextTokenLoss(*model, padBatch({{72, 105, 33, 10, 2}}, 0), &longCount).item<double>();
  const double shortLoss = nextTokenLoss(*model, padBatch({{79, 107, 2}}, 0), &shortCount).item<double>();
  const double both = nextTokenLoss(*model, padBatch({{72, 105, 33, 10, 2}, {79, 107, 2}}, 0), &bothCount).item<double>();
  EXPECT_EQ(longCount, 4);
  EXPECT_EQ(shortCount, 2);
  EXPECT_EQ(bothCount, 6);
  // The joint loss is the mean over tokens, so the long sequence weighs 4/6 and the short one 2/6;
  // averaging the two sequence losses equally would fail here.
  EXPECT_NEAR(both, (4 * longLoss + 2 * shortLoss) / 6, 1e-5);
}

// The task: after "Q:" the answer is always "Z". A model whose last layers
// adapt learns it; the loss of the first report must fall by more than half
// within 150 steps.
std::vector<std::string> questions(int count, int first) {
  std::vector<std::string> texts;
  // The first letter varies and wraps after 'z': questions(3, 20) yields "uQ:Z", "vQ:Z" and
  // "wQ:Z".
  for (int i = 0; i < count; ++i) texts.push_back(std::string(1, static_cast<char>('a' + (first + i) % 26)) + "Q:Z");
  return texts;
}

TEST(LoRATrainingTest, LossFallsOnALearnableTaskAndEventsComeWhenTheLoopSays) {
  const testing::TempDir dir("finetune");
  writeTinyTrainableModel(dir.path(), {.bits = 4});
  const std::unique_ptr<TrainingModel> model = TrainingModel::load(dir.path());
  ASSERT_TRUE(model->supportsAdapters());
  model->applyLoRA({.layers = 2});
  // For 150 iterations this means a report every 10 steps and a validation every 50. The
  // validation letters u to w do not occur among the training letters a to h, so the validation
  // loss is measured on unseen texts.
  const LoopSettings loop = LoopSettings::forJob(150, 2, 3, dir.path() / "adapter.safetensors");
  std::vector<TrainingEvent> events;
  model->train(questions(8, 0), questions(3, 20), {.learningRate = 1e-3f}, loop, [&](const TrainingEvent& e) {
    events.push_back(e);
    return LoopAnswer::proceed;
  });
  std::vector<std::int64_t> trainingAt, validationAt;
  std::vector<double> trainingLoss, validationLoss;
  for (const TrainingEvent& e : events) {
    // The selection below files every kind other than training under validation, so a checkpoint
    // event has to be ruled out first.
    ASSERT_NE(e.kind, TrainingEvent::Kind::checkpoint);
    (e.kind == TrainingEvent::Kind::training ? trainingAt : validationAt).push_back(e.iteration);
    (e.kind == TrainingEvent::Kind::training ? trainingLoss : validationLoss).push_back(e.loss);
  }
  ASSERT_EQ(trainingAt.size(), 15u);
  // Iterations are numbered from 0, so a report after ten steps carries 9 and the fifteenth
  // carries 149.
  for (std::size_t i = 0; i < trainingAt.size(); ++i) EXPECT_EQ(trainingAt[i], static_cast<std::int64_t>(10 * i + 9));
  // Validation comes at the very first iteration as well as at the end of each 50, which gives the
  // last check below a starting loss to compare with.
  EXPECT_EQ(validationAt, (std::vector<std::int64_t>{0, 49, 99, 149}));
  ASSERT_FALSE(trainingLoss.empty());
  EXPECT_LT(trainingLoss.back(), 0.5 * trainingLoss.front()) << ::testing::PrintToString(trainingLoss);
  EXPECT_LT(validationLoss.back(), validationLoss.front()) << ::testing::PrintToString(validationLoss);

  model->saveAdapter(dir.path() / "adapter.safetensors");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "adapter.safetensors"));
}

TEST(LoRATrainingTest, AStopAnswerEndsTheLoopAtThatEvent) {
  const testing::TempDir dir("finetune");
  writeTinyTrainableModel(dir.path(), {.bits = 4});
  const std::unique_ptr<TrainingModel> model = TrainingModel::load(dir.path());
  model->applyLoRA({.layers = 1});
  const LoopSettings loop = LoopSettings::forJob(25, 1, 1, dir.path() / "adapter.safetensors");
  std::vector<std::int64_t> trainingAt;
  model->train(questions(4, 0), questions(1, 9), {.learningRate = 1e-4f}, loop, [&](const TrainingEvent& e) {
    // Validation events are let through uncounted, so the stop depends on training reports alone.
    if (e.kind != TrainingEvent::Kind::training) return LoopAnswer::proceed;
    trainingAt.push_back(e.iteration);
    return trainingAt.size() == 2 ? LoopAnswer::stop : LoopAnswer::proceed;
  });
  // With 25 iterations the report interval is 25/6 = 4, so reports fall at 3, 7, 11 and so on;
  // stopping at the second leaves just 3 and 7.
  EXPECT_EQ(trainingAt, (std::vector<std::int64_t>{3, 7}));
}

}  // namespace
}  // namespace tolvane::finetune
