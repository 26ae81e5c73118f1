/*
 * Writes small clips with known frame counts, runs them through assemble() and reads the results
 * back with ffprobe, so the written file is checked as well as the returned AssemblyResult. The
 * cases cover re-encoding, copied ranges, a split joined again, the choice of encoder and
 * refusals. The fixture supplies the folder, the clock and default limits. Outputs that are kept
 * need names of their own within a test, because assemble() refuses a path that exists.
 */
#include "platform/media/media_assembly.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/exec/clock.h"
#include "platform/media/codec_probe.h"
#include "platform/media/media_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::media {
namespace {

namespace fs = std::filesystem;
using testing::ClipSpec;

class MediaAssemblyTest : public ::testing::Test {
 protected:
  AssemblyResult assembleInto(const fs::path& output, const std::vector<Segment>& segments, const AssemblyOptions& options) {
    return assemble(segments, output, options, MediaLimits{}, clock_);
  }
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  // The struct starts zeroed, so a missing file gives 0 and cannot pass for 0600.
  static unsigned mode(const fs::path& file) {
    struct stat status {};
    ::stat(file.c_str(), &status);
    return status.st_mode & 07777;
  }

  // GoogleTest builds a new fixture for each test, so names such as out.mov can recur from test to
  // test without meeting the refusal of existing paths.
  tolvane::testing::TempDir dir_{"media-assembly"};
  exec::SystemClock clock_;
};

TEST_F(MediaAssemblyTest, TranscodesVP9AndOpusToH264AndAAC) {
  testing::writeClip(dir_ / "in.mp4", ClipSpec{.seconds = 2, .width = 128, .height = 96, .video = "vp9", .audio = "opus"});
  AssemblyOptions options{.container = "mov", .encode = VideoEncoding{"h264", 500'000}};
  const AssemblyResult result = assembleInto(dir_ / "out.mov", {{dir_ / "in.mp4"}}, options);
  EXPECT_EQ(mode(dir_ / "out.mov"), 0600u);
  const testing::Probed probed = testing::ffprobe(dir_ / "out.mov");
  EXPECT_EQ(probed.videoCodec, "h264");
  EXPECT_EQ(probed.width, 128);
  EXPECT_EQ(probed.height, 96);
  // Two seconds give 50 frames, so a clip that sets no rate of its own runs at 25 frames a second.
  // The counts in the tests below rest on that.
  EXPECT_EQ(probed.frames, 50);
  EXPECT_EQ(result.videoFrames, 50);
  EXPECT_EQ(probed.audioCodec, "aac");
  EXPECT_EQ(probed.audioChannels, 2);
  // The container's length gets a wider tolerance than the timeline's: AAC is stored in whole
  // frames of 1024 samples, about 23 ms at 44.1 kHz, so sound need not end exactly with the
  // picture.
  EXPECT_NEAR(probed.durationSeconds, 2.0, 0.1);
  EXPECT_NEAR(result.seconds, 2.0, 0.05);
  EXPECT_TRUE(result.hasAudio);
}

TEST_F(MediaAssemblyTest, CopiedRangesStartAtKeyFramesAndKeepTheFirstRotation) {
  // At 24 frames a second a key frame every 12 frames falls each half second, so the cut at 0.5 s
  // lies on one and the copy has no earlier frames to take in.
  testing::writeClip(dir_ / "a.mp4", ClipSpec{.seconds = 2, .fps = 24, .keyFrameInterval = 12, .rotation = 90});
  testing::writeClip(dir_ / "b.mp4", ClipSpec{.seconds = 2, .fps = 24, .keyFrameInterval = 12, .pattern = 1});
  const AssemblyResult result = assembleInto(dir_ / "out.mov", {{dir_ / "a.mp4", 0.5, 1.5}, {dir_ / "b.mp4", 0, {}}},
                                             AssemblyOptions{.container = "mov"});
  const testing::Probed probed = testing::ffprobe(dir_ / "out.mov");
  // The range from 0.5 to 1.5 s holds 24 frames and the whole second clip 48: 72 frames, or 3.0 s.
  EXPECT_EQ(probed.frames, 24 + 48);
  EXPECT_NEAR(result.seconds, 3.0, 0.05);
  EXPECT_EQ(result.rotationDegrees, 90);
  // The result states the size as shown: the quarter turn makes 160 x 120 into 120 x 160.
  EXPECT_EQ(result.width, 120);
  EXPECT_EQ(result.height, 160);
  // Compared with the source as ffprobe reports it, not with 90, so the test does not depend on
  // the sign ffprobe gives a rotation. The next check rules out both being 0.
  EXPECT_EQ(probed.rotation, testing::ffprobe(dir_ / "a.mp4").rotation);
  EXPECT_NE(probed.rotation, 0);
  EXPECT_EQ(probed.audioCodec, "aac");
}

TEST_F(MediaAssemblyTest, ChunksCopiedApartJoinBackToTheSameFrames) {
  // With a key frame every 25 frames, at 0, 1 and 2 s, each one-second chunk starts on its own key
  // frame. A wider interval would make the copied chunks start earlier and overlap.
  testing::writeClip(dir_ / "src.mp4", ClipSpec{.seconds = 3, .keyFrameInterval = 25});
  std::vector<Segment> chunks;
  for (int i = 0; i < 3; ++i) {
    const fs::path chunk = dir_ / ("chunk" + std::to_string(i) + ".mp4");
    assembleInto(chunk, {{dir_ / "src.mp4", static_cast<double>(i), static_cast<double>(i + 1)}}, {.container = "mp4"});
    EXPECT_EQ(testing::ffprobe(chunk).frames, 25);
    // A segment given only a file runs from 0 to the file's end, so the join takes each chunk
    // whole.
    chunks.push_back({chunk});
  }
  assembleInto(dir_ / "joined.mp4", chunks, {.container = "mp4"});
  // Equal hashes over the whole sequence show that no frame was lost, repeated or reordered at the
  // two joins, which a frame count alone would not.
  EXPECT_EQ(testing::frameHashes(dir_ / "joined.mp4"), testing::frameHashes(dir_ / "src.mp4"));
}

TEST_F(MediaAssemblyTest, ReencodedClipsMeetAtExactFramesWithSilenceForAClipWithoutSound) {
  testing::writeClip(dir_ / "a.mp4", ClipSpec{.seconds = 2, .width = 160, .height = 120});
  testing::writeClip(dir_ / "b.mp4", ClipSpec{.seconds = 2, .width = 320, .height = 240, .video = "vp9", .audio = ""});
  const AssemblyResult result =
      assembleInto(dir_ / "out.mp4", {{dir_ / "a.mp4", 0.4, 1.2}, {dir_ / "b.mp4", 1.0, {}}},
                   AssemblyOptions{.container = "mp4", .encode = VideoEncoding{"h264"}});
  const testing::Probed probed = testing::ffprobe(dir_ / "out.mp4");
  // From 0.4 to 1.2 s is 0.8 s, or 20 frames; from 1.0 s to the end of the second clip is 25.
  // Together they last 1.8 s, and the width stays that of the first clip.
  EXPECT_EQ(probed.frames, 20 + 25);
  EXPECT_EQ(probed.width, 160);
  EXPECT_EQ(probed.audioCodec, "aac");
  EXPECT_NEAR(result.seconds, 1.8, 0.05);
  EXPECT_NEAR(probed.durationSeconds, 1.8, 0.1);
}

// The encoder is chosen when the job runs: a folder without a render node
// that opens (none at all, or a plain file by a render node's name) leaves
// the software encoder, and ProRes has no hardware encoder anywhere.
TEST_F(MediaAssemblyTest, WithoutARenderNodeThatOpensTheVideoIsEncodedInSoftware) {
  testing::writeClip(dir_ / "in.mp4", ClipSpec{.seconds = 1, .width = 128, .height = 96});
  fs::create_directories(dir_ / "fake-dri");
  std::ofstream(dir_ / "fake-dri" / "renderD128") << "not a device";
  struct Case {
    const char* codec;
    fs::path devices;
    const char* encoder;
    const char* probed;
  } cases[] = {
      {"h264", "", "libx264", "h264"},
      {"h264", dir_ / "fake-dri", "libx264", "h264"},
      {"h264", dir_ / "no-such-folder", "libx264", "h264"},
      {"prores", "/dev/dri", "prores_ks", "prores"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path out = dir_ / ("out-" + std::to_string(++n) + ".mov");
    VideoEncoding encoding{c.codec, 400'000};
    // Replaces the default /dev/dri, which on a machine with a working render node would select a
    // hardware encoder and fail the libx264 cases.
    encoding.hardwareDevices = c.devices;
    const AssemblyResult result = assembleInto(out, {{dir_ / "in.mp4"}}, {.container = "mov", .encode = encoding});
    EXPECT_EQ(result.videoEncoder, c.encoder) << c.devices;
    const testing::Probed probed = testing::ffprobe(out);
    EXPECT_EQ(probed.videoCodec, c.probed);
    EXPECT_EQ(probed.frames, 25);
  }
  EXPECT_EQ(assembleInto(dir_ / "copied.mov", {{dir_ / "in.mp4"}}, {.container = "mov"}).videoEncoder, "");
}

// Where this machine has a VA-API device the probe lists hardware encoders
// for, each of them writes the transcode.
TEST_F(MediaAssemblyTest, OnARenderNodeThatOpensH264AndHEVCAreEncodedInHardware) {
  const CodecSupport support = probeVideoCodecs();
  // An empty list means there is nothing to exercise here, so the test is reported as skipped
  // instead of passing without a check.
  if (support.hardwareEncoders.empty())
    GTEST_SKIP() << "no VA-API render node (/dev/dri/renderD*) with a working encoder on this machine";
  testing::writeClip(dir_ / "in.mp4", ClipSpec{.seconds = 2, .width = 320, .height = 240, .video = "vp9", .audio = "opus"});
  for (const std::string& codec : support.hardwareEncoders) {
    const fs::path out = dir_ / ("hw-" + codec + ".mp4");
    const AssemblyResult result =
        assembleInto(out, {{dir_ / "in.mp4"}}, {.container = "mp4", .encode = VideoEncoding{codec, 800'000}});
    EXPECT_EQ(result.videoEncoder, codec + "_vaapi");
    const testing::Probed probed = testing::ffprobe(out);
    EXPECT_EQ(probed.videoCodec, codec);
    EXPECT_EQ(probed.width, 320);
    EXPECT_EQ(probed.height, 240);
    EXPECT_EQ(probed.frames, 50);
    EXPECT_EQ(probed.audioCodec, "aac");
  }
}

TEST_F(MediaAssemblyTest, RefusalsLeaveNoOutput) {
  testing::writeClip(dir_ / "a.mp4", ClipSpec{.seconds = 1});
  testing::writeClip(dir_ / "b.mp4", ClipSpec{.seconds = 1, .width = 320, .height = 240});
  // An audio-only file: withVideo is left at true, so the missing video track has to be reported
  // as noVideoTrack.
  testing::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", (dir_ / "a.m4a").string()});
  struct Case {
    std::vector<Segment> segments;
    AssemblyOptions options;
    MediaError::Kind kind;
  } cases[] = {
      {{{dir_ / "a.mp4"}, {dir_ / "b.mp4"}}, {.container = "mov"}, MediaError::Kind::incompatible},
      {{{dir_ / "a.m4a"}}, {.container = "mov"}, MediaError::Kind::noVideoTrack},
      {{{dir_ / "missing.mp4"}}, {.container = "mov"}, MediaError::Kind::unreadable},
      {{{dir_ / "a.mp4"}}, {.container = "mov", .encode = VideoEncoding{"av1"}}, MediaError::Kind::encoderUnavailable},
  };
  // The cases share one output path, so the check after each try shows that the failed run left
  // nothing there for the next one to meet.
  for (const Case& c : cases) {
    try {
      assembleInto(dir_ / "out.mov", c.segments, c.options);
      ADD_FAILURE() << "accepted";
    } catch (const MediaError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
    }
    EXPECT_FALSE(fs::exists(dir_ / "out.mov"));
  }
  // An existing file is never overwritten.
  std::ofstream(dir_ / "taken.mov") << "x";
  EXPECT_THROW(assembleInto(dir_ / "taken.mov", {{dir_ / "a.mp4"}}, {.container = "mov"}), MediaError);
  // The one byte written above is still the whole content, so the refusal neither truncated nor
  // removed a file that assemble() had not created.
  EXPECT_EQ(fs::file_size(dir_ / "taken.mov"), 1u);
}

}  // namespace
}  // namespace tolvane::media
