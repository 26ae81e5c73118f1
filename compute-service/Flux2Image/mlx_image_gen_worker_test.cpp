// The worker over a tiny model directory in the real layout: memory admission
// before anything is read, the pin, the stage words, cancellation between
// steps and the PNG it leaves in the scratch directory.
#include "compute-service/Flux2Image/mlx_image_gen_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <tuple>

#include "compute-service/Flux2Image/flux2_checkpoint_test_support.h"
#include "platform/exec/cancellation_error.h"
#include "test-support/filesystem/temp_dir.h"
#include "app/Execution/contract_error_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using ImageGenError = XPCMLXImageGenerationContractError;

// A descriptor with one made-up file. The tree digest is computed before files is moved into the
// constructor; afterwards the list would be empty. The fixture's materialize ignores the
// descriptor, so the list need not match the model directory.
ModelSnapshotDescriptor descriptorOf(std::string revision = std::string(kFlux2PinnedRevision)) {
  std::vector<ModelSnapshotDescriptor::File> files = {{"vae/config.json", std::string(64, 'b'), 1, {}, {}, {}, {}}};
  const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
  return ModelSnapshotDescriptor("Flux2Image", std::string(kFlux2ModelRepo), std::move(revision), std::move(files),
                                 tree);
}

// Width and height from the PNG's header chunk.
std::pair<std::uint32_t, std::uint32_t> pngSize(const fs::path& file) {
  // A PNG starts with an 8-byte signature, a 4-byte chunk length and the type IHDR at offset 12;
  // width and height follow at 16 and 20, which makes 24 bytes in all.
  std::ifstream in(file, std::ios::binary);
  std::string head(24, '\0');
  in.read(head.data(), 24);
  EXPECT_EQ(head.substr(1, 3), "PNG");
  EXPECT_EQ(head.substr(12, 4), "IHDR");
  const auto be = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Big-endian, so the bytes 00 00 01 10 give 272. The cast to unsigned char stops a byte of
    // 0x80 or more from being sign-extended over the higher bits.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

// Fixes the error type, so the tests can compare the code with a plain enumerator.
template <class Call>
int errorCode(Call call) { return testing::contractErrorCode<ImageGenError>(call); }

TEST(MLXImageGenerationAdmissionTest, EstimatesFromThePixelCountAgainstSeventyPercentOfMemory) {
  using W = SystemMLXImageGenerationWorker;
  EXPECT_NEAR(W::estimatedPeakGB(1024, 1024), 11.0, 1e-9);
  EXPECT_NEAR(W::estimatedPeakGB(256, 256), 7.85625, 1e-9);
  const std::int64_t gib = std::int64_t{1} << 30;
  // Memory is counted in bytes and the estimate in decimal gigabytes: 12 GiB is 12.88 GB, 70 % of
  // that is 9.02, and the 7.86 of a 256 × 256 picture fits. The two values around 15.714 GB lie on
  // either side of the limit for 11.0.
  const struct {
    std::int64_t width, height, memory;
    bool admitted;
  } cases[] = {
      {1024, 1024, 16 * gib, true},
      {1024, 1024, 15'714'285'715, true},  // 11.0 / 0.7 GB, rounded up
      {1024, 1024, 15'714'285'713, false},
      {256, 256, 8 * gib, false},
      {1024, 1024, 8 * gib, false},
      {256, 256, 12 * gib, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(W::admitsMemory(c.width, c.height, c.memory), c.admitted) << c.width << " " << c.memory;
}

// The model directory is written once for the suite, while scratch directory, dependencies and
// request are new for each test. The fakes record what they are asked, which lets a test tell how
// far execute went.
class SystemMLXImageGenerationWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    flux2::testing::useOneComputeThread();
    modelDir_ = new tolvane::testing::TempDir("image-gen-model");
    flux2::testing::writeModelDirectory(modelDir_->path(), flux2::Shapes::tiny(), 21);
  }
  static void TearDownTestSuite() { delete modelDir_; }

  void SetUp() override {
    fs::create_directories(scratch());
    // Reads the descriptor member at call time, so a test can replace it after SetUp.
    deps.verify = [this](const std::string& manifest) {
      verified.push_back(manifest);
      return descriptor;
    };
    // Hands out a new copy on each call because execute deletes the folder it is given; passing
    // the shared directory itself would leave the next test without a model.
    deps.materialize = [this](const ModelSnapshotDescriptor&) {
      const auto copy = dir.path() / ("copy-" + std::to_string(copies.size()));
      fs::copy(modelDir_->path(), copy, fs::copy_options::recursive);
      copies.push_back(copy);
      return copy;
    };
    // Each reading moves the clock on by 250 ms, so the two readings of a successful run give a
    // duration of 0.25 s without any waiting.
    deps.monotonicNow = [this] { return clock += std::chrono::milliseconds(250); };
    // 16 GiB admits up to 12.03 GB, well above the estimate of about 7.86 for the 256 × 272
    // request.
    deps.physicalMemoryBytes = [] { return std::int64_t{16} << 30; };
    deps.scratchDirectory = [this] { return scratch(); };
    deps.shapes = flux2::Shapes::tiny();
    request.taskID = "task-1";
    request.runtimeID = std::string(kFlux2RuntimeID);
    request.modelID = std::string(kFlux2ModelID);
    request.signedManifestJSON = "{\"signed\":true}";
    request.prompt = "a lighthouse";
    // Width and height differ so that a swap of the two would show in the PNG header.
    request.width = 256;
    request.height = 272;
    request.steps = 2;
    // The largest 64-bit value, 2⁶⁴ - 1, which a detour through a signed integer or a double would
    // not preserve.
    request.seed = 18'446'744'073'709'551'615ull;
  }

  fs::path scratch() const { return dir.path() / "scratch"; }
  std::size_t scratchFiles() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(scratch()), fs::directory_iterator()));
  }
  // Also true when no copy was ever made, so a test that relies on it should know that materialize
  // ran.
  bool copiesGone() const {
    for (const auto& copy : copies)
      if (fs::exists(copy)) return false;
    return true;
  }

  static inline tolvane::testing::TempDir* modelDir_ = nullptr;
  tolvane::testing::TempDir dir{"image-gen-worker"};
  MLXImageGenerationWorkerDependencies deps;
  ModelSnapshotDescriptor descriptor = descriptorOf();
  std::vector<std::string> verified;
  std::vector<fs::path> copies;
  exec::MonotonicTime clock{};
  XPCMLXImageGenerationRequest request;
};

TEST_F(SystemMLXImageGenerationWorkerTest, WritesAPngOfTheRequestedSizeAndEchoesTheRequest) {
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> stages;
  const auto result = SystemMLXImageGenerationWorker::execute(
      request, [&](std::string_view s, std::int64_t d, std::int64_t t) { stages.emplace_back(std::string(s), d, t); },
      deps);
  // Denoising is reported after each step and so begins at 1 of 2; the other stages begin at 0,
  // and decoding alone reports its end as well.
  EXPECT_EQ(stages, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
                        {"encoding_text", 0, 1}, {"loading_transformer", 0, 1}, {"denoising", 1, 2},
                        {"denoising", 2, 2}, {"decoding", 0, 1}, {"decoding", 1, 1}}));
  EXPECT_EQ(result.outputURL.parent_path(), scratch());
  EXPECT_EQ(result.outputURL.filename().string().rfind("tv-xpc-image-gen-", 0), 0u);
  struct stat status {};
  ASSERT_EQ(::stat(result.outputURL.c_str(), &status), 0);
  // Only the owner may read or write the picture; the mask strips the file type bits from the
  // mode.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, result.response.outputBytes);
  const auto [width, height] = pngSize(result.outputURL);
  EXPECT_EQ(width, 256u);
  EXPECT_EQ(height, 272u);
  const XPCMLXImageGenerationResponse& r = result.response;
  EXPECT_EQ(r.taskID, "task-1");
  EXPECT_EQ(r.modelRepo, kFlux2ModelRepo);
  EXPECT_EQ(r.modelRevision, kFlux2PinnedRevision);
  EXPECT_EQ(r.width, 256);
  EXPECT_EQ(r.height, 272);
  EXPECT_EQ(r.steps, 2);
  EXPECT_EQ(r.seed, 18'446'744'073'709'551'615ull);
  EXPECT_GT(r.durationSeconds, 0.0);
  // One entry means the manifest was verified exactly once, and with its text unchanged.
  EXPECT_EQ(verified, std::vector<std::string>{"{\"signed\":true}"});
  EXPECT_TRUE(copiesGone());
}

TEST_F(SystemMLXImageGenerationWorkerTest, RefusesBeforeReadingAnything) {
  // 70 % of 8 GiB is 6.01 GB, below the estimate for any size.
  deps.physicalMemoryBytes = [] { return std::int64_t{8} << 30; };
  EXPECT_EQ(errorCode([&] { SystemMLXImageGenerationWorker::execute(request, nullptr, deps); }),
            static_cast<int>(ImageGenError::insufficientMemory));
  EXPECT_TRUE(verified.empty());
  // Memory is put back first, so the width is the only thing left to refuse.
  deps.physicalMemoryBytes = [] { return std::int64_t{16} << 30; };
  request.width = 1000;
  EXPECT_EQ(errorCode([&] { SystemMLXImageGenerationWorker::execute(request, nullptr, deps); }),
            static_cast<int>(ImageGenError::invalidControls));
  EXPECT_TRUE(verified.empty());
}

TEST_F(SystemMLXImageGenerationWorkerTest, AnotherRevisionIsRefusedAndItsCopyRemoved) {
  // A descriptor whose revision alone differs from the pin, so framework and repository cannot be
  // the cause of the refusal.
  descriptor = descriptorOf(std::string(40, 'a'));
  EXPECT_EQ(errorCode([&] { SystemMLXImageGenerationWorker::execute(request, nullptr, deps); }),
            static_cast<int>(ImageGenError::invalidManifest));
  // Shows that a copy was really made; without it the next check would also pass on an empty list.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copiesGone());
  EXPECT_EQ(scratchFiles(), 0u);
}

TEST_F(SystemMLXImageGenerationWorkerTest, ACancelDuringDenoisingEndsAtTheNextStep) {
  std::stop_source stop;
  std::int64_t lastStep = 0;
  request.steps = 6;
  EXPECT_THROW(SystemMLXImageGenerationWorker::execute(
                   request,
                   [&](std::string_view stage, std::int64_t done, std::int64_t) {
                     if (stage != "denoising") return;
                     lastStep = done;
                     // The stop is requested from inside the report of step 2, after that report's
                     // own stop test. The report of step 3 then throws before it calls this
                     // function, so lastStep stays at 2 although 6 steps were asked for.
                     if (done == 2) stop.request_stop();
                   },
                   deps, stop.get_token()),
               exec::CancellationError);
  EXPECT_EQ(lastStep, 2);
  EXPECT_EQ(scratchFiles(), 0u);
  EXPECT_TRUE(copiesGone());
}

}  // namespace
}  // namespace tolvane
