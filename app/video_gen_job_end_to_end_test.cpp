// Text and image to video from the coordinator's assignment to its committed
// result: the provider host holds the coordinator's signed model manifest,
// advertises "mlx_video", stages the coordinator's Wan snapshot (random
// weights in the published layout, a few channels wide, under the compiled
// pin) from its model hub, verifies it, and runs the job in the real,
// sandboxed compute service. The uploaded MP4 must be the one that the same
// pipeline and writer make in this process from the same files, and ffprobe
// must read the requested frames, size and rate from it.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/Execution/video_generation_contract.h"
#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/verified_model_store.h"
#include "app/model_hub_test_support.h"
#include "app/provider_host_test_support.h"
#include "compute-service/WanVideo/wan_checkpoint_test_support.h"
#include "compute-service/WanVideo/wan_output.h"
#include "compute-service/WanVideo/wan_video.h"
#include "packages/sabledraw/image.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/sha256.h"
#include "platform/json/base64.h"
#include "platform/media/media_test_support.h"
#include "test-support/coordinator/hub_snapshot.h"
#include "test-support/coordinator/manifest_routes.h"

namespace tolvane::testing {
namespace video_gen_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json::Json publishModel(const fs::path& directory, ModelHubRoutes& hub) {
  wan::testing::writeSnapshot(directory, wan::Shapes::tiny(), 31);
  const HubSnapshot snapshot =
      HubSnapshot::fromFolder(directory, std::string(kWanModelID), std::string(kVideoGenerationRuntimeID),
                              std::string(kWanFramework), std::string(kWanModelRepo), std::string(kWanPinnedRevision));
  snapshot.serveOn(hub);
  return snapshot.manifestRow();
}

// A 320 × 240 picture of smooth gradients, as PNG bytes.
std::string firstFrame() {
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      rgb.push_back(static_cast<std::uint8_t>(x * 255 / 320));
      rgb.push_back(static_cast<std::uint8_t>(y * 255 / 240));
      rgb.push_back(static_cast<std::uint8_t>(128));
    }
  const std::vector<std::uint8_t> png = sabledraw::Image(240, 320, 3, rgb).encodePNG();
  return std::string(png.begin(), png.end());
}

class VideoGenJobEndToEndTest : public ProviderHostFixture {
 protected:
  VideoGenJobEndToEndTest() : ProviderHostFixture("video-gen-e2e", ControlPlaneAccount{}) {}

  void SetUp() override {
    ProviderHostFixture::SetUp();
    serveModelsFromLocalHub(manifest_, json::Json::array({entry_}), coordinator_.port());
  }

  void TearDown() override {
    ProviderHostFixture::TearDown();
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  json::Json assignment(const std::string& taskId, const json::Json& payload) {
    TaskAssignment task = durableAssignment(taskId, std::string(kVideoGenerationRuntimeID), "marketplace_standard");
    task.requirements.modelId = std::string(kWanModelID);
    task.inlineInputJSON = json::dump(payload);
    task.resultPutURL = ResultUploads::url(coordinator_, taskId);
    return task.toJson();
  }

  // The MP4 of a completed job, checked against what the frame says of it.
  std::string completedMP4(const std::string& taskId, const json::Json& payload, bool conditioned) {
    router_.sendSigned("assign", assignment(taskId, payload));
    const auto frame = terminal(taskId, 300s);
    if (!frame) {
      ADD_FAILURE() << "no terminal frame for " << taskId;
      return {};
    }
    EXPECT_EQ((*frame)["type"], "complete") << frame->dump();
    const json::Json& result = (*frame)["payload"];
    EXPECT_EQ(result["engine_used"], "mlx_video:xpc_no_network");
    const double seconds = payload["frames"].get<double>() / 24.0;
    EXPECT_EQ(result["metering"]["video_seconds"], seconds);
    const json::Json document = json::parse(result.value("inline_result_json", std::string("{}")));
    EXPECT_EQ(document["object"], "video.generation.result");
    EXPECT_EQ(document["model"], std::string(kWanModelID));
    EXPECT_EQ(document["model_repo"], std::string(kWanModelRepo));
    EXPECT_EQ(document["model_revision"], std::string(kWanPinnedRevision));
    EXPECT_EQ(document["engine"], "mlx:xpc_no_network");
    EXPECT_EQ(document["width"], payload["width"]);
    EXPECT_EQ(document["height"], payload["height"]);
    EXPECT_EQ(document["frames"], payload["frames"]);
    EXPECT_EQ(document["fps"], 24);
    EXPECT_EQ(document["seconds"], seconds);
    EXPECT_EQ(document["seed"], payload["seed"]);
    EXPECT_EQ(document["image_conditioned"], conditioned);
    EXPECT_EQ(document["usage"]["video_seconds"], seconds);
    EXPECT_EQ(document["keyframes_b64"].size(), wan::keyframeIndices(payload["frames"].get<std::int64_t>()).size());
    for (const json::Json& k : document["keyframes_b64"]) {
      const auto jpeg = json::base64Decode(k.get<std::string>());
      EXPECT_TRUE(jpeg && jpeg->size() > 2 && (*jpeg)[0] == 0xFF && (*jpeg)[1] == 0xD8) << "a JPEG keyframe";
    }
    EXPECT_EQ(document.value("output_uri", std::string()), "bridge://result-" + taskId);
    const std::string mp4 = uploads_.body(taskId).value_or("");
    EXPECT_EQ(document["output_bytes"], mp4.size());
    EXPECT_EQ(document["output_sha256"], crypto::toHex(crypto::Sha256::hash(mp4)));
    commit(taskId);
    return mp4;
  }

  // What ffprobe reads of the MP4: codec, size, frames and rate.
  void expectProbed(const std::string& mp4, std::int64_t width, std::int64_t height, std::int64_t frames) {
    const fs::path file = dir_ / ("probe-" + std::to_string(probes_++) + ".mp4");
    std::ofstream(file, std::ios::binary) << mp4;
    const media::testing::Probed probed = media::testing::ffprobe(file);
    EXPECT_EQ(probed.videoCodec, "h264");
    EXPECT_EQ(probed.width, width);
    EXPECT_EQ(probed.height, height);
    EXPECT_EQ(probed.frames, frames);
    EXPECT_EQ(media::testing::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=r_frame_rate,pix_fmt", "-of", "default=nw=1", file.string()}),
              "pix_fmt=yuv420p\nr_frame_rate=24/1\n");
  }

  // The reference: the same pipeline and writer on the coordinator's own
  // files, in this process.
  std::string referenceMP4(const json::Json& payload, const std::optional<std::string>& image) {
    wan::testing::useOneComputeThread();
    wan::VideoRequest r;
    r.prompt = payload["prompt"].get<std::string>();
    r.width = payload["width"].get<std::int64_t>();
    r.height = payload["height"].get<std::int64_t>();
    r.frames = payload["frames"].get<std::int64_t>();
    r.steps = payload["steps"].get<std::int64_t>();
    r.guideScale = payload["guidance_scale"].get<float>();
    r.shift = 5.0;
    r.seed = payload["seed"].get<std::uint64_t>();
    if (image) r.image = wan::loadConditioningImage(*image, r.width, r.height, 64'000'000);
    const fs::path file = dir_ / ("reference-" + std::to_string(probes_++) + ".mp4");
    {
      wan::VideoOutput writer(file, r.width, r.height, 24, wan::keyframeIndices(r.frames));
      wan::generate(r, wan::VideoComponents{dir_ / "coordinator-model", array::ElementType::bfloat16, wan::Shapes::tiny()},
                    nullptr, [&](const wan::FrameChunk& chunk) { writer.append(chunk); });
      writer.finish();
    }
    return fileBytes(file);
  }

  files::testing::ScopedEnv hubCache_{"HF_HUB_CACHE", (dir_ / "hf-hub").string()};
  // The service builds the networks a few channels wide, as written here.
  files::testing::ScopedEnv shapes_{"TOLVANE_TEST_VIDEO_GEN_SHAPES", std::string("tiny")};
  // The service and this process compute on one thread each, so both sum in
  // the same order and the videos agree to the byte.
  files::testing::ScopedEnv oneThread_{"OMP_NUM_THREADS", std::string("1")};
  ModelHubRoutes hub_{coordinator_};
  ManifestRoutes manifest_{coordinator_};
  ResultUploads uploads_{coordinator_};
  files::testing::ScopedEnv serviceKeys_{
      "TOLVANE_TEST_ROUTER_KEYS",
      router_.signer().routerKeyEnvironmentEntry() + "," + manifest_.signer().routerKeyEnvironmentEntry()};
  json::Json entry_ = publishModel(dir_ / "coordinator-model", hub_);
  int probes_ = 0;
};

TEST_F(VideoGenJobEndToEndTest, TextAndImageToVideoGiveTheReferenceClipThatTheSeedDecides) {
  startOnAServingMachine();
  ASSERT_TRUE(eventually([&] { return advertisedOnce(std::string(kVideoGenerationRuntimeID)); }, 30s))
      << "mlx_video is not advertised once";

  const json::Json text = {{"prompt", "a boat at dusk"}, {"width", 256}, {"height", 288}, {"frames", 5},
                           {"steps", 2},                 {"guidance_scale", 4.0}, {"seed", 1234}};
  const std::string first = completedMP4("video-gen-1", text, false);
  expectProbed(first, 256, 288, 5);
  EXPECT_EQ(first, referenceMP4(text, std::nullopt)) << "the service's clip is the reference's";
  EXPECT_EQ(completedMP4("video-gen-2", text, false), first) << "the same seed gives the same bytes";
  json::Json other = text;
  other["seed"] = 1235;
  EXPECT_NE(completedMP4("video-gen-3", other, false), first) << "another seed gives another clip";

  const std::string image = firstFrame();
  json::Json conditioned = text;
  conditioned["frames"] = 9;
  conditioned["image_b64"] = json::base64Encode(std::string_view(image));
  const std::string clip = completedMP4("video-gen-image", conditioned, true);
  expectProbed(clip, 256, 288, 9);
  json::Json reference = conditioned;
  reference.erase("image_b64");
  EXPECT_EQ(clip, referenceMP4(reference, image));

  EXPECT_TRUE(fs::exists(VerifiedModelStore::hostSnapshotDestination(std::string(kWanFramework),
                                                                      entry_["supply"]["tree_sha256"].get<std::string>()) /
                         "transformer" / "diffusion_pytorch_model.safetensors"))
      << "staged into the shared store";
}

TEST_F(VideoGenJobEndToEndTest, ACancelDuringDenoisingEndsTheJobWithoutAVideo) {
  startOnAServingMachine();
  ASSERT_TRUE(eventually([&] { return advertisedOnce(std::string(kVideoGenerationRuntimeID)); }, 30s));
  // The longest clip at the default size (12,090 latent tokens a step, and
  // within this machine's memory budget): long enough for the service's
  // stage to be polled while it denoises.
  router_.sendSigned("assign", assignment("video-gen-cancel", {{"prompt", "a storm"}, {"width", 832}, {"height", 480},
                                                               {"frames", 121}, {"steps", 50}, {"seed", 5}}));
  const auto denoising = [&] {
    for (const auto& frame : framesFor("progress", "video-gen-cancel"))
      if (frame["payload"].value("message", std::string()).rfind("Generating: step ", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(eventually(denoising, 300s)) << "the service's denoising stage never reached the router";
  router_.sendSigned("cancel", {{"task_id", "video-gen-cancel"}});
  ASSERT_TRUE(eventually([&] { return !framesFor("cancel_ack", "video-gen-cancel").empty(); }, 60s));
  ASSERT_TRUE(eventually([&] { return run(host_->engine()->status()).activeTasks.empty(); }, 120s));
  EXPECT_TRUE(framesFor("complete", "video-gen-cancel").empty());
  EXPECT_FALSE(uploads_.body("video-gen-cancel"));

  // The service takes the next job at once.
  const json::Json small = {{"prompt", "calm"}, {"width", 256}, {"height", 256}, {"frames", 5},
                            {"steps", 1},      {"guidance_scale", 1.0}, {"seed", 3}};
  expectProbed(completedMP4("video-gen-after", small, false), 256, 256, 5);
}

}  // namespace video_gen_job
}  // namespace tolvane::testing
