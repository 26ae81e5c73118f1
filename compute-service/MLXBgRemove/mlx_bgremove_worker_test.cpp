// The worker over a small checkpoint in the real layout: every input check
// before the model is touched, the pin, cancellation, and the cut-out it
// writes against the matting run directly.
#include "compute-service/MLXBgRemove/mlx_bgremove_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "compute-service/MLXBgRemove/birefnet_checkpoint_test_support.h"
#include "compute-service/MLXBgRemove/birefnet_matting.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "test-support/filesystem/temp_dir.h"
#include "app/Execution/contract_error_test_support.h"

namespace tolvane {
namespace {

using BgRemoveError = XPCMLXBgRemoveContractError;

// The comma expression makes the call during static initialisation, before any test body runs; the
// stored value itself has no use.
const bool kOneComputeThread = (birefnet::testing::useOneComputeThread(), true);

// The defaults match the pin in a default-constructed dependencies struct, so a test can break one
// field at a time by passing a different argument.
ModelSnapshotDescriptor descriptorOf(std::string framework = "BiRefNet", std::string repo = "ZhengPeng7/BiRefNet",
                                     std::string revision = "21fe6d62b801266014ae8945ee81c805cac528cf") {
  // The digest and size are placeholders that do not describe the checkpoint on disk; the fake
  // verify and materialize below never compare them. The tree hash has to be taken before `files`
  // is moved away.
  std::vector<ModelSnapshotDescriptor::File> files = {{"model.safetensors", std::string(64, 'b'), 1, {}, {}, {}, {}}};
  const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
  return ModelSnapshotDescriptor(std::move(framework), std::move(repo), std::move(revision), std::move(files), tree);
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

template <class Call>
int errorCode(Call call) { return testing::contractErrorCode<BgRemoveError>(call); }

// Runs the real worker and matting with fake dependencies that record their calls. The checkpoint
// is written once for the suite and only read afterwards, while the directories, records and clock
// are new for each test.
class SystemMLXBgRemoveWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    modelDir_ = new testing::TempDir("bgremove-model");
    birefnet::testing::writeCheckpoint(modelDir_->path(), birefnet::testing::CheckpointShapes::tiny(), 5);
  }
  static void TearDownTestSuite() { delete modelDir_; }

  void SetUp() override {
    std::filesystem::create_directories(scratch());
    // Returns the member as it stands at the time of the call, so a test can assign another
    // descriptor after SetUp.
    deps.verify = [this](const std::string& manifest) {
      verified.push_back(manifest);
      return descriptor;
    };
    // The worker deletes whatever directory it gets here, so it must receive a copy; handing out
    // modelDir_ itself would destroy the checkpoint for later tests. Numbering by copies.size()
    // keeps several runs in one test apart.
    deps.materialize = [this](const ModelSnapshotDescriptor&) {
      const auto copy = dir.path() / ("copy-" + std::to_string(copies.size()));
      std::filesystem::copy(modelDir_->path(), copy, std::filesystem::copy_options::recursive);
      copies.push_back(copy);
      return copy;
    };
    // Each reading moves time on by half a second. The worker reads twice, at 100.5 and 101.0 s in
    // a first run, so the reported duration is exactly 0.5.
    deps.monotonicNow = [this] { return clock += std::chrono::milliseconds(500); };
    deps.physicalMemoryBytes = [] { return std::int64_t{16} << 30; };
    deps.scratchDirectory = [this] { return scratch(); };
  }

  std::filesystem::path scratch() const { return dir.path() / "scratch"; }
  std::filesystem::path input(const std::string& bytes) {
    const auto file = dir.path() / "input.bin";
    writeFile(file, bytes);
    return file;
  }
  static XPCMLXBgRemoveRequest request() {
    XPCMLXBgRemoveRequest r;
    r.taskID = "task-1";
    r.modelID = "birefnet";
    r.signedManifestJSON = "{\"signed\":true}";
    return r;
  }
  static std::string png(std::int64_t width, std::int64_t height) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height) * 4);
    // 13 is odd, so the bytes pass through all 256 values before repeating, and the alpha bytes
    // vary along with the colours.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 13 % 256);
    return birefnet::matting::encodePNG(rgba, width, height);
  }
  void expectNoCopiesLeft() const {
    for (const auto& copy : copies) EXPECT_FALSE(std::filesystem::exists(copy)) << copy;
  }

  // A pointer, because the directory must be created in SetUpTestSuite and deleted in
  // TearDownTestSuite rather than live for the whole process.
  static inline testing::TempDir* modelDir_ = nullptr;
  testing::TempDir dir{"bgremove-worker"};
  MLXBgRemoveWorkerDependencies deps;
  ModelSnapshotDescriptor descriptor = descriptorOf();
  std::vector<std::string> verified;
  std::vector<std::filesystem::path> copies;
  exec::MonotonicTime clock{std::chrono::seconds(100)};
};

TEST_F(SystemMLXBgRemoveWorkerTest, WritesThePrivateCutOutTheMattingMakesFromTheSameWeights) {
  const std::string image = png(21, 13);
  const auto result = SystemMLXBgRemoveWorker::execute(request(), input(image), deps);
  // One entry proves that the store was asked once and got the manifest text unchanged.
  EXPECT_EQ(verified, std::vector<std::string>{"{\"signed\":true}"});
  expectNoCopiesLeft();
  EXPECT_EQ(result.response.taskID, "task-1");
  EXPECT_EQ(result.response.modelID, "birefnet");
  EXPECT_EQ(result.response.width, 21);
  EXPECT_EQ(result.response.height, 13);
  EXPECT_DOUBLE_EQ(result.response.durationSeconds, 0.5);

  EXPECT_EQ(result.outputFile.parent_path(), scratch());
  const std::string name = result.outputFile.filename().string();
  EXPECT_TRUE(name.starts_with("tv-xpc-bgremove-") && name.ends_with(".png")) << name;
  struct stat info {};
  ASSERT_EQ(::stat(result.outputFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string written = readFile(result.outputFile);
  EXPECT_EQ(result.response.outputBytes, static_cast<std::int64_t>(written.size()));

  // Repeats the job by hand with the same caps and the suite's own checkpoint, so the file must
  // equal the direct PNG byte for byte, not merely look similar.
  const std::vector<std::uint8_t> bytes(image.begin(), image.end());
  const birefnet::DecodedImage decoded = birefnet::matting::decode(bytes, 36'000'000, 8192);
  const birefnet::Weights weights =
      birefnet::Weights::prepare(array::loadArrayFile(modelDir_->path() / "model.safetensors"));
  const birefnet::MattingOutput direct = birefnet::matting::run(decoded, weights);
  EXPECT_EQ(written, direct.png);
  EXPECT_DOUBLE_EQ(result.response.foregroundFraction, direct.foregroundFraction);
}

TEST_F(SystemMLXBgRemoveWorkerTest, InputsAreRefusedBeforeTheModelIsTouched) {
  std::string noise(5000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 31 % 251);
  const struct {
    const char* name;
    std::string bytes;
    BgRemoveError expected;
  } cases[] = {
      {"empty", "", BgRemoveError::inputTooLarge},
      {"random bytes", noise, BgRemoveError::invalidInput},
      {"one side over 8192", png(9000, 1), BgRemoveError::inputTooLarge},
  };
  // input() rewrites the same input.bin for each case, so only the bytes differ between runs.
  for (const auto& c : cases) {
    EXPECT_EQ(errorCode([&] { SystemMLXBgRemoveWorker::execute(request(), input(c.bytes), deps); }),
              static_cast<int>(c.expected))
        << c.name;
  }
  // One byte over 50 MiB, measured before it is read.
  const auto big = dir.path() / "big.bin";
  // Extending a one-byte file gives the length without building 50 MiB in memory; the size check
  // refuses it before the contents matter.
  writeFile(big, "x");
  std::filesystem::resize_file(big, 52'428'801);
  EXPECT_EQ(errorCode([&] { SystemMLXBgRemoveWorker::execute(request(), big, deps); }),
            static_cast<int>(BgRemoveError::inputTooLarge));
  // Too little memory for the network.
  deps.physicalMemoryBytes = [] { return std::int64_t{4} << 30; };
  // 4 GiB allow about 3.01 GB, below the fixed 5.5 GB of the estimate, so even a 2 x 2 image is
  // refused.
  EXPECT_EQ(errorCode([&] { SystemMLXBgRemoveWorker::execute(request(), input(png(2, 2)), deps); }),
            static_cast<int>(BgRemoveError::insufficientMemory));
  // Both records accumulate over all the runs above, so these two checks cover every refusal in
  // this test.
  EXPECT_TRUE(verified.empty());
  EXPECT_TRUE(copies.empty());
}

// 6000 x 6000 is exactly the pixel cap and is estimated at 0.576 + 5.5 = 6.076 GB. 8 GiB allow
// 6.013 GB, just too little, while 16 GiB allow 12.026 GB.
TEST_F(SystemMLXBgRemoveWorkerTest, TheMemoryEstimateAdmitsSixThousandSquaredOnSixteenGibibytesOnly) {
  EXPECT_FALSE(SystemMLXBgRemoveWorker::admitsMemory(6000, 6000, std::int64_t{8} << 30));
  EXPECT_TRUE(SystemMLXBgRemoveWorker::admitsMemory(6000, 6000, std::int64_t{16} << 30));
}

TEST_F(SystemMLXBgRemoveWorkerTest, ASnapshotOtherThanThePinOrACancelledTaskEndsWithoutACutOut) {
  const struct {
    const char* name;
    ModelSnapshotDescriptor descriptor;
  } cases[] = {{"framework", descriptorOf("BiRefNetCoreML")},
               {"repository", descriptorOf("BiRefNet", "example/BiRefNet")},
               {"revision", descriptorOf("BiRefNet", "ZhengPeng7/BiRefNet", std::string(40, 'c'))}};
  // Each case differs from the pin in one field, so dropping any one of the three comparisons in
  // the worker would fail its case.
  for (const auto& c : cases) {
    descriptor = c.descriptor;
    EXPECT_EQ(errorCode([&] { SystemMLXBgRemoveWorker::execute(request(), input(png(3, 3)), deps); }),
              static_cast<int>(BgRemoveError::invalidManifest))
        << c.name;
  }
  // Back to the matching descriptor, so that only the cancelled token can end the next run.
  descriptor = descriptorOf();
  exec::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(SystemMLXBgRemoveWorker::execute(request(), input(png(3, 3)), deps, &cancel), exec::CancellationError);
  // The mismatch and the cancellation are both noticed after materialize, so copies were really
  // made here and had to be removed.
  expectNoCopiesLeft();
  EXPECT_TRUE(std::filesystem::is_empty(scratch()));
}

}  // namespace
}  // namespace tolvane
