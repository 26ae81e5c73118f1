// Diffusion image generation from the coordinator's signed assignment to its
// committed result, plain and sealed: the provider host holds the
// coordinator's signed model manifest, advertises "mlx_image", stages the
// coordinator's sd-turbo snapshot (random weights in the diffusers layout, a
// few channels wide, under the compiled pin) from its model hub, verifies it,
// and runs the job in the real, sandboxed compute service. The PNG must hold
// exactly the pixels the package's pipeline computes in this process from the
// same files; a sealed job with the same controls returns the same PNG, which
// only the coordinator can open.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_image_generation_contract.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/verified_model_store.h"
#include "app/provider_host_test_support.h"
#include "app/sealed_artifact_descriptor.h"
#include "packages/sabledraw/diffusion_pipeline.h"
#include "packages/sabledraw/image.h"
#include "packages/sabledraw/tiny_snapshot_test_support.h"
#include "platform/crypto/p256.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/hub_snapshot.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace diffusion_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sabledraw::StableDiffusionConfiguration;

// The same string names the runtime in the capability, the workload in assignments and the sealed
// bundle, and the prefix of engine_used, so the checks below depend on all of them agreeing.
constexpr char kWorkload[] = "mlx_image";
constexpr char kModelId[] = "sd-turbo";
constexpr char kFramework[] = "StableDiffusion";
constexpr char kPrompt[] = "a lighthouse at dusk";

// The package's own pipeline on the coordinator's files, here, on one
// thread: the pixels the service must return.
std::vector<std::uint8_t> referencePixels(const fs::path& model, int width, int height, int steps, std::uint64_t seed) {
  sabledraw::fixtures::useOneComputeThread();
  const StableDiffusionConfiguration& preset = StableDiffusionConfiguration::presetSDTurbo();
  const auto pipeline = sabledraw::createTextToImageGenerator(model, preset, sabledraw::LoadConfiguration{true, false});
  // A fixed zero time goes into the defaults, and the seed is then overwritten, so the result does
  // not depend on the clock.
  sabledraw::EvaluateParameters p = preset.defaultParameters(exec::WallTime{});
  p.prompt = kPrompt;
  p.steps = steps;
  p.seed = seed;
  // Latents are an eighth of the picture on each side, height first: 320 x 256 pixels become {32,
  // 40}. The division drops remainders, so sides must be multiples of 8.
  p.latentSize = {height / 8, width / 8};
  sabledraw::DenoiseIterator it = pipeline->generateLatents(p);
  // The latent is decoded only after the iterator has run out, since stopping early would decode a
  // picture that is still partly noise.
  while (it.next()) {}
  return pipeline->decode(it.latent()).image(0).rgb();
}

// Passed to the base fixture's constructor, so the control plane knows the sealed workload before
// a test starts the host.
ControlPlaneAccount diffusionAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {kWorkload};
  return account;
}

// Members initialise in declaration order after the base, and several need earlier ones:
// serviceKeys_ reads router_ and manifest_, and snapshot_ writes below dir_ and serves through
// hub_. The environment variables are therefore set before SetUp runs. Keep the order when adding
// a member.
class DiffusionJobEndToEndTest : public ProviderHostFixture {
 protected:
  DiffusionJobEndToEndTest() : ProviderHostFixture("diffusion-e2e", diffusionAccount()) {}

  // The shipped offering leaves diffusion out; this test build offers it for
  // the one model the coordinator publishes.
  static void SetUpTestSuite() {
    ProviderHostFixture::SetUpTestSuite();
    GeneratedOfferingPolicy::offerForTesting(kWorkload, {kModelId});
  }

  void SetUp() override {
    ProviderHostFixture::SetUp();
    // The signing key is trusted and the payload set before a test starts the host, so the first
    // manifest it fetches can be verified and already lists the model.
    manifest_.signer().trustAsRouterKey();
    manifest_.setPayload({{"models", json::Json::array({snapshot_.manifestRow()})}});
    // Model downloads are pointed at the local coordinator's port, which is where snapshot_ serves
    // its files.
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(coordinator_.port()));
    // The store is shared across the process, so each test starts by applying an empty catalogue.
    ServedCatalogStore::shared().apply(json::Json::object());
  }

  void TearDown() override {
    // The base tears down first, so the override for the local hub still holds while that runs.
    ProviderHostFixture::TearDown();
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  // The newest frame counts, since the host may advertise more than once. Before the first frame
  // an empty object is returned, which lets callers poll without a special case.
  json::Json capability() {
    const auto frames = router_.framesOfType("capability");
    return frames.empty() ? json::Json::object() : frames.back()["payload"];
  }
  // The workload must be listed exactly once, so a duplicate fails too. A missing field or one
  // that is not an array gives false, which suits polling with eventually.
  bool lists(const char* field) {
    const json::Json c = capability();
    const auto found = c.find(field);
    return found != c.end() && found->is_array() &&
           std::count(found->begin(), found->end(), json::Json(kWorkload)) == 1;
  }

  // The PNG of a completed plain job, checked against what the frame says of it.
  std::string completedPNG(const std::string& taskId, const json::Json& payload) {
    TaskAssignment task = durableAssignment(taskId, kWorkload, "marketplace_standard");
    task.requirements.modelId = std::string(kModelId);
    task.inlineInputJSON = json::dump(payload);
    // The upload address contains the task id, so the pictures of successive jobs stay apart and
    // can be compared afterwards.
    task.resultPutURL = ResultUploads::url(coordinator_, taskId);
    router_.sendSigned("assign", task.toJson());
    const auto frame = terminal(taskId, 300s);
    if (!frame) {
      // ASSERT macros need a function returning void, so the failure is recorded by hand. The
      // empty string returned here then fails the caller's own checks.
      ADD_FAILURE() << "no terminal frame for " << taskId;
      return {};
    }
    EXPECT_EQ((*frame)["type"], "complete") << frame->dump();
    const json::Json& result = (*frame)["payload"];
    EXPECT_EQ(result["engine_used"], "mlx_image:xpc_no_network");
    EXPECT_EQ(result["metering"]["images"], 1);
    const json::Json document = json::parse(result.value("inline_result_json", std::string("{}")));
    EXPECT_EQ(document["object"], "image.generation.result");
    EXPECT_EQ(document["model"], kModelId);
    EXPECT_EQ(document["model_repo"], "stabilityai/sd-turbo");
    // Taken from the preset, as the snapshot's revision is, so both follow when the pin changes.
    EXPECT_EQ(document["model_revision"], StableDiffusionConfiguration::presetSDTurbo().revision);
    EXPECT_EQ(document["engine"], "mlx:xpc_no_network");
    EXPECT_EQ(document["width"], payload["width"]);
    EXPECT_EQ(document["height"], payload["height"]);
    EXPECT_EQ(document["steps"], payload["steps"]);
    EXPECT_EQ(document["seed"], payload["seed"]);
    EXPECT_EQ(document["usage"]["images"], 1);
    EXPECT_EQ(document.value("output_uri", std::string()), "bridge://result-" + taskId);
    // A missing upload becomes an empty string, which then fails the comparison with output_bytes.
    const std::string png = uploads_.body(taskId).value_or("");
    EXPECT_EQ(document["output_bytes"], png.size());
    commit(taskId);
    return png;
  }

  // RGB bytes of a PNG, read back through a file.
  std::vector<std::uint8_t> pixels(const std::string& png) {
    // The counter gives each decoded picture its own file, so a later one does not overwrite an
    // earlier one.
    const fs::path file = dir_ / ("decoded-" + std::to_string(++decoded_) + ".png");
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before fromFile reads them. Binary mode keeps them unchanged.
    std::ofstream(file, std::ios::binary) << png;
    return sabledraw::Image::fromFile(file).rgb();
  }

  // The coordinator's own copy, which snapshot_ writes and serves. The reference pixels are
  // computed from here, not from the copy the host stages.
  fs::path model() const { return dir_ / "coordinator-model"; }

  // Keeps the Hugging Face cache inside the test's directory, so a model already cached on the
  // machine is not picked up.
  files::testing::ScopedEnv hubCache_{"HF_HUB_CACHE", (dir_ / "hf-hub").string()};
  // The service and this process compute on one thread each, so both sum in
  // the same order and the pictures agree to the byte.
  files::testing::ScopedEnv oneThread_{"OMP_NUM_THREADS", std::string("1")};
  ModelHubRoutes hub_{coordinator_};
  ManifestRoutes manifest_{coordinator_};
  ResultUploads uploads_{coordinator_};
  // Two entries joined by a comma: the router's key signs assignments and sealed manifests, the
  // other signs the model manifest. A child process can take both from its environment.
  files::testing::ScopedEnv serviceKeys_{
      "TOLVANE_TEST_ROUTER_KEYS",
      router_.signer().routerKeyEnvironmentEntry() + "," + manifest_.signer().routerKeyEnvironmentEntry()};
  // The files must be written before fromFolder reads them, and served last. The fixed seed gives
  // the same weights on every run, and the preset's id and revision tie the snapshot to the
  // compiled pin.
  HubSnapshot snapshot_ = [this] {
    sabledraw::fixtures::TinySnapshot tiny(false);
    tiny.seed = 29;
    tiny.write(model());
    const StableDiffusionConfiguration& preset = StableDiffusionConfiguration::presetSDTurbo();
    HubSnapshot s = HubSnapshot::fromFolder(model(), kModelId, kWorkload, kFramework, preset.id, preset.revision);
    s.serveOn(hub_);
    return s;
  }();
  int decoded_ = 0;
};

TEST_F(DiffusionJobEndToEndTest, APlainPictureOfTheRequestedSizeThatTheSeedDecides) {
  startOnAServingMachine();
  // The job is sent only once the host has advertised the runtime. On a timeout the last
  // capability is printed.
  ASSERT_TRUE(eventually([&] { return lists("runtimes"); }, 30s)) << capability().dump();

  // The sides differ so that swapping width and height cannot go unnoticed: the byte count would
  // be the same, but the pixel comparison would fail.
  const json::Json request = {{"prompt", kPrompt}, {"width", 320}, {"height", 256}, {"steps", 2}, {"seed", 1234}};
  const std::string first = completedPNG("diffusion-1", request);
  // This comes before substr, which throws on the empty string completedPNG returns when no
  // terminal frame arrived.
  ASSERT_GT(first.size(), 24u);
  ASSERT_EQ(first.substr(1, 3), "PNG");
  const std::vector<std::uint8_t> got = pixels(first);
  // The reader cuts both sides to multiples of 64: 320 x 256 stays whole.
  ASSERT_EQ(got.size(), 320u * 256u * 3u);
  EXPECT_EQ(got, referencePixels(model(), 320, 256, 2, 1234));
  // Rules out a flat picture, where all 245,760 bytes are equal. Two blank results would otherwise
  // pass the comparison with the reference.
  EXPECT_NE(std::count(got.begin(), got.end(), got.front()), static_cast<std::ptrdiff_t>(got.size()));

  // Whole files are compared here, so the PNG encoding must be repeatable as well as the pixels.
  EXPECT_EQ(completedPNG("diffusion-2", request), first) << "the same seed gives the same bytes";
  json::Json other = request;
  other["seed"] = 1235;
  EXPECT_NE(completedPNG("diffusion-3", other), first) << "another seed gives another picture";

  // The folder is derived from the framework and the hash of the snapshot's tree, so finding a
  // weight file there ties the staged copy to the published snapshot.
  EXPECT_TRUE(fs::exists(VerifiedModelStore::hostSnapshotDestination(kFramework, snapshot_.treeSHA256()) / "unet" /
                         "diffusion_pytorch_model.fp16.safetensors"))
      << "staged into the shared store";
}

TEST_F(DiffusionJobEndToEndTest, ASealedPictureReachesOnlyTheCoordinator) {
  startOnAServingMachine();
  // The sealer encrypts to the executor's public key, so that key must have been proven first. The
  // advertised sealed workload is awaited separately, because it reaches the router in a
  // capability frame.
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  ASSERT_TRUE(eventually([&] { return lists("sealed_workloads"); }, 30s)) << capability().dump();
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  const std::string taskId = "sealed-diffusion-1";
  // A fresh random key for this task. The test keeps it to open the output after the host has
  // finished.
  const crypto::Bytes taskKey = crypto::randomBytes(32);
  SealedImageGenerationInputBundle::Payload bundle;
  bundle.runtimeID = kWorkload;
  bundle.modelID = kModelId;
  bundle.prompt = kPrompt;
  // Prompt, steps, seed and size equal those of the plain test, so both are checked against the
  // same reference call.
  bundle.steps = 2;
  bundle.seed = 1234;
  bundle.width = 320;
  bundle.height = 256;
  const std::string plaintext = SealedImageGenerationInputBundle::pack(bundle);
  // 4 MiB per chunk, for input and output alike. The output descriptor below is given four chunks,
  // 16,777,216 bytes.
  constexpr std::int64_t kChunk = 4'194'304;
  const auto sealedInput = sealer.encryptInput(crypto::asBytes(plaintext), taskKey, taskId, kChunk);
  SealedExecutionManifest manifest =
      sealer.manifest(taskId, kWorkload, taskKey, sealedInput.descriptor, EnvelopeSigner::nowMs());
  // These fields must be set before sealer.sign below, which signs the JSON as it stands at that
  // moment.
  manifest.modelID = kModelId;
  manifest.requiredTransport = "sealed_file";
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4 * kChunk, kChunk};
  // The ciphertext is made available before the assignment goes out, under the same name that the
  // assignment's download address uses.
  downloads_.serve("input-" + taskId,
                   DownloadArtifact{200,
                                    {{"Content-Type", "application/octet-stream"}},
                                    std::string(sealedInput.bytes.begin(), sealedInput.bytes.end())});
  // No inline input is set, so the prompt travels only inside the encrypted bundle.
  TaskAssignment task = durableAssignment(taskId, kWorkload, "sealed_marketplace");
  task.requirements.modelId = kModelId;
  task.sealedExecution = SealedExecutionAssignment{sealer.sign(manifest.toJson()),
                                                   coordinator_.baseUrl() + DownloadRoutes::path("input-" + taskId),
                                                   ResultUploads::url(coordinator_, taskId)};
  router_.sendSigned("assign", task.toJson());

  const auto frame = terminal(taskId, 300s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "mlx_image:sealed_xpc_file_v1");
  // An inline result in the frame would show the job's output in plain text outside the sealed
  // upload.
  EXPECT_FALSE(payload.contains("inline_result_json"));
  const auto uploaded = uploads_.body(taskId);
  ASSERT_TRUE(uploaded);
  const std::string opened = openSealedOutput(sealer, taskKey, taskId, payload, *uploaded);
  const sealed::OutputBundleView view = sealed::unpackOutputBundle(opened, SealedImageGenerationOutputBundle::kMagic,
                                                                   SealedImageGenerationOutputBundle::kMaxResultBytes);
  const json::Json result = json::parse(std::string(view.resultJSON));
  EXPECT_EQ(result["object"], "image.generation.result");
  EXPECT_EQ(result["runtime_id"], kWorkload);
  EXPECT_EQ(result["model"], kModelId);
  EXPECT_EQ(result["width"], 320);
  EXPECT_EQ(result["height"], 256);
  EXPECT_EQ(result["steps"], 2);
  EXPECT_EQ(result["seed"], 1234);
  EXPECT_EQ(result["content_type"], "image/png");
  // output_bytes counts the PNG alone, not the bundle around it or the encrypted upload.
  EXPECT_EQ(result["output_bytes"], view.file.size());
  // The service writes the result's keys in sorted order.
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << result.dump();
  // Compared with freshly computed pixels and not with the plain test's file, so this test can run
  // by itself.
  EXPECT_EQ(pixels(std::string(view.file)), referencePixels(model(), 320, 256, 2, 1234));
  commit(taskId);
}

}  // namespace diffusion_job
}  // namespace tolvane::testing
