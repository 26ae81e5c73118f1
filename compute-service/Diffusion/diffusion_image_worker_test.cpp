// The worker over a tiny sd-turbo snapshot in the diffusers layout: the pin,
// the hub tree that exists only while it runs, memory admission before the
// model is loaded, cancellation between steps and the PNG it leaves behind.
#include "compute-service/Diffusion/diffusion_image_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "packages/sabledraw/tiny_snapshot_test_support.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using ImageError = XPCImageGenerationContractError;
using sabledraw::StableDiffusionConfiguration;

// Must equal the revision the sd-turbo preset names, or execute refuses the default descriptor
// with invalidManifest.
constexpr char kPin[] = "c52634a1e9498ffcf9e226efabc3b43823a1e0e0";

// Width and height from the PNG's header chunk.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& png) {
  // A PNG starts with an 8-byte signature whose bytes 1 to 3 spell the name. The first chunk
  // follows: 4 bytes of length, the type at offset 12, then the width at 16 and the height at 20.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  const auto be = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Big-endian: the bytes 00 00 01 80 give 384. Without the unsigned cast, a byte such as 80
    // could be sign-extended and spoil the higher bits.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the contract error a call throws, or nothing if it returns normally. Exceptions of other
// types pass through and fail the test. The domain is checked too, since the same number in
// another contract would mean a different error.
template <class Call>
std::optional<ImageError> contractError(Call call) {
  try {
    call();
  } catch (const contracts::ContractError& error) {
    EXPECT_EQ(error.domain(), errorDomain(ImageError{}));
    return static_cast<ImageError>(error.code());
  }
  return std::nullopt;
}

class DiffusionImageWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sabledraw::fixtures::TinySnapshot(false).write(model_.path());
    std::filesystem::create_directories(scratch_);
  }

  // The defaults match the preset, so a test changes just the part it wants refused. The listed
  // file is not the one on disk: the materialize stub ignores the descriptor, and only the checks
  // in execute look at it.
  ModelSnapshotDescriptor descriptor(std::string revision = kPin, std::string repo = "stabilityai/sd-turbo") const {
    std::vector<ModelSnapshotDescriptor::File> files = {
        {"unet/config.json", std::string(64, 'b'), 3'000'000, {}, {}, {}, {}}};
    const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
    return ModelSnapshotDescriptor("StableDiffusion", std::move(repo), std::move(revision), std::move(files), tree);
  }

  ImageGenerationWorkerDependencies dependencies(ModelSnapshotDescriptor d) {
    ImageGenerationWorkerDependencies deps;
    // Records its arguments in the fixture, so a test can see what execute passed. The lambdas
    // capture this, and the dependencies must not outlive the fixture.
    deps.verify = [this, d](const std::string& manifest, const std::string& model, const std::string& workload) {
      seen_ = {manifest, model, workload};
      return d;
    };
    deps.materialize = [this](const ModelSnapshotDescriptor&) {
      // A new number for each call keeps the copies apart. Placing them inside the scratch
      // directory lets execute rename them, and makes a forgotten one visible to the tests. The
      // model itself is copied, so it survives for the next call.
      const fs::path copy = scratch_ / ("private-copy-" + std::to_string(++copies_));
      fs::copy(model_.path(), copy, fs::copy_options::recursive);
      return copy;
    };
    // Time stands still, so the reported duration is 0.
    deps.monotonicNow = [] { return exec::MonotonicTime{}; };
    // 64 GiB, far above what the small pictures here are estimated to need, so memory refuses a
    // job only where a test overrides this.
    deps.physicalMemoryBytes = [] { return std::int64_t{64} << 30; };
    deps.scratchDirectory = [this] { return scratch_; };
    return deps;
  }

  static XPCImageGenerationRequest request(std::int64_t width = 256, std::int64_t height = 256) {
    // The numbers are 2 steps and seed 42, followed by the width and the height; the empty string
    // is the negative prompt.
    return {"task-1", "sd_mlx", "sd-turbo", "signed-manifest", "a red fox", "", 2, 42, width, height};
  }

  // What is left in the scratch directory besides PNGs.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch_))
      if (entry.path().extension() != ".png") names.push_back(entry.path().filename().string());
    return names;
  }

  testing::TempDir model_{"diffusion-model"};
  testing::TempDir root_{"diffusion-scratch"};
  // Its initialiser reads root_, so it must stay declared after it. As a subdirectory made in
  // SetUp it starts out empty, which the emptiness checks rely on.
  fs::path scratch_ = root_.path() / "scratch";
  int copies_ = 0;
  std::tuple<std::string, std::string, std::string> seen_;
};

TEST_F(DiffusionImageWorkerTest, APictureOfTheRequestedSizeFromTheHubTreeThatIsGoneAfterwards) {
  const ImageGenerationWorkerDependencies deps = dependencies(descriptor());
  // Wider than high: the latent is [height / 8, width / 8].
  const auto result = SystemImageGenerationWorker::execute(request(384, 256), deps);
  // The runtime id is what execute passes as the workload id, in third place.
  EXPECT_EQ(seen_, std::make_tuple(std::string("signed-manifest"), std::string("sd-turbo"), std::string("sd_mlx")));
  EXPECT_EQ(result.outputURL.parent_path(), scratch_);
  EXPECT_EQ(result.outputURL.filename().string().rfind("tv-xpc-image-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(result.outputURL.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string png = bytesOf(result.outputURL);
  EXPECT_EQ(pngSize(png), std::make_pair(384u, 256u));

  const XPCImageGenerationResponse& r = result.response;
  EXPECT_EQ(r.taskID, "task-1");
  EXPECT_EQ(r.runtimeID, "sd_mlx");
  EXPECT_EQ(r.modelID, "sd-turbo");
  EXPECT_EQ(r.modelRepo, "stabilityai/sd-turbo");
  EXPECT_EQ(r.modelRevision, kPin);
  EXPECT_EQ(r.width, 384);
  EXPECT_EQ(r.height, 256);
  EXPECT_EQ(r.steps, 2);
  EXPECT_EQ(r.seed, 42u);
  EXPECT_EQ(r.outputBytes, static_cast<std::int64_t>(png.size()));
  EXPECT_TRUE(leftovers().empty()) << "neither the private copy nor the hub tree stays";

  // The first PNG is still there, so this also needs the second call to pick a new file name.
  const auto again = SystemImageGenerationWorker::execute(request(384, 256), deps);
  EXPECT_EQ(bytesOf(again.outputURL), png) << "the same seed gives the same bytes";
  XPCImageGenerationRequest other = request(384, 256);
  // The counterpart of the check above: if the seed were ignored, equal bytes would prove nothing.
  other.seed = 43;
  EXPECT_NE(bytesOf(SystemImageGenerationWorker::execute(other, deps).outputURL), png);
  other = request(384, 256);
  other.negativePrompt = "blurry";
  EXPECT_EQ(bytesOf(SystemImageGenerationWorker::execute(other, deps).outputURL), png)
      << "without guidance the negative prompt is not used";
}

TEST_F(DiffusionImageWorkerTest, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    ModelSnapshotDescriptor descriptor;
    XPCImageGenerationRequest request;
    ImageError expected;
  };
  XPCImageGenerationRequest unknownModel = request();
  // The descriptor is valid here, so the job gets as far as the preset lookup, after the private
  // copy was made; an empty directory then shows that the guard removed it.
  unknownModel.modelID = "stable-diffusion-9";
  // 300 is 4 x 64 + 44, so the request's own validation refuses it before the store is asked for
  // anything.
  XPCImageGenerationRequest badSize = request(300, 256);
  const Case cases[] = {
      {"another revision", descriptor(std::string(40, 'a')), request(), ImageError::invalidManifest},
      {"another repository", descriptor(kPin, "stabilityai/sdxl-turbo"), request(), ImageError::invalidManifest},
      {"no preset for the model", descriptor(), unknownModel, ImageError::invalidManifest},
      {"a side that is no multiple of 64", descriptor(), badSize, ImageError::invalidControls},
  };
  for (const Case& c : cases) {
    const ImageGenerationWorkerDependencies deps = dependencies(c.descriptor);
    EXPECT_EQ(contractError([&] { SystemImageGenerationWorker::execute(c.request, deps); }), c.expected) << c.name;
    // Stricter than leftovers(), which passes over PNGs: a refused job may not leave a picture
    // either.
    EXPECT_TRUE(fs::is_empty(scratch_)) << c.name;
  }
}

TEST_F(DiffusionImageWorkerTest, MemoryIsAdmittedBeforeTheModelIsLoaded) {
  using W = SystemImageGenerationWorker;
  const std::int64_t gb = 1'000'000'000;
  // Twice the weights and 1.6 GB of activations per 512 x 512.
  EXPECT_EQ(W::estimatedPeakBytes(gb, 512, 512), 2 * gb + 1'600'000'000);
  // Four times the pixels give 4 x 1.6 = 6.4 GB of activations, while the share of the weights
  // stays the same.
  EXPECT_EQ(W::estimatedPeakBytes(gb, 1024, 1024), 2 * gb + 6'400'000'000);
  EXPECT_TRUE(W::admitsMemory(gb, 512, 512, 6 * gb)) << "3.6 GB of 4.2 GB";
  // 8.4 GB against the same limit of 4.2 GB.
  EXPECT_FALSE(W::admitsMemory(gb, 1024, 1024, 6 * gb));

  ImageGenerationWorkerDependencies deps = dependencies(descriptor());
  // With 1 MiB the limit is about 734,000 bytes, while a 256 x 256 job needs 0.25 x 1.6e9 =
  // 400,000,000 for its activations alone.
  deps.physicalMemoryBytes = [] { return std::int64_t{1} << 20; };
  EXPECT_EQ(contractError([&] { W::execute(request(), deps); }), ImageError::insufficientMemory);
  EXPECT_TRUE(fs::is_empty(scratch_));
}

TEST_F(DiffusionImageWorkerTest, ACancelEndsTheJobAtTheNextStepAndRemovesTheHubTree) {
  std::stop_source stop;
  // Requested before the call, so the first check in the loop throws before a step has run. The
  // hub tree has been built and the model loaded by then, which gives the emptiness check below
  // something to prove.
  stop.request_stop();
  const ImageGenerationWorkerDependencies deps = dependencies(descriptor());
  EXPECT_THROW(SystemImageGenerationWorker::execute(request(), deps, stop.get_token()), exec::CancellationError);
  EXPECT_TRUE(fs::is_empty(scratch_));
}

TEST(DiffusionPresetDefaultsTest, PresetsGiveStepsSeedAndNativeEdge) {
  // A fixed start makes the time-based seed predictable: 25 years with 6 leap days are 9131 days,
  // and 9131 x 86,400,000 ms = 788,918,400,000.
  exec::VirtualClock clock;
  const auto turbo = SystemImageGenerationWorker::presetDefaults("sd-turbo", clock.wallNow());
  ASSERT_TRUE(turbo);
  EXPECT_EQ(turbo->steps, 2);
  EXPECT_EQ(turbo->nativeEdge, 512);
  // 2026-01-01, the virtual clock's start, in milliseconds since 2001.
  EXPECT_EQ(turbo->seed, 788'918'400'000u);
  const auto vega = SystemImageGenerationWorker::presetDefaults("segmind-vega", clock.wallNow());
  ASSERT_TRUE(vega);
  EXPECT_EQ(vega->steps, 25);
  EXPECT_EQ(vega->nativeEdge, 1024);
  // A name without a preset gives an empty optional, not an error.
  EXPECT_FALSE(SystemImageGenerationWorker::presetDefaults("base", clock.wallNow()));
}

}  // namespace
}  // namespace tolvane
