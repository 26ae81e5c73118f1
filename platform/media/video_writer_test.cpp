/*
 * Checks the writer by its files: they are read back with ffprobe and ffmpeg, compared byte for
 * byte, or looked for after a failure. The helper frames makes the picture data, and write takes a
 * writer from construction to finish, feeding it a given number of frames at a time. The refusal
 * test drives the writer directly, since it must stop before finish.
 */
#include "platform/media/video_writer.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/media/media_file.h"
#include "platform/media/media_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::media {
namespace {

namespace fs = std::filesystem;

// Frame k of a moving gradient: every frame differs, every pixel is smooth.
std::vector<std::uint8_t> frames(int width, int height, int count) {
  std::vector<std::uint8_t> rgb;
  for (int k = 0; k < count; ++k)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // At width 64 and k = 1, x = 63 gives 251 + 8 = 259, which wraps to 3.
        rgb.push_back(static_cast<std::uint8_t>((x * 255 / width + 8 * k) % 256));
        rgb.push_back(static_cast<std::uint8_t>(y * 255 / height));
        rgb.push_back(static_cast<std::uint8_t>(128 + 4 * k));
      }
  return rgb;
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& file, const std::vector<std::uint8_t>& rgb, int width, int height, int chunk) {
  VideoWriter writer(file, {width, height, 24, 1'000'000});
  const std::size_t frameBytes = static_cast<std::size_t>(width * height * 3);
  // Nine frames in chunks of four go in as 4, 4 and 1; the min cuts the last span to what is left.
  for (std::size_t at = 0; at < rgb.size(); at += frameBytes * chunk)
    writer.append(std::span(rgb).subspan(at, std::min(frameBytes * chunk, rgb.size() - at)));
  writer.finish();
  EXPECT_EQ(writer.framesWritten(), static_cast<std::int64_t>(rgb.size() / frameBytes));
}

TEST(VideoWriter, AnH264FileOfTheFramesSizeAndRateThatFFprobeReads) {
  tolvane::testing::TempDir dir{"video-writer"};
  const fs::path file = dir.path() / "out.mp4";
  const std::vector<std::uint8_t> rgb = frames(64, 48, 9);
  write(file, rgb, 64, 48, 4);

  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const media::testing::Probed probed = media::testing::ffprobe(file);
  EXPECT_EQ(probed.videoCodec, "h264");
  EXPECT_EQ(probed.width, 64);
  EXPECT_EQ(probed.height, 48);
  EXPECT_EQ(probed.frames, 9);
  // ffprobe prints the fields in its own order, not the requested one, and the comparison depends
  // on that order.
  EXPECT_EQ(media::testing::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=r_frame_rate,pix_fmt,profile", "-of", "default=nw=1", file.string()}),
            "profile=High\npix_fmt=yuv420p\nr_frame_rate=24/1\n");

  // The decoded pictures are the frames, within the loss of 4:2:0 and H.264.
  const std::string decoded = media::testing::run({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "rawvideo",
                                            "-pix_fmt", "rgb24", "-"});
  // 64 * 48 * 3 bytes for each of 9 frames make 82,944. The lengths must agree before the loop
  // below indexes both by the same i.
  ASSERT_EQ(decoded.size(), rgb.size());
  double error = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i)
    error += std::fabs(static_cast<double>(static_cast<std::uint8_t>(decoded[i])) - rgb[i]);
  // The mean difference per colour byte, on a scale of 0 to 255.
  EXPECT_LT(error / static_cast<double>(rgb.size()), 6.0);
}

TEST(VideoWriter, TheSameFramesGiveTheSameBytesWhateverTheChunks) {
  tolvane::testing::TempDir dir{"video-writer"};
  const std::vector<std::uint8_t> rgb = frames(32, 32, 5);
  // A chunk of 1 makes five append calls, a chunk of 5 only one. Equal files need timestamps that
  // run on across calls rather than restart in each.
  write(dir.path() / "a.mp4", rgb, 32, 32, 1);
  write(dir.path() / "b.mp4", rgb, 32, 32, 5);
  EXPECT_EQ(fileBytes(dir.path() / "a.mp4"), fileBytes(dir.path() / "b.mp4"));
}

TEST(VideoWriter, RefusesAnExistingFileOddSizesAndPartialFramesAndLeavesNoUnfinishedFile) {
  tolvane::testing::TempDir dir{"video-writer"};
  const fs::path existing = dir.path() / "there.mp4";
  std::ofstream(existing) << "keep";
  // The open refuses the name before the writer records it as its own, so the cleanup leaves the
  // file alone too.
  EXPECT_THROW(VideoWriter(existing, {32, 32, 24, 0}), MediaError);
  EXPECT_EQ(fileBytes(existing), "keep");
  EXPECT_THROW(VideoWriter(dir.path() / "odd.mp4", {33, 32, 24, 0}), MediaError);
  EXPECT_FALSE(fs::exists(dir.path() / "odd.mp4"));

  const fs::path file = dir.path() / "partial.mp4";
  {
    VideoWriter writer(file, {32, 32, 24, 0});
    const std::vector<std::uint8_t> rgb = frames(32, 32, 1);
    writer.append(rgb);
    // 3,069 bytes are one pixel short of the 3,072 in a 32x32 frame, so the span is refused before
    // anything is encoded, and the writer counts as failed.
    EXPECT_THROW(writer.append(std::span(rgb).first(rgb.size() - 3)), MediaError);
    EXPECT_THROW(writer.append(rgb), MediaError) << "a failed writer takes nothing more";
    // Failing does not delete the file; the destructor does, at the end of this block.
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file)) << "an unfinished file is removed";
}

}  // namespace
}  // namespace tolvane::media
