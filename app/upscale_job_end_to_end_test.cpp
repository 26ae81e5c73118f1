// Image upscaling from the coordinator's signed assignment to its committed
// result: the provider host holds the coordinator's signed model manifest,
// which names the weights artifact the build is pinned to (a checkpoint of
// random weights in the real layout, written here); the weights sit in the
// app's model cache; the job runs in the real, sandboxed compute service
// (its "array" module). Every output pixel must be the RRDB network's own,
// computed here in double precision on the same checkpoint.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/upscale_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Models/model_manager.h"
#include "app/Runners/xpc_coreml_upscale_runner.h"
#include "app/provider_host_test_support.h"
#include "app/sealed_job_test_support.h"
#include "compute-service/MLXBgRemove/birefnet_matting.h"
#include "compute-service/Upscale/rrdb_test_support.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "compute-service/VisionLanguage/vlm_document_decoder.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace upscale_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The account, the offering, the manifest and the assignments must all use this same name, or the
// job does not get as far as the runner.
constexpr char kWorkload[] = "coreml_upscale";
// The names of the cached files below repeat this id as literal text, so a change here has to be
// made there too.
constexpr char kModel[] = "real-esrgan-x4";

// Binary mode keeps the bytes exact, which the hash and size taken from them depend on. A file
// that cannot be opened gives an empty string.
std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string asText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Red changes along x, green along y and blue along the diagonal, so swapped axes or channels show
// up as wrong colours. The last pixel of the 7x5 image, (6, 4), gets 222, 212 and 190.
std::array<std::uint8_t, 3> colours(int x, int y) {
  return {static_cast<std::uint8_t>(x * 37 % 256), static_cast<std::uint8_t>(y * 53 % 256),
          static_cast<std::uint8_t>((x + y) * 19 % 256)};
}

ControlPlaneAccount upscaleAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {kWorkload};
  return account;
}

// Ties one checkpoint to the build's pin, the signed manifest entry and the cached weights, so all
// three agree when a test begins. A test then breaks one of them to see the refusal.
class UpscaleJobEndToEndTest : public ProviderHostFixture {
 protected:
  UpscaleJobEndToEndTest() : ProviderHostFixture("upscale-e2e", upscaleAccount()) {}

  void SetUp() override {
    ProviderHostFixture::SetUp();
    const fs::path file =
        upscale::testing::writeCheckpoint(checkpoint_, dir_ / "coordinator-model" / "model.safetensors");
    // Hash and size are taken from the written file itself, so the pin describes exactly the bytes
    // that are copied into the cache.
    const std::string bytes = fileBytes(file);
    // The weights are put into the cache by hand below, so the address matters here as a value
    // that pin and manifest share.
    const UpscaleModelPin pin{"https://hub.example.net/esrgan/resolve/" + std::string(40, 'c') + "/model.safetensors",
                              crypto::toHex(crypto::Sha256::hash(bytes)), static_cast<std::int64_t>(bytes.size())};
    UpscaleModelPin::setTestingOverride(pin);
    // The build's offering does not list the workload; the test build offers it.
    GeneratedOfferingPolicy::offerForTesting(kWorkload, {kModel});
    // The manifest has a signer of its own, separate from the router's, and its key has to be
    // accepted as well.
    manifest_.signer().trustAsRouterKey();
    // The artifact is described twice, under "supply" and "artifact", and both must carry the
    // pin's values. The entry is kept as a member so that a test can publish an altered copy.
    manifestEntry_ = {
        {"id", kModel},
        {"workload_id", kWorkload},
        {"supply", {{"kind", "artifact"}, {"url", pin.url}, {"sha256", pin.sha256}, {"size_bytes", pin.sizeBytes}}},
        {"artifact", {{"url", pin.url}, {"sha256", pin.sha256}, {"size_bytes", pin.sizeBytes}}}};
    manifest_.setPayload({{"models", json::Json::array({manifestEntry_})}});
    // The app's model cache: the weights beside their receipt.
    const fs::path cache = ModelManager::defaultOptions().cacheRoot;
    fs::create_directories(cache);
    fs::copy_file(file, cache / "real-esrgan-x4.safetensors");
    // The receipt holds the hash in hex. Without it the weights beside it do not count as cached,
    // which a test below relies on.
    std::ofstream(cache / "real-esrgan-x4.sha256") << pin.sha256;
  }

  void TearDown() override {
    ProviderHostFixture::TearDown();
    // The override is static and would otherwise carry over into the next test in the same
    // process.
    UpscaleModelPin::setTestingOverride(std::nullopt);
  }

  void start() { startOnAServingMachine({kWorkload}); }

  bool advertised() {
    // Only the newest capability frame counts, since an earlier one may have been sent before the
    // workload was ready. With no frame yet the answer is false, so the caller can keep polling.
    const auto frames = router_.framesOfType("capability");
    if (frames.empty()) return false;
    const json::Json& runtimes = frames.back()["payload"]["runtimes"];
    return runtimes.is_array() && std::find(runtimes.begin(), runtimes.end(), json::Json(kWorkload)) != runtimes.end();
  }

  // The largest difference, in 8-bit codes, of one result from the network
  // in double precision on `png`.
  int largestError(const json::Json& one, const std::vector<std::uint8_t>& png) {
    const vlm::RgbImage input = vlm::decodeImage(png, 1'000'000);
    EXPECT_EQ(one["width"], 4 * input.width);
    EXPECT_EQ(one["height"], 4 * input.height);
    const auto bytes = json::base64Decode(one["image_b64"].get<std::string>()).value();
    const birefnet::DecodedImage out = birefnet::matting::decode(bytes, 36'000'000, 8192);
    std::vector<double> rgb;
    // The network works on values from 0 to 1, so 8-bit codes are divided by 255 here and
    // multiplied back after the forward pass.
    for (std::uint8_t v : input.rgb) rgb.push_back(v / 255.0);
    const std::vector<double> expected = upscale::testing::referenceForward(
        checkpoint_, rgb, static_cast<int>(input.height), static_cast<int>(input.width));
    // The reference has three values per pixel and the decoded result four. For the 7x5 image that
    // is 28 * 20 = 560 pixels, 1680 values against 2240. A mismatch returns 256, more than two
    // 8-bit codes can differ, and keeps the loop below from reading out of range.
    if (out.rgba.size() != expected.size() / 3 * 4) return 256;
    int worst = 0;
    for (std::size_t p = 0; p < expected.size() / 3; ++p)
      for (int c = 0; c < 3; ++c) {
        // The network may leave the range 0 to 1, so values are clamped before rounding: 1.02
        // becomes 255 and 0.5 becomes 128. Alpha, the fourth byte, is not compared.
        const int code = static_cast<int>(std::lround(std::clamp(expected[p * 3 + c], 0.0, 1.0) * 255));
        worst = std::max(worst, std::abs(code - out.rgba[p * 4 + c]));
      }
    return worst;
  }

  // The same weights are written to the model file and used for the reference, so the comparison
  // does not depend on what the random values are.
  upscale::testing::Checkpoint checkpoint_ = upscale::testing::makeCheckpoint({6, 3, 2}, 23);
  json::Json manifestEntry_;
  ManifestRoutes manifest_{coordinator_};
  // Both signers' keys go into one comma-separated value. The initialiser reads manifest_, so this
  // member has to stay declared after it.
  files::testing::ScopedEnv serviceKeys_{
      "TOLVANE_TEST_ROUTER_KEYS",
      router_.signer().routerKeyEnvironmentEntry() + "," + manifest_.signer().routerKeyEnvironmentEntry()};
  // One image is wide and the other tall, with different sizes, so swapped dimensions or results
  // returned in the wrong order are noticed.
  std::vector<std::uint8_t> small_ = vlm::testing::png(7, 5, colours);
  std::vector<std::uint8_t> tall_ = vlm::testing::png(3, 6, colours);
};

TEST_F(UpscaleJobEndToEndTest, ImagesComeBackAsTheNetworksOwnFourfoldEnlargement) {
  start();
  // The assignment waits until the provider has announced the workload.
  ASSERT_TRUE(eventually([&] { return advertised(); }, 30s)) << "coreml_upscale is not advertised";
  TaskAssignment task = durableAssignment("upscale-1", kWorkload, "marketplace_standard");
  task.requirements.modelId = std::string(kModel);
  task.inlineInputJSON =
      json::dump(json::Json{{"images_b64", {json::base64Encode(asText(small_)), json::base64Encode(asText(tall_))}}});
  router_.sendSigned("assign", task.toJson());
  const auto frame = terminal("upscale-1", 300s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "coreml_upscale:xpc_no_network");
  // Metering counts input images, two here, and not output pixels.
  EXPECT_EQ(payload["metering"]["images"], 2);
  const json::Json result = json::parse(payload.value("inline_result_json", std::string("{}")));
  EXPECT_EQ(result["object"], "image.upscale.result");
  EXPECT_EQ(result["model"], kModel);
  ASSERT_EQ(result["results"].size(), 2u);
  // One code of tolerance leaves room for rounding between the service's arithmetic and the
  // double-precision reference.
  EXPECT_LE(largestError(result["results"][0], small_), 1);
  EXPECT_LE(largestError(result["results"][1], tall_), 1);
  commit("upscale-1");

  // Five images are refused by the runner before the service is asked.
  TaskAssignment five = durableAssignment("upscale-5", kWorkload, "marketplace_standard");
  // The model and the images are the ones accepted above, so the count is all that is wrong. Five
  // is the first number over the limit of 4.
  five.requirements.modelId = std::string(kModel);
  five.inlineInputJSON = json::dump(json::Json{
      {"images_b64", json::Json::array({json::base64Encode(asText(small_)), json::base64Encode(asText(small_)),
                                        json::base64Encode(asText(small_)), json::base64Encode(asText(small_)),
                                        json::base64Encode(asText(small_))})}});
  router_.sendSigned("assign", five.toJson());
  const auto refused = terminal("upscale-5", 120s);
  ASSERT_TRUE(refused);
  EXPECT_NE(
      (*refused)["payload"].value("reason", std::string()).find("Upscale accepts at most 4 input documents per task"),
      std::string::npos)
      << refused->dump();
}

// The runner refuses before any image is sent: weights the app's cache does
// not hold (it never downloads them), and a manifest naming other weights
// than the build's pin.
TEST_F(UpscaleJobEndToEndTest, MissingWeightsOrAnotherArtifactAreRefusedBeforeTheService) {
  start();
  // Sends one job under its own task id and returns the reason for its failure. This job uses the
  // single "image_b64" field instead of the list.
  const auto reasonOf = [&](const std::string& taskId) {
    TaskAssignment task = durableAssignment(taskId, kWorkload, "marketplace_standard");
    task.requirements.modelId = std::string(kModel);
    task.inlineInputJSON = json::dump(json::Json{{"image_b64", json::base64Encode(asText(small_))}});
    router_.sendSigned("assign", task.toJson());
    const auto frame = terminal(taskId, 120s);
    // A lambda that returns a value cannot use ASSERT, so a missing frame becomes a text that the
    // caller's check then prints.
    if (!frame) return std::string("no terminal frame");
    EXPECT_EQ((*frame)["type"], "failed") << frame->dump();
    return (*frame)["payload"].value("reason", std::string());
  };

  // Only the receipt is removed. The weights file stays in place, yet the model is treated as not
  // cached.
  fs::remove(ModelManager::defaultOptions().cacheRoot / "real-esrgan-x4.sha256");
  const std::string uncached = reasonOf("upscale-uncached");
  EXPECT_NE(uncached.find("This legacy model is not offered for download."), std::string::npos) << uncached;

  json::Json other = manifestEntry_;
  // Address and size still match the pin, so the hash alone causes the refusal. The receipt is
  // still missing too, so the expected reason also shows that the manifest is compared with the
  // pin before the cache is consulted.
  other["supply"]["sha256"] = other["artifact"]["sha256"] = std::string(64, 'e');
  manifest_.setPayload({{"models", json::Json::array({other})}});
  const std::string unpinned = reasonOf("upscale-unpinned");
  EXPECT_NE(unpinned.find("signed upscale artifact does not match the compiled model pin"), std::string::npos)
      << unpinned;
}

TEST_F(UpscaleJobEndToEndTest, ASealedUpscaleComesBackAsCiphertextThatOpensToTheImages) {
  start();
  // The input is sealed to the executor key the provider has proven, so no job can be built before
  // that key is known.
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  const std::vector<std::uint8_t> plaintext =
      XPCVisionOCRPayload::encode({{"model_id", kModel}}, {{"small.png", small_}});
  const std::string taskId = "sealed-upscale-1";
  const SealedJob job =
      sealedJob(sealer, crypto::ByteView(plaintext.data(), plaintext.size()),
                {taskId, kWorkload, 100'794'368, "input-" + taskId, std::string(kModel)}, coordinator_, downloads_);
  // The key made while sealing the input is needed again below to open the output.
  const crypto::Bytes& taskKey = job.taskKey;
  router_.sendSigned("assign", job.task.toJson());

  const auto frame = terminal(taskId, 300s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  // The sealed path reports a different engine name from the inline one, which shows which route
  // the job took.
  EXPECT_EQ(payload["engine_used"], "coreml_upscale:sealed_xpc_file_v1");
  const auto uploaded = uploads_.body(taskId);
  ASSERT_TRUE(uploaded);
  // The object name appears in every clear result, so finding it in the upload would mean the
  // result had left unencrypted.
  EXPECT_EQ(uploaded->find("image.upscale.result"), std::string::npos) << "the app uploads ciphertext only";
  const json::Json result = json::parse(openSealedOutput(sealer, taskKey, taskId, payload, *uploaded));
  ASSERT_EQ(result["results"].size(), 1u);
  // The opened result is held to the same tolerance as the unsealed job, so sealing must not
  // change the pixels.
  EXPECT_LE(largestError(result["results"][0], small_), 1);
  commit(taskId);
}

}  // namespace upscale_job
}  // namespace tolvane::testing
