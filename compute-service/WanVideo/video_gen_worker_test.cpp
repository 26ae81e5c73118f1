// The worker over a tiny snapshot in the published layout: memory admission
// before anything is read, the pin, the source image, the MP4 and keyframes
// it leaves in the scratch directory, and what a failure leaves behind.
#include "compute-service/WanVideo/video_gen_worker.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "compute-service/WanVideo/wan_checkpoint_test_support.h"
#include "packages/sabledraw/image.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/cancellation_error.h"
#include "platform/media/media_test_support.h"
#include "test-support/filesystem/temp_dir.h"
#include "app/Execution/contract_error_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using VideoGenError = XPCVideoGenerationContractError;

// A one-file descriptor in which only the revision varies, so a test can present a snapshot other
// than the pin without changing anything else.
ModelSnapshotDescriptor descriptorOf(std::string revision = std::string(kWanPinnedRevision)) {
  std::vector<ModelSnapshotDescriptor::File> files = {{"vae/x.safetensors", std::string(64, 'b'), 1, {}, {}, {}, {}}};
  // The tree digest is taken while files is still intact; the return statement moves the list
  // away.
  const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
  return ModelSnapshotDescriptor(std::string(kWanFramework), std::string(kWanModelRepo), std::move(revision),
                                 std::move(files), tree);
}

// Runs the call and yields the numeric code of the contract error it throws, with the error type
// fixed so each check names just the enumerator.
template <class Call>
int errorCode(Call call) { return testing::contractErrorCode<VideoGenError>(call); }

// Reads raw bytes through a stream buffer iterator, which skips no whitespace, so size and digest
// can be compared with the response. A file that cannot be opened reads as empty.
std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VideoGenerationAdmission, EstimateTermsAndTheSeventyPercentBudget) {
  using W = SystemVideoGenerationWorker;
  // The pixel term wins here: 1.5 + 9.5 · 901,120 / 399,360 is about 22.94, while 31 · 22 · 40 =
  // 27,280 latent tokens give only about 15.96.
  EXPECT_NEAR(W::estimatedPeakGB(1280, 704, 121), 1.5 + 9.5 * 1280 * 704 / 399'360.0, 1e-9);
  // The token term wins here: 21 · 15 · 26 = 8,190 tokens give 10.5 + 1.638 = 12.138, against
  // exactly 11.0 from the pixel term.
  EXPECT_NEAR(W::estimatedPeakGB(832, 480, 81), 12.138, 1e-9);
  // Both terms fall short (about 10.53 and 3.06), so the floor of 12 is returned, and exactly.
  EXPECT_EQ(W::estimatedPeakGB(256, 256, 5), 12.0);
}

class VideoGenerationWorkerTest : public ::testing::Test {
 protected:
  // The snapshot is written once for the whole suite; each test works on copies of it and must
  // leave the original unchanged.
  static void SetUpTestSuite() {
    wan::testing::useOneComputeThread();
    model_ = new tolvane::testing::TempDir("video-gen-model");
    wan::testing::writeSnapshot(model_->path(), wan::Shapes::tiny(), 3);
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }

  // Replaces every outside dependency with a fixed one. The verify stub ignores the manifest text
  // and returns a descriptor with the given revision.
  VideoGenerationWorkerDependencies deps(std::string revision = std::string(kWanPinnedRevision)) {
    VideoGenerationWorkerDependencies d;
    d.verify = [revision](const std::string&) { return descriptorOf(revision); };
    d.materialize = [this](const ModelSnapshotDescriptor&) {
      const fs::path copy = work_.path() / "copy";
      // Without an overwrite option this copy throws when a file is already there, so a copy left
      // behind by one call would make the next one in the same test fail.
      fs::copy(model_->path(), copy, fs::copy_options::recursive);
      return copy;
    };
    d.monotonicNow = [] { return exec::MonotonicTime{}; };
    // 64 GiB is about 68.7 decimal gigabytes, far above the 12 GB floor, so memory refuses nothing
    // unless a test lowers it.
    d.physicalMemoryBytes = [] { return std::int64_t{64} << 30; };
    d.scratchDirectory = [this] { return work_.path() / "scratch"; };
    // Shapes and element type must match what SetUpTestSuite wrote: tiny networks saved as 32-bit
    // floats.
    d.shapes = wan::Shapes::tiny();
    d.dtype = array::ElementType::float32;
    return d;
  }

  static XPCVideoGenerationRequest request() {
    XPCVideoGenerationRequest r;
    r.taskID = "video.1";
    r.runtimeID = std::string(kVideoGenerationRuntimeID);
    r.modelID = std::string(kWanModelID);
    r.signedManifestJSON = "{}";
    r.prompt = "a cat at the sea";
    // Both sides are multiples of 32 and 5 is 4 · 1 + 1, so the geometry rules change nothing and
    // the probed MP4 can be compared with the request directly. Unequal sides also expose a swap
    // of width and height.
    r.width = 256;
    r.height = 288;
    r.frames = 5;
    r.steps = 2;
    r.guidanceScale = 4.0;
    r.seed = 9;
    return r;
  }

  std::vector<fs::path> scratchFiles() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(work_.path() / "scratch")) out.push_back(e.path());
    return out;
  }

  // The directory has to exist before a test runs, because the iterator in scratchFiles throws on
  // a missing one.
  void SetUp() override { fs::create_directories(work_.path() / "scratch"); }

  static tolvane::testing::TempDir* model_;
  tolvane::testing::TempDir work_{"video-gen-work"};
};
tolvane::testing::TempDir* VideoGenerationWorkerTest::model_ = nullptr;

TEST_F(VideoGenerationWorkerTest, AnMP4OfTheRequestWithItsDigestAndKeyframes) {
  std::vector<std::string> stages;
  const SystemVideoGenerationWorker::Result result = SystemVideoGenerationWorker::execute(
      request(), [&](std::string_view s, std::int64_t, std::int64_t) { stages.emplace_back(s); }, deps());
  const XPCVideoGenerationResponse& r = result.response;
  EXPECT_EQ(r.frames, 5);
  EXPECT_EQ(r.fps, 24);
  EXPECT_FALSE(r.imageConditioned);
  // Five frames are fewer than the six keyframes a longer clip gets, so each frame becomes one.
  EXPECT_EQ(r.keyframesJPEG.size(), 5u);
  EXPECT_EQ(r.modelRevision, kWanPinnedRevision);
  EXPECT_EQ(result.outputURL.parent_path(), work_.path() / "scratch");
  EXPECT_EQ(result.outputURL.filename().string().rfind("tv-xpc-video-", 0), 0u);
  const std::string bytes = fileBytes(result.outputURL);
  EXPECT_EQ(r.outputBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(r.outputSHA256, crypto::toHex(crypto::Sha256::hash(bytes)));
  struct stat status {};
  ASSERT_EQ(::stat(result.outputURL.c_str(), &status), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const media::testing::Probed probed = media::testing::ffprobe(result.outputURL);
  EXPECT_EQ(probed.videoCodec, "h264");
  EXPECT_EQ(probed.width, 256);
  EXPECT_EQ(probed.height, 288);
  EXPECT_EQ(probed.frames, 5);
  EXPECT_EQ(stages.front(), "encoding_text");
  EXPECT_EQ(stages.back(), "decoding");
  EXPECT_FALSE(fs::exists(work_.path() / "copy")) << "the private model copy is removed";
}

TEST_F(VideoGenerationWorkerTest, RefusalsLeaveNeitherTheCopyNorAFile) {
  XPCVideoGenerationRequest big = request();
  big.width = 832;
  big.height = 480;
  big.frames = 81;
  VideoGenerationWorkerDependencies small = deps();
  // 16 GiB is about 17.18 decimal gigabytes, and seventy percent of that is about 12.03, just
  // under the 12.138 this size needs.
  small.physicalMemoryBytes = [] { return std::int64_t{16} << 30; };
  EXPECT_EQ(errorCode([&] { SystemVideoGenerationWorker::execute(big, nullptr, small); }),
            static_cast<int>(VideoGenError::insufficientMemory));
  EXPECT_EQ(errorCode([&] { SystemVideoGenerationWorker::execute(request(), nullptr, deps(std::string(40, 'e'))); }),
            static_cast<int>(VideoGenError::invalidManifest));
  EXPECT_FALSE(fs::exists(work_.path() / "copy"));
  XPCVideoGenerationRequest image = request();
  image.sourceImage = std::string("not an image");
  EXPECT_EQ(errorCode([&] { SystemVideoGenerationWorker::execute(image, nullptr, deps()); }),
            static_cast<int>(VideoGenError::invalidSourceImage));
  XPCVideoGenerationRequest other = request();
  other.modelID = "wan2.1-other";
  EXPECT_EQ(errorCode([&] { SystemVideoGenerationWorker::execute(other, nullptr, deps()); }),
            static_cast<int>(VideoGenError::invalidModel));

  // The stop is requested from inside the progress callback at the last stage, so the cancellation
  // arrives after text encoding and denoising have already run.
  std::stop_source stop;
  EXPECT_THROW(SystemVideoGenerationWorker::execute(
                   request(),
                   [&](std::string_view s, std::int64_t, std::int64_t) {
                     if (s == "decoding") stop.request_stop();
                   },
                   deps(), stop.get_token()),
               exec::CancellationError);
  // The directory is shared by all the calls above, so this also covers the refused ones.
  EXPECT_TRUE(scratchFiles().empty()) << "a cancelled job leaves no MP4";
  EXPECT_FALSE(fs::exists(work_.path() / "copy"));
}

TEST_F(VideoGenerationWorkerTest, ASourceImageConditionsTheFirstFrame) {
  std::vector<std::uint8_t> rgb(300 * 200 * 3);
  // Dividing by 3 gives a pixel's three channels the same value, a grey ramp that wraps at 256.
  // The picture's proportions differ from those of the request, so it cannot be used unscaled.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i / 3) % 256);
  const std::vector<std::uint8_t> jpeg = sabledraw::Image(200, 300, 3, rgb).encodeJPEG(90);
  XPCVideoGenerationRequest r = request();
  r.sourceImage = std::string(jpeg.begin(), jpeg.end());
  std::vector<std::string> stages;
  const auto result = SystemVideoGenerationWorker::execute(
      r, [&](std::string_view s, std::int64_t, std::int64_t) { stages.emplace_back(s); }, deps());
  EXPECT_TRUE(result.response.imageConditioned);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "encoding_image"), stages.end());
  // The image conditions the first frame and adds none: the count stays at the requested 5.
  EXPECT_EQ(media::testing::ffprobe(result.outputURL).frames, 5);
}

}  // namespace
}  // namespace tolvane
