// Background removal from the coordinator's assignment to its committed
// result: the provider host holds the coordinator's signed model manifest,
// advertises "mlx_bgremove", stages the coordinator's BiRefNet checkpoint
// (random weights in the real layout, under the compiled pin) from its model
// hub, verifies it, and runs the job in the real, sandboxed compute service.
// The cut-out's alpha must equal the matte the same network computes in this
// process from the same files.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/Execution/background_removal_contract.h"
#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/Security/verified_model_store.h"
#include "app/capability_prober.h"
#include "app/provider_host_test_support.h"
#include "compute-service/MLXBgRemove/birefnet_checkpoint_test_support.h"
#include "compute-service/MLXBgRemove/birefnet_matting.h"
#include "platform/crypto/sha256.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/manifest_routes.h"

namespace tolvane::testing {
namespace bgremove_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, not an error.
std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The checkpoint written into `directory` and served on the hub under the
// compiled pin; returns the manifest's "models" row.
json::Json publishCheckpoint(const fs::path& directory, ModelHubRoutes& hub) {
  const fs::path file = birefnet::testing::writeCheckpoint(directory, birefnet::testing::CheckpointShapes::tiny(), 17);
  std::string bytes = fileBytes(file);
  // Digest and size are taken before the bytes are moved into the hub below; after the move
  // `bytes` no longer holds the file.
  const std::string digest = crypto::toHex(crypto::Sha256::hash(bytes));
  const auto size = static_cast<std::int64_t>(bytes.size());
  // This list feeds the tree hash, while the row's "files" array is written out separately below.
  // Both must describe the same path, digest and size.
  const std::vector<ModelSnapshotDescriptor::File> files = {{"model.safetensors", digest, size, {}, {}, {}, {}}};
  hub.serve("/" + std::string(kBgRemoveRepo) + "/resolve/" + std::string(kBgRemoveRevision) + "/model.safetensors",
            std::move(bytes));
  return {{"id", std::string(kBgRemoveModelID)},
          {"workload_id", std::string(kBgRemoveWorkloadID)},
          {"supply",
           {{"kind", "snapshot"},
            {"framework", std::string(kBgRemoveFramework)},
            {"repo", std::string(kBgRemoveRepo)},
            {"revision", std::string(kBgRemoveRevision)},
            {"tree_sha256", ModelSnapshotDescriptor::canonicalTreeSHA256(files)},
            {"files", json::Json::array({{{"path", "model.safetensors"}, {"sha256", digest}, {"size_bytes", size}}})}}}};
}

// A picture with a soft alpha edge, so the cut-out multiplies a matte into
// alpha values other than 255.
birefnet::DecodedImage picture(std::int64_t width, std::int64_t height) {
  birefnet::DecodedImage image{width, height, {}};
  for (std::int64_t y = 0; y < height; ++y)
    for (std::int64_t x = 0; x < width; ++x) {
      // The colour channels wrap modulo 256 in larger pictures. At 40 by 28 the first two stay
      // below that, at most 195 and 189, while the product reaches 1053 and is reduced to 29.
      image.rgba.push_back(static_cast<std::uint8_t>(x * 5));
      image.rgba.push_back(static_cast<std::uint8_t>(y * 7));
      image.rgba.push_back(static_cast<std::uint8_t>((x * y) % 256));
      // Alpha rises over the left quarter and is opaque after it. At width 40 the ramp is ten
      // pixels: x = 0 gives 0, x = 5 gives 127, x = 9 gives 229, and x = 10 onwards 255. Below
      // width 4 the quarter is 0, so the condition is false and the division is not reached.
      image.rgba.push_back(static_cast<std::uint8_t>(x < width / 4 ? x * 255 / (width / 4) : 255));
    }
  return image;
}

// Joins the coordinator's model hub and signed manifest to the provider host. The members set the
// environment and publish the checkpoint during construction, SetUp installs the manifest and the
// process-wide overrides, and the test body then calls start(). A test that needs another manifest
// behaviour sets it before start().
class BgRemoveJobEndToEndTest : public ProviderHostFixture {
 protected:
  BgRemoveJobEndToEndTest() : ProviderHostFixture("bgremove-e2e", ControlPlaneAccount{}) {}

  void SetUp() override {
    ProviderHostFixture::SetUp();
    manifest_.signer().trustAsRouterKey();
    // `entry_` already holds the published checkpoint's row, because members are initialised
    // before SetUp runs.
    manifest_.setPayload({{"models", json::Json::array({entry_})}});
    // The override is static state, so it outlives this fixture object unless TearDown resets it.
    // It is built from the local coordinator's port, where the hub routes are served.
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(coordinator_.port()));
    ServedCatalogStore::shared().apply(json::Json::object());
  }

  void TearDown() override {
    ProviderHostFixture::TearDown();
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  void start() { startOnAServingMachine(); }

  // Looks only at the newest capability frame and answers false while none has arrived, so it can
  // be polled.
  bool advertised() {
    const auto frames = router_.framesOfType("capability");
    if (frames.empty()) return false;
    const json::Json& runtimes = frames.back()["payload"]["runtimes"];
    return runtimes.is_array() &&
           std::find(runtimes.begin(), runtimes.end(), json::Json(kBgRemoveWorkloadID)) != runtimes.end();
  }

  // The picture travels inline as base64 and the model is named in the requirements. No result URL
  // is set here, and the test reads the cut-out from the inline result.
  static json::Json assignment(const std::string& taskId, const std::string& png) {
    TaskAssignment task = durableAssignment(taskId, std::string(kBgRemoveWorkloadID), "marketplace_standard");
    task.requirements.modelId = std::string(kBgRemoveModelID);
    task.inlineInputJSON = json::dump(json::Json{{"image_b64", json::base64Encode(png)}});
    return task.toJson();
  }

  files::testing::ScopedEnv hubCache_{"HF_HUB_CACHE", (dir_ / "hf-hub").string()};
  // The service and this process compute on one thread each, so both sum in
  // the same order and the mattes agree to the byte.
  files::testing::ScopedEnv oneThread_{"OMP_NUM_THREADS", std::string("1")};
  // Declaration order matters from here on: `serviceKeys_` reads the signer of `manifest_`, and
  // `entry_` serves its file through `hub_`, so both must come after what they use.
  ModelHubRoutes hub_{coordinator_};
  ManifestRoutes manifest_{coordinator_};
  // Assignments and the manifest have different signers, so the variable carries both key entries,
  // separated by a comma.
  files::testing::ScopedEnv serviceKeys_{
      "TOLVANE_TEST_ROUTER_KEYS",
      router_.signer().routerKeyEnvironmentEntry() + "," + manifest_.signer().routerKeyEnvironmentEntry()};
  json::Json entry_ = publishCheckpoint(dir_ / "coordinator-model", hub_);
};

// Runs one picture through the whole path, then repeats the computation in this process and
// compares the two pixel by pixel. The checks on the result document come first, so a failed job
// is reported with its frame before any image is decoded.
TEST_F(BgRemoveJobEndToEndTest, ACutOutIsAdvertisedStagedAndCarriesTheNetworksOwnMatte) {
  start();
  ASSERT_TRUE(eventually([&] { return advertised(); }, 30s)) << "mlx_bgremove is not advertised";

  const birefnet::DecodedImage image = picture(40, 28);
  const std::string png = birefnet::matting::encodePNG(image.rgba, image.width, image.height);
  router_.sendSigned("assign", assignment("bgremove-1", png));
  const auto frame = terminal("bgremove-1", 300s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "mlx_bgremove:xpc_no_network");
  EXPECT_EQ(payload["metering"]["images"], 1);
  // A missing inline result is read as an empty object, so the checks below report it instead of
  // the parser throwing.
  const json::Json result = json::parse(payload.value("inline_result_json", std::string("{}")));
  EXPECT_EQ(result["object"], "image.background_removal.result");
  EXPECT_EQ(result["model_repo"], std::string(kBgRemoveRepo));
  EXPECT_EQ(result["width"], 40);
  EXPECT_EQ(result["height"], 28);
  ASSERT_TRUE(result.contains("image_b64")) << result.dump();
  const std::vector<std::uint8_t> cutBytes = json::base64Decode(result["image_b64"].get<std::string>()).value();
  EXPECT_EQ(result["output_bytes"], cutBytes.size());

  // The reference: the same network on the coordinator's own file, here.
  birefnet::testing::useOneComputeThread();
  // The weights come from the coordinator's own file, not from the staged copy, so the reference
  // does not depend on the staging it helps to check.
  const birefnet::Weights weights =
      birefnet::Weights::prepare(array::loadArrayFile(dir_ / "coordinator-model" / "model.safetensors"));
  // The reference starts from the encoded PNG that was sent, so its input passes through the PNG
  // encoding and decoding too.
  const birefnet::DecodedImage decoded = birefnet::matting::decode(
      std::vector<std::uint8_t>(png.begin(), png.end()), 36'000'000, 8192);
  const std::vector<std::uint8_t> matte = birefnet::matting::matte(decoded, weights);
  std::vector<std::uint8_t> expected = birefnet::matting::straightRGBA(decoded);
  // Changes `expected` in place and returns the foreground count, which is divided below by the
  // picture's 40 * 28 = 1120 pixels.
  const std::int64_t foreground = birefnet::matting::applyMatte(expected, matte);

  const birefnet::DecodedImage cut = birefnet::matting::decode(cutBytes, 36'000'000, 8192);
  ASSERT_EQ(cut.width, 40);
  ASSERT_EQ(cut.height, 28);
  // An exact comparison of every channel, which holds only while both sides add their
  // floating-point sums in the same order.
  EXPECT_EQ(cut.rgba, expected);
  EXPECT_DOUBLE_EQ(result["foreground_fraction"].get<double>(), static_cast<double>(foreground) / (40.0 * 28.0));
  // The matte is not trivially all or nothing.
  EXPECT_NE(std::count(matte.begin(), matte.end(), matte.front()), static_cast<std::ptrdiff_t>(matte.size()));

  // The destination is derived from the framework and the tree hash of the manifest row, so a row
  // with another hash would name another place.
  EXPECT_TRUE(fs::exists(VerifiedModelStore::hostSnapshotDestination(std::string(kBgRemoveFramework),
                                                                      entry_["supply"]["tree_sha256"].get<std::string>()) /
                         "model.safetensors"))
      << "staged into the shared store";
  // The path must be spelled as publishCheckpoint served it; the count shows that the file was
  // fetched over the hub.
  EXPECT_GE(hub_.hits("/" + std::string(kBgRemoveRepo) + "/resolve/" + std::string(kBgRemoveRevision) +
                      "/model.safetensors"),
            1u);
  commit("bgremove-1");
}

// With the manifest route answering 503, the host must refuse the job by itself and must not fetch
// weights.
TEST_F(BgRemoveJobEndToEndTest, WithoutASignedManifestItIsNeitherAdvertisedNorRun) {
  // Set before start(), so the host does not get a manifest from this route at any point of its
  // run.
  manifest_.setBehaviour({.status = 503});
  start();
  EXPECT_FALSE(advertised());
  // The job is sent although the workload is not advertised, which shows that the refusal does not
  // rely on the coordinator heeding the advertisement.
  router_.sendSigned("assign", assignment("bgremove-2", birefnet::matting::encodePNG(picture(8, 8).rgba, 8, 8)));
  const auto frame = terminal("bgremove-2", 120s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "failed") << frame->dump();
  // The match ends at the opening parenthesis, so the detail that follows may vary.
  EXPECT_NE((*frame)["payload"].value("reason", std::string()).find("signed model manifest is unavailable ("),
            std::string::npos)
      << frame->dump();
  // Checkpoint downloads have "/resolve/" in their path, so no request of any kind may contain it.
  for (const auto& request : coordinator_.requests())
    EXPECT_EQ(request.target.find("/resolve/"), std::string::npos) << "nothing is staged without authorization";
}

}  // namespace bgremove_job
}  // namespace tolvane::testing
