// Array-library speech synthesis from the coordinator's assignment to its
// committed result: the provider host holds the coordinator's signed model
// manifest, advertises "kokoro_tts", stages the coordinator's Kokoro
// checkpoint (seeded random weights in the real layout, a narrow network,
// under a test pin) from its model hub, verifies it, and runs the job in the
// real, sandboxed compute service, which uploads a WAV file. Its format and
// length are read back with sox's own `soxi`; its length must equal what the
// same network predicts in this process from the same files and text.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/Execution/kokoro_model_pins.h"
#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/Security/verified_model_store.h"
#include "app/model_hub_test_support.h"
#include "app/provider_host_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "packages/voxmere/kokoro_model_test_support.h"
#include "packages/voxmere/local_speech.h"
#include "platform/crypto/sha256.h"
#include "test-support/coordinator/manifest_routes.h"

namespace tolvane::testing {
namespace kokoro_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The manifest entry, the pin and the hub routes are all built from this repository and revision;
// a route is the repository, "/resolve/", the revision and then the file's path.
constexpr char kRepo[] = "tolvane-test/kokoro-82m-tiny";
constexpr char kRevision[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kText[] = "Hello world. The quick brown fox jumps over the lazy dog.";

// A file that can't be opened gives an empty string, not an error, so a wrong path shows up later
// as a digest of no bytes.
std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The checkpoint folder, written once per process (the same seed gives the
// same files, so the pin below holds for every test).
const fs::path& checkpointFolder() {
  // The static makes the lambda run once. The process id in the folder name keeps test processes
  // running at the same time apart, and remove_all clears what an earlier process with the same id
  // may have left.
  static const fs::path folder = [] {
    const fs::path dir = fs::path(KOKORO_E2E_WORK_DIR) / ("kokoro-e2e-checkpoint-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    voxmere::testing::ModelWriteOptions options;
    options.seed = 23;
    voxmere::testing::writeModelDirectory(dir, voxmere::testing::tinyConfig(), options);
    return dir;
  }();
  return folder;
}

// The manifest entry and the pin belong together: both carry the tree digest of the same three
// files, and a checkpoint that changes after this was computed would match neither.
struct Published {
  json::Json entry;
  std::string pin;  // TOLVANE_TEST_SPEECH_PIN
};

Published describeCheckpoint() {
  std::vector<ModelSnapshotDescriptor::File> files;
  json::Json listed = json::Json::array();
  // SetUp() serves the same three paths. A path added to one list has to be added to the other, or
  // the manifest would name a file the hub doesn't have.
  for (const char* path : {"config.json", "kokoro-v1_0.safetensors", "voices/af_heart.safetensors"}) {
    const std::string bytes = fileBytes(checkpointFolder() / path);
    const std::string digest = crypto::toHex(crypto::Sha256::hash(bytes));
    const auto size = static_cast<std::int64_t>(bytes.size());
    files.push_back({path, digest, size, {}, {}, {}, {}});
    listed.push_back({{"path", path}, {"sha256", digest}, {"size_bytes", size}});
  }
  // Computed from the list with the digests and sizes filled in, so it has to follow the loop.
  const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
  json::Json entry = {{"id", "kokoro-82m-mlx"},
                      {"workload_id", "kokoro_tts"},
                      {"supply",
                       {{"kind", "snapshot"},
                        {"framework", "KokoroMLX"},
                        {"repo", kRepo},
                        {"revision", kRevision},
                        {"tree_sha256", tree},
                        {"files", listed}}}};
  return {entry, std::string(kRepo) + "|" + kRevision + "|" + tree};
}

// A command's standard output; empty when it fails.
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  // pclose returns the command's wait status, which is 0 just for an exit code of 0; output
  // printed before a failure is thrown away.
  return ::pclose(pipe) == 0 ? out : std::string();
}

// Member order matters: pin_ reads published_, and serviceKeys_ reads the signer of manifest_, so
// each has to come after what it uses. The environment variables are therefore in place before
// SetUp() runs, which checks that the pin was taken up.
class KokoroJobEndToEndTest : public ProviderHostFixture {
 protected:
  KokoroJobEndToEndTest() : ProviderHostFixture("kokoro-e2e", ControlPlaneAccount{}) {}

  void SetUp() override {
    if (!fs::is_directory(LEXORA_BUNDLE_DIR)) GTEST_SKIP() << "no lexicon bundle (scripts/fetch-festlex.sh)";
    // The service runs from an installed copy in the test's folder, and servicePath_ is pointed at
    // it before the base class sets itself up.
    installed_.emplace(dir_ / "installed", COMPUTE_SERVICE_PATH, LEXORA_BUNDLE_DIR);
    servicePath_ = installed_->executable();
    ProviderHostFixture::SetUp();
    ASSERT_EQ(kokoroMLXPin().repo, kRepo) << "the test pin must be read before anything else reads the pin";
    for (const char* path : {"config.json", "kokoro-v1_0.safetensors", "voices/af_heart.safetensors"})
      hub_.serve("/" + std::string(kRepo) + "/resolve/" + kRevision + "/" + path,
                 fileBytes(checkpointFolder() / path));
    serveModelsFromLocalHub(manifest_, json::Json::array({published_.entry}), coordinator_.port());
  }

  void TearDown() override {
    if (!installed_) return;  // skipped before anything started
    ProviderHostFixture::TearDown();
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  // The upload URL is derived from the task id, which is why tests find the audio again with
  // uploads_.body() and that id.
  json::Json assignment(const std::string& taskId, const json::Json& payload) {
    TaskAssignment task = durableAssignment(taskId, "kokoro_tts", "marketplace_standard");
    task.requirements.modelId = std::string("kokoro-82m-mlx");
    task.inlineInputJSON = json::dump(payload);
    task.resultPutURL = ResultUploads::url(coordinator_, taskId);
    return task.toJson();
  }

  // The service as installed, with the generated lexicon bundle.
  std::optional<InstalledSpeechService> installed_;
  Published published_ = describeCheckpoint();
  files::testing::ScopedEnv pin_{"TOLVANE_TEST_SPEECH_PIN", published_.pin};
  files::testing::ScopedEnv hubCache_{"HF_HUB_CACHE", (dir_ / "hf-hub").string()};
  // Holds OpenMP to one thread; the reference synthesis in the first test is limited likewise with
  // useOneComputeThread().
  files::testing::ScopedEnv oneThread_{"OMP_NUM_THREADS", std::string("1")};
  ModelHubRoutes hub_{coordinator_};
  ManifestRoutes manifest_{coordinator_};
  // Assignments and the manifest come from different signers, so the key entries of both are
  // passed, joined by a comma.
  files::testing::ScopedEnv serviceKeys_{
      "TOLVANE_TEST_ROUTER_KEYS",
      router_.signer().routerKeyEnvironmentEntry() + "," + manifest_.signer().routerKeyEnvironmentEntry()};
};

TEST_F(KokoroJobEndToEndTest, ASignedAssignmentIsSpokenIntoAnUploadedWavOfThePredictedLength) {
  startOnAServingMachine();
  ASSERT_TRUE(eventually([&] { return advertisedOnce("kokoro_tts"); }, 30s))
      << "kokoro_tts is not advertised once authorised";

  // The fields sit inside a nested "payload" here and at the top level in the second job; both
  // shapes have to work.
  router_.sendSigned("assign", assignment("kokoro-1", {{"payload",
                                                        {{"model", "kokoro-82m-mlx"},
                                                         {"text", kText},
                                                         {"voice_id", "af_heart"},
                                                         {"speed", 1.0}}}}));
  const auto frame = terminal("kokoro-1", 300s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "kokoro_tts:mlx_xpc");
  // kText is ASCII, so its size in bytes equals its number of characters.
  EXPECT_EQ(payload["metering"]["characters"], std::string(kText).size());
  const std::string wav = uploads_.body("kokoro-1").value_or("");
  ASSERT_GT(wav.size(), 44u);

  // sox reads the file as 24 kHz, mono, 16-bit PCM.
  const fs::path file = dir_ / "spoken.wav";
  // The temporary stream is closed at the end of this statement, so the file is complete when soxi
  // opens it.
  std::ofstream(file, std::ios::binary) << wav;
  const std::string soxi = "soxi ";
  EXPECT_EQ(commandOutput(soxi + "-r " + file.string()), "24000\n");
  EXPECT_EQ(commandOutput(soxi + "-c " + file.string()), "1\n");
  EXPECT_EQ(commandOutput(soxi + "-b " + file.string()), "16\n");
  const std::string samples = commandOutput(soxi + "-s " + file.string());
  ASSERT_FALSE(samples.empty()) << "soxi could not read the upload";
  const std::int64_t sampleCount = std::stoll(samples);
  // A 44-byte WAV header, then two bytes for a 16-bit mono sample: 24000 samples, one second, make
  // 48044 bytes.
  EXPECT_EQ(static_cast<std::int64_t>(wav.size()), 44 + 2 * sampleCount);

  // The reference: the same network on the coordinator's own files, here.
  voxmere::testing::useOneComputeThread();
  voxmere::LocalSpeech::Options options;
  options.lexiconBundle = voxmere::lexora::ResourceBundle(LEXORA_BUNDLE_DIR);
  const voxmere::LocalSpeech speech(checkpointFolder(), options);
  const std::vector<float> expected = speech.synthesize(kText, 1.0f);
  EXPECT_EQ(sampleCount, static_cast<std::int64_t>(expected.size()));

  EXPECT_GE(hub_.hits("/" + std::string(kRepo) + "/resolve/" + kRevision + "/kokoro-v1_0.safetensors"), 1u);
  commit("kokoro-1");

  // Half the speed, about twice the audio.
  router_.sendSigned("assign", assignment("kokoro-2", {{"model", "kokoro-82m-mlx"},
                                                       {"text", kText},
                                                       {"voice_id", "af_heart"},
                                                       {"speed", 0.5}}));
  const auto slow = terminal("kokoro-2", 300s);
  ASSERT_TRUE(slow);
  ASSERT_EQ((*slow)["type"], "complete") << slow->dump();
  const std::string slowWav = uploads_.body("kokoro-2").value_or("");
  // The bound is one and a half times, not twice, which leaves room below the ideal: a first file
  // of 96044 bytes asks for more than 144066.
  EXPECT_GT(slowWav.size(), wav.size() * 3 / 2);
  commit("kokoro-2");
}

TEST_F(KokoroJobEndToEndTest, RequestsOutsideTheContractFailWithTheirTexts) {
  startOnAServingMachine();
  ASSERT_TRUE(eventually([&] { return advertisedOnce("kokoro_tts"); }, 30s));
  // Each payload breaks one rule: a voice the manifest has no file for, a speed that is a boolean
  // instead of a number, and text made of blanks. The refused job must come back as "failed" with
  // its own text.
  const struct {
    const char* taskId;
    json::Json payload;
    const char* reason;
  } cases[] = {
      {"kokoro-voice", {{"model", "kokoro-82m-mlx"}, {"text", "Hi"}, {"voice_id", "am_adam"}},
       "MLX speech voice id is invalid"},
      {"kokoro-speed", {{"model", "kokoro-82m-mlx"}, {"text", "Hi"}, {"voice_id", "af_heart"}, {"speed", true}},
       "MLX speech speed must be between 0.5 and 2.0"},
      {"kokoro-blank", {{"model", "kokoro-82m-mlx"}, {"text", "  "}, {"voice_id", "af_heart"}},
       "MLX speech text is empty or exceeds 4 KiB"},
  };
  for (const auto& c : cases) {
    router_.sendSigned("assign", assignment(c.taskId, c.payload));
    const auto frame = terminal(c.taskId, 120s);
    ASSERT_TRUE(frame) << c.taskId;
    EXPECT_EQ((*frame)["type"], "failed") << frame->dump();
    EXPECT_NE((*frame)["payload"].value("reason", std::string()).find(c.reason), std::string::npos) << frame->dump();
  }
  // Looks through the requests of the whole test, so it also shows that advertising the workload
  // downloads no model files by itself.
  for (const auto& request : coordinator_.requests())
    EXPECT_EQ(request.target.find("/resolve/"), std::string::npos) << "a refused request stages nothing";
}

}  // namespace kokoro_job
}  // namespace tolvane::testing
