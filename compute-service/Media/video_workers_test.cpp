/*
 * Runs the video workers on small real clips and checks the results with ffprobe, file modes and
 * directory listings, not just the workers' own figures. The fixture writes its clips into a
 * temporary directory and points TMPDIR there, so cleanup can be judged by what is left in the
 * scratch directory. Expected frame counts rest on clips of 25 frames a second. Refusal tests pass
 * each bad input through a helper that turns the thrown contract error into a comparable value.
 */
#include "compute-service/Media/video_workers.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/Execution/xpc_bounded_file_bundle.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/media/media_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::video {
namespace {

namespace fs = std::filesystem;
using media::testing::ClipSpec;

// Gives the kind of contract error that run throws, or nullopt when it returns normally, so a
// missing refusal shows up as a failed comparison. An exception of another type passes through and
// fails the test, which also pins down the error type a worker may raise.
template <class Error, class Run>
std::optional<Error> raised(const Run& run) {
  try {
    run();
  } catch (const contracts::KindContractError<Error>& error) {
    return error.kind();
  }
  return std::nullopt;
}

class VideoWorkersTest : public ::testing::Test {
 protected:
  // dir_ already exists here because members are built before the constructor body. TMPDIR has to
  // be set before the scratch directory is asked for on the next line.
  VideoWorkersTest() {
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    fs::create_directories(ComputeServicePrivateScratch::directory());
  }
  // The body runs before the members are destroyed, so TMPDIR stops naming dir_ before dir_ itself
  // goes.
  ~VideoWorkersTest() override { ::unsetenv("TMPDIR"); }

  fs::path clip(const std::string& name, const ClipSpec& spec) {
    media::testing::writeClip(dir_ / name, spec);
    return dir_ / name;
  }
  static unsigned mode(const fs::path& file) {
    // Zeroed first, so if stat fails the mode reads 0 and matches neither 0600 nor 0700.
    struct stat status {};
    ::stat(file.c_str(), &status);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return status.st_mode & 07777;
  }
  // Lists the top level only. The iterator throws on a missing directory, which is why the
  // constructor creates it.
  std::vector<fs::path> scratchEntries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(ComputeServicePrivateScratch::directory())) entries.push_back(entry.path());
    return entries;
  }

  tolvane::testing::TempDir dir_{"video-workers"};
  exec::SystemClock clock_;
};

TEST_F(VideoWorkersTest, TranscodesToTheRequestedCodecIntoAPrivateMovie) {
  // Neither source codec is one the output may keep: the video has to become hevc and the opus
  // track aac.
  const fs::path source = clip("in.mp4", {.seconds = 2, .width = 192, .height = 108, .video = "vp9", .audio = "opus"});
  const auto result = SystemVTTranscodeWorker::execute({"t1", "hevc", 800}, source, clock_);
  EXPECT_EQ(result.outputURL.parent_path(), ComputeServicePrivateScratch::directory());
  EXPECT_TRUE(result.outputURL.filename().string().starts_with("tv-xpc-vt-output-"));
  EXPECT_EQ(result.outputURL.extension(), ".mov");
  EXPECT_EQ(mode(result.outputURL), 0600u);
  EXPECT_EQ(result.outputBytes, static_cast<std::int64_t>(fs::file_size(result.outputURL)));
  const auto probed = media::testing::ffprobe(result.outputURL);
  EXPECT_EQ(probed.videoCodec, "hevc");
  EXPECT_EQ(probed.width, 192);
  // 2 s at 25 frames a second is 50, so a frame dropped or doubled at either end of the encode
  // would show.
  EXPECT_EQ(probed.frames, 50);
  EXPECT_EQ(probed.audioCodec, "aac");
  EXPECT_NEAR(result.outputSeconds, 2.0, 0.1);
  EXPECT_GE(result.durationSeconds, 0.0);

  // An empty audio name makes a clip without a sound track, and the output must then have none
  // either.
  const auto prores = SystemVTTranscodeWorker::execute({"t2", "prores", 100'000}, clip("p.mp4", {.seconds = 1, .audio = ""}), clock_);
  EXPECT_EQ(media::testing::ffprobe(prores.outputURL).videoCodec, "prores");
  EXPECT_TRUE(media::testing::ffprobe(prores.outputURL).audioCodec.empty());
}

TEST_F(VideoWorkersTest, TranscodeRefusalsLeaveNothingBehind) {
  using Error = XPCVTTranscodeContractError;
  // A sound clip, so in the two codec checks the codec name is the only thing that can be refused.
  const fs::path good = clip("in.mp4", {.seconds = 1});
  // Only headers are written, which is enough because the limits are checked before decoding:
  // 100,000 pixels a side is over the 8,192 allowed.
  media::testing::writeMatroskaHeader(dir_ / "huge.mkv", 100'000, 100'000, 10);
  media::testing::writeMatroskaHeader(dir_ / "long.mkv", 640, 480, 3'600'000);
  media::testing::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", (dir_ / "a.m4a").string()});
  EXPECT_EQ(raised<Error>([&] { SystemVTTranscodeWorker::execute({"t", "av1", 1000}, good, clock_); }), Error::unavailableHardware);
  // Codec names are matched by case: "H264" is refused although "h264" is accepted.
  EXPECT_EQ(raised<Error>([&] { SystemVTTranscodeWorker::execute({"t", "H264", 1000}, good, clock_); }), Error::unavailableHardware);
  for (const char* name : {"huge.mkv", "long.mkv", "a.m4a", "missing.mov"})
    EXPECT_EQ(raised<Error>([&] { SystemVTTranscodeWorker::execute({"t", "h264", 1000}, dir_ / name, clock_); }), Error::invalidInput)
        << name;
  // Checked once after all the refusals, so a leftover from any one of them fails here.
  EXPECT_TRUE(scratchEntries().empty());
}

TEST_F(VideoWorkersTest, ThumbnailsComeFromTheMiddleOfEqualStretchesScaledAndUpright) {
  const fs::path wide = clip("wide.mp4", {.seconds = 4, .width = 1280, .height = 720, .audio = ""});
  const auto result = SystemAVThumbnailWorker::execute({"t1", "mp4", 4}, wide, clock_);
  EXPECT_EQ(result.thumbnailCount, 4);
  const json::Json document = json::parse(result.inlineResultJSON);
  EXPECT_EQ(document["object"], "av.thumbnail.result");
  EXPECT_EQ(document["usage"]["images"], 4);
  ASSERT_EQ(document["thumbnails"].size(), 4u);
  // 4 s in four stretches of 1 s have their middles at 0.5, 1.5, 2.5 and 3.5.
  const double expected[] = {0.5, 1.5, 2.5, 3.5};
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Json& thumbnail = document["thumbnails"][i];
    EXPECT_DOUBLE_EQ(thumbnail["t_seconds"].get<double>(), expected[i]);
    // 1280 x 720 is halved to bring the longer side to the 640 limit, which keeps the shape at 640
    // x 360.
    EXPECT_EQ(thumbnail["width"], 640);
    EXPECT_EQ(thumbnail["height"], 360);
    const auto jpeg = json::base64Decode(thumbnail["image_b64"].get<std::string>()).value();
    ASSERT_GT(jpeg.size(), 2u);
    // A JPEG stream starts with the bytes FF D8.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
  }
  const auto portrait = SystemAVThumbnailWorker::execute(
      {"t2", "mp4", 1}, clip("p.mp4", {.seconds = 1, .width = 320, .height = 240, .audio = "", .rotation = 90}), clock_);
  const json::Json turned = json::parse(portrait.inlineResultJSON)["thumbnails"][0];
  // The 320 x 240 frame is turned by its rotation tag, so width and height swap. Both are under
  // 640 and stay as they are: small frames are not enlarged.
  EXPECT_EQ(turned["width"], 240);
  EXPECT_EQ(turned["height"], 320);
  EXPECT_DOUBLE_EQ(turned["t_seconds"].get<double>(), 0.5);

  using Error = XPCAVThumbnailContractError;
  media::testing::writeMatroskaHeader(dir_ / "huge.mkv", 100'000, 100'000, 10);
  media::testing::writeMatroskaHeader(dir_ / "long.mkv", 640, 480, 3'600'000);
  for (const char* name : {"huge.mkv", "long.mkv"})
    EXPECT_EQ(raised<Error>([&] { SystemAVThumbnailWorker::execute({"t", "mp4", 2}, dir_ / name, clock_); }), Error::invalidInput);
}

class ComposeTest : public VideoWorkersTest {
 protected:
  // Each call writes to the same path, so a new bundle replaces the one an earlier call returned.
  fs::path bundle(const std::vector<fs::path>& clips) {
    const fs::path file = dir_ / "clips.bundle";
    fs::remove(file);
    XPCBoundedFileBundle::pack(clips, file, 8, 4'294'967'296);
    return file;
  }
  // Looks only at compose working directories, by their name prefix; other scratch entries do not
  // count.
  std::vector<fs::path> composeFolders() const {
    std::vector<fs::path> found;
    for (const fs::path& entry : scratchEntries())
      if (entry.filename().string().starts_with("tv-xpc-av-compose-")) found.push_back(entry);
    return found;
  }
};

TEST_F(ComposeTest, TrimsAndJoinsClipsCopiedOrReencoded) {
  // A key frame every 5 frames is one every 0.2 s, so the cut at 0.4 s below falls on a key frame
  // and copied packets can start exactly there.
  const fs::path a = clip("a.mp4", {.seconds = 2, .keyFrameInterval = 5});
  const fs::path b = clip("b.mp4", {.seconds = 2, .keyFrameInterval = 5, .pattern = 1});
  const fs::path clips = bundle({a, b});
  // A missing end means up to the end of the clip. The ranges give 1.0 s and 2.0 s, hence 3.0 s
  // and 25 + 50 frames.
  XPCAVComposeRequest request{"t1", {{0.4, 1.4}, {0, std::nullopt}}, "passthrough", false};
  const auto copied = SystemAVComposeWorker::execute(request, clips, clock_);
  EXPECT_EQ(copied.outputURL.filename(), "compose.mov");
  EXPECT_EQ(copied.outputURL.parent_path(), copied.cleanupURL);
  EXPECT_EQ(mode(copied.outputURL), 0600u);
  EXPECT_EQ(mode(copied.cleanupURL), 0700u);
  EXPECT_NEAR(copied.outputSeconds, 3.0, 0.1);
  EXPECT_EQ(copied.width, 160);
  EXPECT_EQ(copied.height, 120);
  auto probed = media::testing::ffprobe(copied.outputURL);
  EXPECT_EQ(probed.frames, 25 + 50);
  EXPECT_EQ(probed.audioCodec, "aac");
  // Only the movie remains in the working directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(copied.cleanupURL), fs::directory_iterator()), 1);

  request.preset = "high";
  request.mute = true;
  // 0.3 s lies between the key frames at 0.2 and 0.4, so an exact cut needs re-encoding. The end
  // at 5.0 is past the 2 s clip and is cut back to it: 0.8 s + 1.0 s = 1.8 s, or 20 + 25 frames.
  request.clips = {{0.3, 1.1}, {1.0, 5.0}};
  // Reads the same bundle a second time, so the worker must leave its input bundle in place.
  const auto encoded = SystemAVComposeWorker::execute(request, clips, clock_);
  EXPECT_EQ(encoded.outputURL.filename(), "compose.mp4");
  probed = media::testing::ffprobe(encoded.outputURL);
  EXPECT_EQ(probed.videoCodec, "h264");
  EXPECT_EQ(probed.frames, 20 + 25);
  EXPECT_TRUE(probed.audioCodec.empty());
  EXPECT_NEAR(encoded.outputSeconds, 1.8, 0.1);
}

TEST_F(ComposeTest, RefusalsLeaveNeitherClipsNorWorkingDirectory) {
  using Error = XPCAVComposeContractError;
  const fs::path a = clip("a.mp4", {.seconds = 2});
  const fs::path clips = bundle({a});
  struct Case {
    std::vector<XPCAVComposeRequest::Clip> ranges;
    Error error;
  } cases[] = {
      {{{2.0, std::nullopt}}, Error::invalidInput},  // start at the duration
      {{{1.0, 1.0}}, Error::invalidInput},
      {{{0, std::nullopt}, {0, std::nullopt}}, Error::malformedResponse},  // two clips, one file
  };
  for (const Case& c : cases)
    EXPECT_EQ(raised<Error>([&] { SystemAVComposeWorker::execute({"t", c.ranges, "high", false}, clips, clock_); }), c.error);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // worker reads it. The failed unpacking must surface as the compose error.
  std::ofstream(dir_ / "broken.bundle") << "TVXPCFB1 broken";
  EXPECT_EQ(raised<Error>([&] { SystemAVComposeWorker::execute({"t", {{0, std::nullopt}}, "high", false}, dir_ / "broken.bundle", clock_); }),
            Error::invalidInput);
  media::testing::writeMatroskaHeader(dir_ / "huge.mkv", 100'000, 100'000, 10);
  // Replaces the bundle that clips names, so it has to come after the cases that use it.
  EXPECT_EQ(raised<Error>([&] { SystemAVComposeWorker::execute({"t", {{0, std::nullopt}}, "high", false}, bundle({dir_ / "huge.mkv"}), clock_); }),
            Error::invalidInput);
  EXPECT_TRUE(composeFolders().empty());
}

TEST(VisionVideoFrameSamplerTest, SampleTimesAreAddedUpToTheCap) {
  struct Case {
    double duration, interval;
    std::int64_t maximumIndex;
    std::size_t count;
    double last;
  } cases[] = {{1.0, 0.25, 120, 4, 0.75}, {0.2, 0.5, 120, 1, 0.0}, {100, 0.25, 120, 121, 30.0}, {3599.5, 1.0, 3599, 3600, 3599}};
  for (const Case& c : cases) {
    const auto times = VisionVideoFrameSampler::sampleTimes(c.duration, c.interval, c.maximumIndex);
    ASSERT_EQ(times.size(), c.count) << c.duration;
    EXPECT_EQ(times.front(), 0.0);
    EXPECT_DOUBLE_EQ(times.back(), c.last);
  }
}

TEST_F(VideoWorkersTest, TheSamplerHandsOnEveryFrameItCanTakeInOrder) {
  const fs::path file = clip("s.mp4", {.seconds = 2, .width = 960, .height = 540, .audio = ""});
  const double duration = VisionVideoFrameSampler::duration(file, clock_);
  EXPECT_NEAR(duration, 2.0, 0.05);
  std::vector<double> seen;
  VisionVideoFrameSampler::forEachFrame(file, duration, 0.5, 120, [&](double t, const media::Image& image) {
    seen.push_back(t);
    EXPECT_EQ(image.width, 480);
    EXPECT_EQ(image.height, 270);
  }, clock_);
  // Multiples of 0.5 are exact in binary, so plain equality holds. Should the stated duration be
  // slightly over 2 s, the time 2.0 has no frame and is skipped.
  EXPECT_EQ(seen, (std::vector<double>{0, 0.5, 1.0, 1.5}));
}

}  // namespace
}  // namespace tolvane::video
