// Text to image from the coordinator's assignment to its committed result:
// the provider host holds the coordinator's signed model manifest, advertises
// "mlx_image_gen", stages the coordinator's FLUX.2 model directory (random
// weights in the real layout, a few channels wide, under the compiled pin)
// from its model hub, verifies it, and runs the job in the real, sandboxed
// compute service. The uploaded PNG must hold exactly the pixels the same
// pipeline computes in this process from the same files.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/Execution/flux_image_generation_contract.h"
#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/Security/verified_model_store.h"
#include "app/provider_host_test_support.h"
#include "compute-service/Flux2Image/flux2_checkpoint_test_support.h"
#include "compute-service/Flux2Image/flux2_image.h"
#include "packages/sabledraw/image.h"
#include "platform/crypto/sha256.h"
#include "test-support/coordinator/manifest_routes.h"

namespace tolvane::testing {
namespace image_gen_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFramework[] = "Flux2Image";

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The model directory written into `directory` and served on the hub under
// the compiled pin; returns the manifest's "models" row.
json::Json publishModel(const fs::path& directory, ModelHubRoutes& hub) {
  const std::vector<std::string> paths = flux2::testing::writeModelDirectory(directory, flux2::Shapes::tiny(), 29);
  std::vector<ModelSnapshotDescriptor::File> files;
  json::Json listed = json::Json::array();
  for (const std::string& path : paths) {
    std::string bytes = fileBytes(directory / path);
    const std::string digest = crypto::toHex(crypto::Sha256::hash(bytes));
    const auto size = static_cast<std::int64_t>(bytes.size());
    files.push_back({path, digest, size, {}, {}, {}, {}});
    listed.push_back({{"path", path}, {"sha256", digest}, {"size_bytes", size}});
    hub.serve("/" + std::string(kFlux2ModelRepo) + "/resolve/" + std::string(kFlux2PinnedRevision) + "/" + path,
              std::move(bytes));
  }
  return {{"id", std::string(kFlux2ModelID)},
          {"workload_id", std::string(kFlux2RuntimeID)},
          {"supply",
           {{"kind", "snapshot"},
            {"framework", kFramework},
            {"repo", std::string(kFlux2ModelRepo)},
            {"revision", std::string(kFlux2PinnedRevision)},
            {"tree_sha256", ModelSnapshotDescriptor::canonicalTreeSHA256(files)},
            {"files", listed}}}};
}

// RGB bytes of a PNG, read back through a file.
std::vector<std::uint8_t> pngPixels(const std::string& png, const fs::path& scratch) {
  const fs::path file = scratch / "decoded.png";
  std::ofstream(file, std::ios::binary) << png;
  return sabledraw::Image::fromFile(file).rgb();
}

class ImageGenJobEndToEndTest : public ProviderHostFixture {
 protected:
  ImageGenJobEndToEndTest() : ProviderHostFixture("image-gen-e2e", ControlPlaneAccount{}) {}

  void SetUp() override {
    ProviderHostFixture::SetUp();
    manifest_.signer().trustAsRouterKey();
    manifest_.setPayload({{"models", json::Json::array({entry_})}});
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(coordinator_.port()));
    ServedCatalogStore::shared().apply(json::Json::object());
  }

  void TearDown() override {
    ProviderHostFixture::TearDown();
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  bool advertised() {
    const auto frames = router_.framesOfType("capability");
    if (frames.empty()) return false;
    const json::Json& runtimes = frames.back()["payload"]["runtimes"];
    return runtimes.is_array() &&
           std::count(runtimes.begin(), runtimes.end(), json::Json(kFlux2RuntimeID)) == 1;
  }

  json::Json assignment(const std::string& taskId, const json::Json& payload) {
    TaskAssignment task = durableAssignment(taskId, std::string(kFlux2RuntimeID), "marketplace_standard");
    task.requirements.modelId = std::string(kFlux2ModelID);
    task.inlineInputJSON = json::dump(payload);
    task.resultPutURL = ResultUploads::url(coordinator_, taskId);
    return task.toJson();
  }

  // The PNG of a completed job, checked against what the frame says of it.
  std::string completedPNG(const std::string& taskId, const json::Json& payload) {
    router_.sendSigned("assign", assignment(taskId, payload));
    const auto frame = terminal(taskId, 300s);
    if (!frame) {
      ADD_FAILURE() << "no terminal frame for " << taskId;
      return {};
    }
    EXPECT_EQ((*frame)["type"], "complete") << frame->dump();
    const json::Json& result = (*frame)["payload"];
    EXPECT_EQ(result["engine_used"], "mlx_image_gen:xpc_no_network");
    EXPECT_EQ(result["metering"]["images"], 1);
    const json::Json document = json::parse(result.value("inline_result_json", std::string("{}")));
    EXPECT_EQ(document["object"], "image.generation.result");
    EXPECT_EQ(document["model"], std::string(kFlux2ModelID));
    EXPECT_EQ(document["model_revision"], std::string(kFlux2PinnedRevision));
    EXPECT_EQ(document["width"], payload["width"]);
    EXPECT_EQ(document["height"], payload["height"]);
    EXPECT_EQ(document["seed"], payload["seed"]);
    EXPECT_EQ(document["usage"]["images"], 1);
    EXPECT_EQ(document.value("output_uri", std::string()), "bridge://result-" + taskId);
    const std::string png = uploads_.body(taskId).value_or("");
    EXPECT_EQ(document["output_bytes"], png.size());
    commit(taskId);
    return png;
  }

  files::testing::ScopedEnv hubCache_{"HF_HUB_CACHE", (dir_ / "hf-hub").string()};
  // The service builds the networks a few channels wide, as written here.
  files::testing::ScopedEnv shapes_{"TOLVANE_TEST_IMAGE_GEN_SHAPES", std::string("tiny")};
  // The service and this process compute on one thread each, so both sum in
  // the same order and the pictures agree to the byte.
  files::testing::ScopedEnv oneThread_{"OMP_NUM_THREADS", std::string("1")};
  ModelHubRoutes hub_{coordinator_};
  ManifestRoutes manifest_{coordinator_};
  ResultUploads uploads_{coordinator_};
  files::testing::ScopedEnv serviceKeys_{
      "TOLVANE_TEST_ROUTER_KEYS",
      router_.signer().routerKeyEnvironmentEntry() + "," + manifest_.signer().routerKeyEnvironmentEntry()};
  json::Json entry_ = publishModel(dir_ / "coordinator-model", hub_);
};

TEST_F(ImageGenJobEndToEndTest, APictureOfTheRequestedSizeThatTheSeedDecides) {
  startOnAServingMachine();
  ASSERT_TRUE(eventually([&] { return advertised(); }, 30s)) << "mlx_image_gen is not advertised once";

  const json::Json request = {{"prompt", "a lighthouse at dusk"}, {"width", 256}, {"height", 320}, {"steps", 2},
                              {"seed", 1234}};
  const std::string first = completedPNG("image-gen-1", request);
  ASSERT_GT(first.size(), 24u);
  ASSERT_EQ(first.substr(1, 3), "PNG");
  const std::vector<std::uint8_t> pixels = pngPixels(first, dir_.path());

  // The reference: the same pipeline on the coordinator's own files, here.
  flux2::testing::useOneComputeThread();
  const flux2::GeneratedImage expected =
      flux2::generate({"a lighthouse at dusk", 256, 320, 2, 1234},
                      flux2::ImageComponents{dir_ / "coordinator-model", array::ElementType::bfloat16,
                                             flux2::Shapes::tiny()},
                      nullptr);
  // The reader cuts both sides to multiples of 64: 256 × 320 stays whole.
  ASSERT_EQ(pixels.size(), 256u * 320u * 3u);
  EXPECT_EQ(pixels, expected.pixels);
  EXPECT_NE(std::count(pixels.begin(), pixels.end(), pixels.front()), static_cast<std::ptrdiff_t>(pixels.size()));

  EXPECT_EQ(completedPNG("image-gen-2", request), first) << "the same seed gives the same bytes";
  json::Json other = request;
  other["seed"] = 1235;
  EXPECT_NE(completedPNG("image-gen-3", other), first) << "another seed gives another picture";

  EXPECT_TRUE(fs::exists(VerifiedModelStore::hostSnapshotDestination(kFramework,
                                                                      entry_["supply"]["tree_sha256"].get<std::string>()) /
                         "transformer" / "diffusion_pytorch_model.safetensors"))
      << "staged into the shared store";
}

TEST_F(ImageGenJobEndToEndTest, ACancelWhileTheServiceGeneratesEndsTheJobWithoutAPicture) {
  startOnAServingMachine();
  ASSERT_TRUE(eventually([&] { return advertised(); }, 30s));
  // The largest picture at the most steps takes the service seconds on one
  // thread. Its stages are polled only every few seconds, and eight steps can
  // pass between two polls, so the cancel goes out once the runner has handed
  // the request to the service rather than at a polled step.
  router_.sendSigned("assign", assignment("image-gen-cancel", {{"prompt", "a storm"}, {"width", 1024},
                                                               {"height", 1024}, {"steps", 8}, {"seed", 5}}));
  const auto inTheService = [&] {
    for (const auto& frame : framesFor("progress", "image-gen-cancel"))
      if (frame["payload"].value("fraction", 0.0) >= 0.10) return true;
    return false;
  };
  ASSERT_TRUE(eventually(inTheService, 300s)) << "the runner never handed the request to the service";
  router_.sendSigned("cancel", {{"task_id", "image-gen-cancel"}});
  ASSERT_TRUE(eventually([&] { return !framesFor("cancel_ack", "image-gen-cancel").empty(); }, 60s));
  ASSERT_TRUE(eventually([&] { return run(host_->engine()->status()).activeTasks.empty(); }, 120s));
  EXPECT_TRUE(framesFor("complete", "image-gen-cancel").empty());
  EXPECT_FALSE(uploads_.body("image-gen-cancel"));

  // The service takes the next job at once.
  const std::string png = completedPNG("image-gen-after", {{"prompt", "calm"}, {"width", 256}, {"height", 256},
                                                           {"steps", 1}, {"seed", 3}});
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace image_gen_job
}  // namespace tolvane::testing
