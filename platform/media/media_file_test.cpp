/*
 * Checks what probe() reports for real clips, what it refuses, and that a path and the same bytes
 * in memory give the same answer. Inputs are clips made by the test support, bare Matroska headers
 * that state chosen sizes and lengths, and a folder of stored fuzzer findings. The last test
 * checks the codec probe, whose lists depend on the machine, so it tests how they relate and a few
 * codecs it counts on.
 */
#include "platform/media/media_file.h"

#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exec/clock.h"
#include "platform/media/codec_probe.h"
#include "platform/media/media_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::media {
namespace {

using testing::ClipSpec;

TEST(MediaProbeTest, ReadsTheTracksAFileStates) {
  tolvane::testing::TempDir dir("media-probe");
  exec::SystemClock clock;
  testing::writeClip(dir / "a.mp4", ClipSpec{.seconds = 1, .width = 96, .height = 64, .rotation = 90});
  const MediaInfo info = probe(dir / "a.mp4", MediaLimits{}, clock);
  // Stops the test here if a track is missing, since the lines below dereference both optionals.
  ASSERT_TRUE(info.video && info.audio);
  EXPECT_EQ(info.video->codec, "h264");
  EXPECT_EQ(info.video->width, 96);
  EXPECT_EQ(info.video->rotationDegrees, 90);
  // The coded size stays 96 x 64 while the quarter turn swaps the sides for display, so the shown
  // width is the coded height.
  EXPECT_EQ(info.video->displayWidth(), 64);
  EXPECT_NEAR(info.video->frameRate, 25, 0.01);
  EXPECT_EQ(info.audio->codec, "aac");
  EXPECT_EQ(info.audio->channels, 2);
  EXPECT_NEAR(info.durationSeconds, 1.0, 0.1);

  testing::writeClip(dir / "b.mp4", ClipSpec{.seconds = 1, .video = "vp9", .audio = "opus"});
  const MediaInfo vp9 = probe(dir / "b.mp4", MediaLimits{}, clock);
  EXPECT_EQ(vp9.video->codec, "vp9");
  EXPECT_EQ(vp9.audio->codec, "opus");
}

// Headers that state a size or a length over the limits are refused from the
// header alone: these files hold no frame that could be decoded.
TEST(MediaProbeTest, RefusesFromTheHeaderBeforeDecoding) {
  tolvane::testing::TempDir dir("media-limits");
  exec::SystemClock clock;
  struct Case {
    const char* name;
    std::int64_t width, height;
    double seconds;
    MediaError::Kind kind;
    // Text the error message must contain, which shows that the refusal came from the expected
    // limit and not from another one of the same kind.
    const char* words;
  } cases[] = {
      {"huge.mkv", 100'000, 100'000, 10, MediaError::Kind::outsideLimits, "100000 x 100000 pixels"},
      {"wide.mkv", 8'193, 100, 10, MediaError::Kind::outsideLimits, "8193 x 100"},
      {"long.mkv", 640, 480, 3'600'000, MediaError::Kind::outsideLimits, "lasts 3600000 seconds"},
      {"day.mkv", 8'192, 8'192, 86'400, MediaError::Kind::unreadable, ""},  // at the limits: read, no frames
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeMatroskaHeader(dir / c.name, c.width, c.height, c.seconds);
    try {
      const MediaInfo info = probe(dir / c.name, MediaLimits{}, clock);
      // The file exactly at the limits may be returned or refused as unreadable, depending on what
      // FFmpeg makes of a file without frames. Getting here is wrong only for the cases that
      // expect outsideLimits.
      EXPECT_EQ(c.kind, MediaError::Kind::unreadable) << "accepted";
      ASSERT_TRUE(info.video);
      EXPECT_EQ(info.video->width, c.width);
    } catch (const MediaError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
    }
  }

  std::ofstream(dir / "empty.mp4").close();
  std::ofstream(dir / "text.mp4") << "not a movie at all";
  // The three names reach the same error kind by different ways: a size of zero, content FFmpeg
  // cannot open, and a path that is not there.
  for (const char* name : {"empty.mp4", "text.mp4", "missing.mp4"}) {
    try {
      probe(dir / name, MediaLimits{}, clock);
      ADD_FAILURE() << name << " accepted";
    } catch (const MediaError& error) {
      EXPECT_EQ(error.kind(), MediaError::Kind::unreadable) << name;
    }
  }
  testing::writeClip(dir / "small.mp4", ClipSpec{.seconds = 1});
  MediaLimits tight;
  // A real clip is larger than 100 bytes, so a file that passes under the default limits is
  // refused here on size alone.
  tight.maximumFileBytes = 100;
  EXPECT_THROW(probe(dir / "small.mp4", tight, clock), MediaError);
}

// A file's bytes in memory are read as its path is. The media probe fuzzer's
// findings (headers whose sizes ask FFmpeg for a gigabyte or more) are
// refused either way, FFmpeg's allocations being bounded.
TEST(MediaProbeTest, ReadsBytesInMemoryAsTheirFile) {
  tolvane::testing::TempDir dir("media-memory");
  exec::SystemClock clock;
  // Opened in binary mode and read through stream buffer iterators, which skip no whitespace, so
  // the vector holds the file byte for byte.
  const auto bytesOf = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  testing::writeClip(dir / "a.mp4", ClipSpec{.seconds = 1, .width = 96, .height = 64, .rotation = 90});
  const MediaInfo fromFile = probe(dir / "a.mp4", MediaLimits{}, clock);
  const std::vector<std::uint8_t> clip = bytesOf(dir / "a.mp4");
  const MediaInfo fromBytes = probe(std::span<const std::uint8_t>(clip), MediaLimits{}, clock);
  ASSERT_TRUE(fromBytes.video && fromBytes.audio);
  EXPECT_EQ(fromBytes.video->codec, fromFile.video->codec);
  EXPECT_EQ(fromBytes.video->width, fromFile.video->width);
  EXPECT_EQ(fromBytes.video->rotationDegrees, 90);
  EXPECT_EQ(fromBytes.audio->channels, fromFile.audio->channels);
  // Exact equality is fair because both forms end in the same shared code and derive the length
  // from the same stated duration.
  EXPECT_DOUBLE_EQ(fromBytes.durationSeconds, fromFile.durationSeconds);

  // The folder's path is a macro set by the build. Each finding is tried by path and from memory,
  // and the trace names the file when one fails.
  for (const auto& entry : std::filesystem::directory_iterator(TOLVANE_MEDIA_FUZZ_REGRESSIONS)) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_THROW(probe(entry.path(), MediaLimits{}, clock), MediaError);
    const std::vector<std::uint8_t> bytes = bytesOf(entry.path());
    EXPECT_THROW(probe(std::span<const std::uint8_t>(bytes), MediaLimits{}, clock), MediaError);
  }
  // Unbounded, the WAV alone took this process past a gigabyte.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in kilobytes, so the bound is 512 MiB. It is the peak of the whole
  // process so far: it has to be read after the loop, and earlier tests in the same run count
  // towards it.
  EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak resident kilobytes";
  // An empty span is refused before FFmpeg is given anything to open.
  EXPECT_THROW(probe(std::span<const std::uint8_t>(), MediaLimits{}, clock), MediaError);
}

TEST(CodecProbeTest, ListsTheEncodersAndDecodersThatOpen) {
  const CodecSupport support = probeVideoCodecs();
  // Guards the front() call below, which is undefined on an empty vector.
  ASSERT_FALSE(support.encoders.empty());
  EXPECT_EQ(support.encoders.front(), "h264");  // libx264 is installed with FFmpeg
  for (const auto& name : support.encoders) EXPECT_TRUE(name == "h264" || name == "hevc" || name == "prores") << name;
  EXPECT_NE(std::find(support.decoders.begin(), support.decoders.end(), "vp9"), support.decoders.end());
  EXPECT_EQ(support.decoders.front(), "h264");
  // Hardware encoders are listed among the encoders, with the node they open on.
  for (const auto& name : support.hardwareEncoders) {
    EXPECT_TRUE(name == "h264" || name == "hevc") << name;
    // A hardware encoder adds no codec of its own: its name must also be in the general list, so
    // callers can choose from that list alone.
    EXPECT_NE(std::find(support.encoders.begin(), support.encoders.end(), name), support.encoders.end()) << name;
  }
  // Both are empty or neither is: a device is named exactly when at least one hardware encoder was
  // found.
  EXPECT_EQ(support.hardwareEncoders.empty(), support.hardwareDevice.empty());
  // Without a render node the software encoders alone are listed.
  const CodecSupport software = probeVideoCodecs("");
  EXPECT_TRUE(software.hardwareEncoders.empty());
  EXPECT_TRUE(software.hardwareDevice.empty());
  // H.264 still leads the list with hardware left out, so its place there does not depend on a
  // render node.
  EXPECT_EQ(software.encoders.front(), "h264");
}

}  // namespace
}  // namespace tolvane::media
