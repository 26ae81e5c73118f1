/*
 * Checks the optical flow and trajectory workers at two levels: the pure helpers on small arrays
 * whose answers can be worked out by hand, and execute on real files. Each video is written into
 * the fixture's temporary directory with a motion chosen in advance, read back by the worker, and
 * the returned JSON is parsed and compared with that motion. Estimated positions and vectors get a
 * tolerance, while frame counts and document keys must match exactly. The file-based tests need an
 * ffmpeg program to run.
 */
#include "compute-service/VisionAnalysis/video_motion_workers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "compute-service/VisionAnalysis/vision_analysis_test_support.h"
#include "platform/exec/clock.h"
#include "platform/media/media_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::vision {
namespace {

using json::Json;

TEST(OpticalFlowSummaryTest, CellsRoundingAndInvalidVectors) {
  // Ten columns on a grid of four: columns 0-2, 3-4, 5-7 and 8-9 share cells.
  std::vector<float> field(10 * 1 * 2);
  // Only the horizontal component is set, to the column number, so a cell's expected value is the
  // mean of its columns: (3 + 4) / 2 = 3.5 for the second and (5 + 6 + 7) / 3 = 6 for the third.
  // With the vertical part at zero, each magnitude equals its column number, which gives a maximum
  // of 9 and a mean of 45 / 10 = 4.5.
  for (int x = 0; x < 10; ++x) field[static_cast<std::size_t>(x * 2)] = static_cast<float>(x);
  const auto summary = SystemVisionOpticalFlowWorker::summary(field, 10, 1, 0, 0.25, 4);
  ASSERT_TRUE(summary);
  const Json& row = (*summary)["grid"][0];
  EXPECT_EQ(row[0][0], 1.0);
  EXPECT_EQ(row[1][0], 3.5);
  EXPECT_EQ(row[2][0], 6.0);
  EXPECT_EQ(row[3][0], 8.5);
  EXPECT_EQ((*summary)["max_magnitude"], 9.0);
  EXPECT_EQ((*summary)["mean_magnitude"], 4.5);
  // Rows below the field's single row stay empty.
  EXPECT_EQ((*summary)["grid"][3][0], Json::array({0.0, 0.0}));

  std::vector<float> invalid(8, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(SystemVisionOpticalFlowWorker::summary(invalid, 2, 2, 0, 1, 4));

  // 0.0625 is exact in binary, so three decimals is a true tie at 62.5 thousandths. It tells
  // rounding away from zero (0.063) from rounding to even (0.062).
  EXPECT_EQ(roundedTo(0.0625, 3), 0.063);
  EXPECT_EQ(roundedTo(-0.0625, 3), -0.063);
  EXPECT_EQ(roundedTo(std::numeric_limits<double>::infinity(), 3), 0.0);
}

TEST(TrajectorySamplingTest, EvenlySpacedPointsKeepTheEnds) {
  std::vector<int> many(120), few(30);
  for (int i = 0; i < 120; ++i) many[static_cast<std::size_t>(i)] = i;
  // The indices are 119 * i / 49 in integer division: 2.43 gives 2, 4.86 gives 4, 7.29 gives 7,
  // and i = 49 lands exactly on 119. The steps are therefore uneven, by 2 or 3.
  const auto picked = SystemVisionTrajectoryWorker::sampled(many, 50);
  ASSERT_EQ(picked.size(), 50u);
  EXPECT_EQ(picked[0], 0);
  EXPECT_EQ(picked[1], 2);
  EXPECT_EQ(picked[2], 4);
  EXPECT_EQ(picked[3], 7);
  EXPECT_EQ(picked[49], 119);
  EXPECT_EQ(SystemVisionTrajectoryWorker::sampled(few, 50).size(), 30u);
}

class VideoMotionWorkersTest : public ::testing::Test {
 protected:
  tolvane::testing::TempDir dir_;
  exec::SystemClock clock_;
};

TEST_F(VideoMotionWorkersTest, TheFlowOfATranslatedTextureIsItsShift) {
  const auto video = dir_.path() / "shift.mp4";
  // Four frames at 4 fps last one second, and the 0.25 s interval of the request takes each of
  // them, hence three pairs. The content moves 3 pixels right and 2 up per frame, since y grows
  // downwards.
  testing::writeShiftedTextureVideo(video, 320, 240, 4, 4, 3.0, -2.0);
  XPCVisionOpticalFlowRequest request{"t", "mp4", 0.25, 4};
  const auto result = SystemVisionOpticalFlowWorker::execute(request, video, clock_);
  EXPECT_EQ(result.framesAnalyzed, 4);
  EXPECT_NEAR(result.videoSeconds, 1.0, 0.01);
  const Json document = json::parse(result.inlineResultJSON);
  EXPECT_EQ(document["object"], "vision.optical_flow.result");
  EXPECT_EQ(document["engine"], "opencv-dis:xpc_v1");
  ASSERT_EQ(document["pairs"].size(), 3u);
  EXPECT_EQ(document["pairs"][0]["t_from"], 0.0);
  EXPECT_EQ(document["pairs"][0]["t_to"], 0.25);
  for (const Json& pair : document["pairs"]) {
    EXPECT_NEAR(pair["mean_magnitude"].get<double>(), std::hypot(3.0, 2.0), 0.5);
    // The inner cells, away from where new texture enters.
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c) {
        EXPECT_NEAR(pair["grid"][r][c][0].get<double>(), 3.0, 0.5);
        EXPECT_NEAR(pair["grid"][r][c][1].get<double>(), -2.0, 0.5);
      }
  }
}

TEST_F(VideoMotionWorkersTest, ADotOnAParabolaIsOneTrajectoryAlongIt) {
  const auto video = dir_.path() / "dot.mp4";
  const auto path = [](double t) { return std::array<double, 2>{40 + 120 * t, 200 - 160 * t + 60 * t * t}; };
  // The dot is missing from the first five frames, so the scene starts as plain background. It
  // first appears at t = 0.2 s near (64, 170) and stays inside the picture to the last frame,
  // rising until about t = 1.33 s and then falling.
  testing::writeMovingDotVideo(video, 320, 240, 50, 25, 5, 5, path);
  XPCVisionTrajectoryRequest request{"t", "mp4", 10, 0.5};
  const auto result = SystemVisionTrajectoryWorker::execute(request, video, clock_);
  EXPECT_EQ(result.framesAnalyzed, 50);
  const Json document = json::parse(result.inlineResultJSON);
  EXPECT_EQ(document["note"], "trajectory detection assumes a stationary camera");
  EXPECT_FALSE(document.contains("frames_capped"));
  ASSERT_EQ(document["trajectories"].size(), 1u) << document.dump().substr(0, 2000);
  const Json& trajectory = document["trajectories"][0];
  EXPECT_GE(trajectory["confidence"].get<double>(), 0.9);
  EXPECT_LE(trajectory["points"].size(), 50u);
  // The dot is drawn in 45 of the 50 frames, so the lower bound of 30 allows some of them to go
  // undetected.
  EXPECT_GE(trajectory["points"].size(), 30u);
  for (const Json& point : trajectory["points"]) {
    // The nearest point of the true path, searched over time.
    double nearest = 1e9;
    // Points are fractions of the picture's width and height, so they are scaled back to pixels
    // first. The dot's speed is at most 200 pixels per second, at t = 0, so a step of 0.001 s
    // moves at most 0.2 pixels, well below the 2-pixel limit. This checks the shape of the path,
    // not when each point was reached.
    for (double t = 0; t <= 2; t += 0.001) {
      const auto [x, y] = path(t);
      nearest = std::min(nearest, std::hypot(point[0].get<double>() * 320 - x, point[1].get<double>() * 240 - y));
    }
    EXPECT_LT(nearest, 2.0) << point.dump();
  }
}

// A single frame has no pair: the document says so and is still a result.
TEST_F(VideoMotionWorkersTest, OneFrameGivesNoPairs) {
  const auto video = dir_.path() / "still.mp4";
  testing::writeShiftedTextureVideo(video, 64, 48, 1, 4, 0, 0);
  const auto result = SystemVisionOpticalFlowWorker::execute({"t", "mp4", 1, 8}, video, clock_);
  EXPECT_EQ(result.framesAnalyzed, 1);
  const Json document = json::parse(result.inlineResultJSON);
  EXPECT_EQ(document["pairs"], Json::array());
  EXPECT_EQ(document["frames_analyzed"], 1);
}

// 900 frames are analysed; a 901st is left and the document says it was capped.
TEST_F(VideoMotionWorkersTest, TrajectoriesStopAfterNineHundredFrames) {
  const auto still = [](double) { return std::array<double, 2>{-100, -100}; };
  for (const int frames : {900, 901}) {
    const auto video = dir_.path() / ("frames-" + std::to_string(frames) + ".mp4");
    // Passing the frame count as the first dot frame means that no dot is drawn, so both videos
    // are blank and must give an empty trajectory list. The pair 900 and 901 tests the limit from
    // both sides.
    testing::writeMovingDotVideo(video, 32, 24, frames, 25, frames, 2, still);
    const auto result = SystemVisionTrajectoryWorker::execute({"t", "mp4", 10, 0.9}, video, clock_);
    EXPECT_EQ(result.framesAnalyzed, 900);
    const Json document = json::parse(result.inlineResultJSON);
    EXPECT_EQ(document["frames_analyzed"], 900);
    EXPECT_EQ(document.contains("frames_capped"), frames == 901) << frames;
    EXPECT_EQ(document["trajectories"], Json::array());
  }
}

TEST_F(VideoMotionWorkersTest, FilesWithoutVideoAreInvalidInput) {
  const auto audio = dir_.path() / "audio.m4a";
  // This file is valid media with a duration but has no video stream; the text file below cannot
  // be decoded at all. Both must end in the same error from both workers.
  media::testing::run(std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                       "-c:a", "aac", audio.string()});
  const auto notMedia = dir_.path() / "text.mp4";
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // worker opens the file.
  std::ofstream(notMedia) << "plain text";
  for (const std::filesystem::path& file : {audio, notMedia}) {
    EXPECT_EQ(testing::contractFailure<XPCVisionOpticalFlowContractError>(
                  [&] { SystemVisionOpticalFlowWorker::execute({"t", "mp4", 1, 8}, file, clock_); }),
              XPCVisionOpticalFlowContractError::invalidInput)
        << file;
    EXPECT_EQ(testing::contractFailure<XPCVisionTrajectoryContractError>(
                  [&] { SystemVisionTrajectoryWorker::execute({"t", "mp4", 10, 0.5}, file, clock_); }),
              XPCVisionTrajectoryContractError::invalidInput)
        << file;
  }
}

}  // namespace
}  // namespace tolvane::vision
