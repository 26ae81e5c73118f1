/*
 * Exercises FrameReader on files written to a temporary directory and encodeJPEG on an image built
 * in memory. Frames are checked by their presence and size, not by their pixels, and the JPEG is
 * read back through ffprobe. Each test has its own directory, so none depends on another's files.
 */
#include "platform/media/video_frames.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/exec/clock.h"
#include "platform/media/media_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::media {
namespace {

using testing::ClipSpec;

TEST(FrameReaderTest, TakesTheFrameInTheWindowScaledAndUpright) {
  tolvane::testing::TempDir dir("media-frames");
  exec::SystemClock clock;
  testing::writeClip(dir / "wide.mp4", ClipSpec{.seconds = 2, .width = 320, .height = 180, .audio = ""});
  FrameReader reader(dir / "wide.mp4", MediaLimits{}, clock);
  // The box allows 160/320 = 0.5 in width and 160/180 in height; the smaller factor wins and gives
  // 160x90.
  const auto frame = reader.frameAt({.seconds = 1.0, .toleranceAfter = 0.5, .maximumWidth = 160, .maximumHeight = 160});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 160);
  EXPECT_EQ(frame->height, 90);
  EXPECT_EQ(frame->rgb.size(), 160u * 90u * 3u);
  // Past the last frame there is nothing within the window.
  EXPECT_FALSE(reader.frameAt({.seconds = 5.0, .toleranceAfter = 0.5}));
  // Going back in time seeks again.
  EXPECT_TRUE(reader.frameAt({.seconds = 0.0, .toleranceAfter = 0.5}));

  // Stored as 320x180 and turned by 90, the clip is shown as 180x320. The 640x640 box is larger
  // than that, so the size also shows that frames are not scaled up.
  testing::writeClip(dir / "portrait.mp4", ClipSpec{.seconds = 1, .width = 320, .height = 180, .audio = "", .rotation = 90});
  FrameReader turned(dir / "portrait.mp4", MediaLimits{}, clock);
  const auto upright = turned.frameAt({.seconds = 0.5, .toleranceAfter = 0.5, .maximumWidth = 640, .maximumHeight = 640});
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->width, 180);
  EXPECT_EQ(upright->height, 320);
}

TEST(FrameReaderTest, AFileWithoutVideoIsRefused) {
  tolvane::testing::TempDir dir("media-frames-audio");
  exec::SystemClock clock;
  testing::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", (dir / "a.m4a").string()});
  try {
    FrameReader reader(dir / "a.m4a", MediaLimits{}, clock);
    ADD_FAILURE() << "accepted";
  } catch (const MediaError& error) {
    EXPECT_EQ(error.kind(), MediaError::Kind::noVideoTrack);
  }
}

TEST(JpegTest, EncodesAnImageFFprobeReadsBack) {
  tolvane::testing::TempDir dir("media-jpeg");
  // Odd sides do not divide evenly into the halved chroma of 4:2:0, so this checks that no row or
  // column is lost or added.
  Image image{33, 17, {}};
  for (int i = 0; i < 33 * 17; ++i) image.rgb.insert(image.rgb.end(), {static_cast<std::uint8_t>(i), 128, 40});
  const std::string jpeg = encodeJPEG(image, 0.8);
  ASSERT_GT(jpeg.size(), 4u);
  // FF D8 is the marker that starts a JPEG stream.
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  std::ofstream(dir / "a.jpg", std::ios::binary) << jpeg;
  const testing::Probed probed = testing::ffprobe(dir / "a.jpg");
  EXPECT_EQ(probed.videoCodec, "mjpeg");
  EXPECT_EQ(probed.width, 33);
  EXPECT_EQ(probed.height, 17);
}

}  // namespace
}  // namespace tolvane::media
