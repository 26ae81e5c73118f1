/*
 * Drives DispatchProgress through its public callbacks and checks both results: the frames that
 * reach the link and the warming flag. The fixture records frames in a vector in the order sent,
 * so the tests read them by index or from the back.
 */
#include "app/dispatch_progress.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace dispatch_progress_test {

class DispatchProgressTest : public ::testing::Test {
 protected:
  // The assignment is passed by value, so a second make() in one test does not alter the first
  // object. The lambda captures the fixture, so frames of all linked objects land in the same
  // vector.
  DispatchProgress make(std::optional<std::string> modelId, bool withLink = true) {
    assignment.id = "t1";
    assignment.type = "mlx_llm";
    assignment.requirements.modelId = std::move(modelId);
    std::function<void(RunnerProgress)> send;
    if (withLink) send = [this](RunnerProgress frame) { frames.push_back(std::move(frame)); };
    return DispatchProgress(assignment, send);
  }
  TaskAssignment assignment;
  std::vector<RunnerProgress> frames;
};

TEST_F(DispatchProgressTest, AWarmingMessageSendsTheWarmingBlockAndSetsTheFlag) {
  auto progress = make("m");
  // The fraction is out of range on purpose: the frame carries 1.7 as given, and the block carries
  // it clamped to 1.0.
  progress.onRunnerProgress(1.7, "warming: fetching weights");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].taskId, "t1");
  EXPECT_EQ(frames[0].fraction, 1.7);
  EXPECT_EQ(frames[0].message, "fetching weights");
  ASSERT_TRUE(frames[0].warming);
  EXPECT_EQ(frames[0].warming->phase, "warming");
  EXPECT_EQ(frames[0].warming->workloadId, "mlx_llm");
  EXPECT_EQ(frames[0].warming->modelId, "m");
  EXPECT_EQ(frames[0].warming->cacheEpoch, "model-v1:m");
  EXPECT_EQ(frames[0].warming->progress, 1.0);
  EXPECT_TRUE(progress.warming());

  progress.onRunnerProgress(0.5, std::nullopt);  // no message: flag unchanged
  EXPECT_TRUE(progress.warming());
  progress.onRunnerProgress(0.6, "decoding");
  EXPECT_FALSE(progress.warming());
  EXPECT_FALSE(frames.back().warming);
  EXPECT_EQ(frames.back().message, "decoding");
}

TEST_F(DispatchProgressTest, LeadingSpacesWarmButTheMessageIsSentUnchanged) {
  auto progress = make("m");
  // Flag and block follow isWarming(), which skips leading spaces, while rewrite() wants the
  // prefix at the very start. The fraction -2 is clamped to 0.0.
  progress.onRunnerProgress(-2, "  warming: x");
  EXPECT_TRUE(progress.warming());
  EXPECT_EQ(frames[0].message, "  warming: x");
  ASSERT_TRUE(frames[0].warming);
  EXPECT_EQ(frames[0].warming->progress, 0.0);
}

TEST_F(DispatchProgressTest, WithoutAModelNoBlockAndWithoutALinkNoFrame) {
  auto noModel = make(std::nullopt);
  noModel.onRunnerProgress(0.3, "warming: y");
  // The flag depends on the message alone, so it is set although no model id is there to build a
  // block from.
  EXPECT_TRUE(noModel.warming());
  EXPECT_FALSE(frames.back().warming);

  // Drops the frame of the first object, so that an empty vector proves the second one sent
  // nothing.
  frames.clear();
  auto noLink = make("m", false);
  noLink.onRunnerProgress(0.3, "warming: y");
  noLink.onStagePulse();
  noLink.onText("hello");
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(noLink.warming());
}

TEST_F(DispatchProgressTest, StagingPulsesAndStreamedText) {
  auto progress = make("m");
  progress.onStagePulse();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].fraction, 0.1);
  EXPECT_EQ(frames[0].message, "Preparing verified public model files…");
  ASSERT_TRUE(frames[0].warming);
  EXPECT_EQ(frames[0].warming->progress, 0.1);
  EXPECT_TRUE(progress.warming());

  // Empty text sends no frame, so "Hel" is the second frame after the staging pulse.
  progress.onText("");
  progress.onText("Hel");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].fraction, -1.0);
  EXPECT_EQ(frames[1].partialText, "Hel");
  EXPECT_FALSE(frames[1].message);
}

}  // namespace dispatch_progress_test
}  // namespace tolvane
