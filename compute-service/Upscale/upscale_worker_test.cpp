// The upscale worker on a generated checkpoint and a manifest signed here:
// outputs against the double-precision network, the shared pixel budget read
// from headers, document and image counts, and weights that the manifest
// does not name.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>

#include "app/Execution/vision_ocr_payload.h"
#include "compute-service/MLXBgRemove/birefnet_matting.h"
#include "compute-service/Upscale/rrdb_test_support.h"
#include "compute-service/Upscale/upscale_worker.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "compute-service/VisionLanguage/vlm_document_decoder.h"
#include "platform/crypto/sha256.h"
#include "platform/json/base64.h"
#include "test-support/envelope/envelope_signer.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::upscale {
namespace {

using ::tolvane::testing::EnvelopeSigner;
using ::tolvane::testing::TempDir;
using Error = XPCCoreMLUpscaleContractError;
namespace fixtures = vlm::testing;
using Doc = XPCVisionOCRPayload::Document;

// Binary mode matters: the bytes are hashed for the manifest and must be exactly those on disk.
std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The channels depend on x, on y and on their sum, so a swapped axis or channel order changes the
// picture. Pixel (1, 0) is 37, 0, 19 and pixel (0, 1) is 0, 53, 19.
std::array<std::uint8_t, 3> colours(int x, int y) {
  return {static_cast<std::uint8_t>(x * 37 % 256), static_cast<std::uint8_t>(y * 53 % 256),
          static_cast<std::uint8_t>((x + y) * 19 % 256)};
}

// GoogleTest builds a new fixture for each test, so each has its own directory, signer and weights
// file. The members from dir_ to checkpoint_ are ready before SetUp writes the file.
class UpscaleWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker accepts a manifest only from a key it trusts, so the signer is registered before
    // any test calls execute.
    signer_.trustAsRouterKey();
    weightsFile_ = testing::writeCheckpoint(checkpoint_, dir_ / "model.safetensors");
  }

  // Signs a manifest with one model whose digest and size are those of the given bytes. The id and
  // workload_id must equal the ones execute looks up, or the request fails as invalidModel.
  std::string manifestFor(const std::string& bytes) const {
    const std::string sha = crypto::toHex(crypto::Sha256::hash(bytes));
    const std::string url = "https://hub.example.net/esrgan/resolve/" + std::string(40, 'a') + "/model.safetensors";
    const auto size = static_cast<std::int64_t>(bytes.size());
    const json::Json model = {{"id", "real-esrgan-x4"},
                              {"workload_id", "coreml_upscale"},
                              {"supply", {{"kind", "artifact"}, {"url", url}, {"sha256", sha}, {"size_bytes", size}}},
                              {"artifact", {{"url", url}, {"sha256", sha}, {"size_bytes", size}}}};
    return signer_
        .sign("model_manifest", {{"models", json::Json::array({model})}}, EnvelopeSigner::Domain::modelManifest)
        .dump();
  }

  // The manifest is made for weightsFile_ even when another weights path is passed. That mismatch
  // is what the refusal test relies on.
  XPCCoreMLUpscaleResponse run(const std::vector<Doc>& documents,
                               std::optional<std::filesystem::path> weights = std::nullopt) {
    const XPCCoreMLUpscaleRequest request{"up-1", "real-esrgan-x4", manifestFor(fileBytes(weightsFile_))};
    const std::vector<std::uint8_t> payload = XPCVisionOCRPayload::encode(json::Json::object(), documents);
    // The empty last argument is a stop token without a stop state, so these runs are never
    // cancelled.
    return execute(request, payload, weights.value_or(weightsFile_), *exec::systemClock(), {});
  }

  // Gives the kind of contract error, or nullopt when the run succeeds. Any other exception passes
  // through and fails the test.
  std::optional<Error> failure(const std::vector<Doc>& documents,
                               std::optional<std::filesystem::path> weights = std::nullopt) {
    try {
      run(documents, weights);
    } catch (const contracts::KindContractError<Error>& error) {
      return error.kind();
    }
    return std::nullopt;
  }

  TempDir dir_{"upscale-worker"};
  EnvelopeSigner signer_{"manifest-key"};
  // Six features, growth three and one block, with a fixed seed. That makes 1 + 3 * 5 + 5 = 21
  // layers, few enough for the plain loops of the reference.
  testing::Checkpoint checkpoint_ = testing::makeCheckpoint({6, 3, 1}, 11);
  std::filesystem::path weightsFile_;
};

TEST_F(UpscaleWorkerTest, EveryImageIsTheNetworksFourfoldEnlargement) {
  // The two pictures differ in size and one is wider than high, the other higher than wide, so
  // results in the wrong order or with swapped sides fail on the dimensions.
  const std::vector<Doc> documents = {{"a.png", fixtures::png(7, 5, colours)},
                                      {std::nullopt, fixtures::png(3, 4, colours)}};
  const XPCCoreMLUpscaleResponse response = run(documents);
  EXPECT_EQ(response.imageCount, 2);
  const json::Json result = json::parse(response.inlineResultJSON);
  EXPECT_EQ(result["object"], "image.upscale.result");
  EXPECT_EQ(result["model"], "real-esrgan-x4");
  EXPECT_EQ(result["usage"]["images"], 2);
  for (std::size_t i = 0; i < 2; ++i) {
    // The reference gets its pixels from the decoder the worker uses, so only the network and the
    // conversion to bytes are compared.
    const vlm::RgbImage input = vlm::decodeImage(documents[i].bytes, 1'000'000);
    const json::Json& one = result["results"][i];
    EXPECT_EQ(one["scale"], 4);
    EXPECT_EQ(one["format"], "image/png");
    // ASSERT rather than EXPECT, because the pixel loop below indexes the decoded PNG by the
    // expected size.
    ASSERT_EQ(one["width"], 4 * input.width);
    ASSERT_EQ(one["height"], 4 * input.height);
    const auto png = json::base64Decode(one["image_b64"].get<std::string>()).value();
    const birefnet::DecodedImage out = birefnet::matting::decode(png, 36'000'000, 8192);
    std::vector<double> rgb;
    for (std::uint8_t v : input.rgb) rgb.push_back(v / 255.0);
    const std::vector<double> expected =
        testing::referenceForward(checkpoint_, rgb, static_cast<int>(input.height), static_cast<int>(input.width));
    int worst = 0;
    // The reference has three values a pixel and the PNG four, hence the strides of 3 and 4.
    for (std::size_t p = 0; p < expected.size() / 3; ++p) {
      EXPECT_EQ(out.rgba[p * 4 + 3], 255) << "opaque";
      for (int c = 0; c < 3; ++c) {
        // Clamped and rounded as the worker does it, but from doubles.
        const int code = static_cast<int>(std::lround(std::clamp(expected[p * 3 + c], 0.0, 1.0) * 255));
        worst = std::max(worst, std::abs(code - out.rgba[p * 4 + c]));
      }
    }
    // One code of difference is allowed: the worker computes in float, and a value close to a half
    // can round to either side.
    EXPECT_LE(worst, 1) << "image " << i;
  }
}

// The network sees a transparent pixel as black, whatever its colour.
TEST_F(UpscaleWorkerTest, ATransparentPixelIsBlackToTheNetwork) {
  const auto red = [](int, int) { return std::array<std::uint8_t, 3>{250, 10, 10}; };
  // Alpha is 0 at the top-left pixel alone and 255 elsewhere.
  const auto firstClear = [](int x, int y) { return static_cast<std::uint8_t>(x == 0 && y == 0 ? 0 : 255); };
  const json::Json result =
      json::parse(run({{std::nullopt, fixtures::png(3, 2, red, 1, firstClear)}}).inlineResultJSON);
  const auto png = json::base64Decode(result["results"][0]["image_b64"].get<std::string>()).value();
  const birefnet::DecodedImage out = birefnet::matting::decode(png, 36'000'000, 8192);
  std::vector<double> rgb;
  // The expected input has zeros for pixel 0 and the red for the other five, so a worker that kept
  // the hidden colour would differ.
  for (int p = 0; p < 6; ++p)
    for (double v : {250.0, 10.0, 10.0}) rgb.push_back(p == 0 ? 0.0 : v / 255.0);
  // Height comes before width here, while the fixture takes width first: the picture is 3 wide and
  // 2 high.
  const std::vector<double> expected = testing::referenceForward(checkpoint_, rgb, 2, 3);
  int worst = 0;
  for (std::size_t p = 0; p < expected.size() / 3; ++p)
    for (int c = 0; c < 3; ++c) {
      const int code = static_cast<int>(std::lround(std::clamp(expected[p * 3 + c], 0.0, 1.0) * 255));
      worst = std::max(worst, std::abs(code - out.rgba[p * 4 + c]));
    }
  EXPECT_LE(worst, 1);
}

TEST_F(UpscaleWorkerTest, ThePixelBudgetAndTheCountsAreHeldFromHeaders) {
  const auto gray = [](int, int) { return std::array<std::uint8_t, 3>{90, 90, 90}; };
  struct Case {
    std::string what;
    std::vector<Doc> documents;
    Error expected;
  };
  // 1000 x 1001 is 1,001,000 pixels, just over the budget. Two pictures of 640,000 each fit alone,
  // but the second finds only 360,000 left. Raster files over the budget give invalidInput; a PDF
  // page, measured once rendered, gives inputTooLarge.
  const std::vector<Case> cases = {
      {"1000 x 1001", {{std::nullopt, fixtures::png(1000, 1001, gray)}}, Error::invalidInput},
      {"two 800 x 800",
       {{std::nullopt, fixtures::png(800, 800, gray)}, {std::nullopt, fixtures::png(800, 800, gray)}},
       Error::invalidInput},
      {"a US-letter page", {{"letter.pdf", fixtures::pdf(1, 612, 792)}}, Error::inputTooLarge},
      {"five documents", std::vector<Doc>(5, Doc{std::nullopt, fixtures::png(2, 2, gray)}), Error::invalidInput},
      {"three pages after two images",
       {{std::nullopt, fixtures::png(2, 2, gray)},
        {std::nullopt, fixtures::png(2, 2, gray)},
        {"x.PDF", fixtures::pdf(3, 10, 10)}},
       Error::invalidInput},
      {"not an image", {{std::nullopt, {'h', 'i'}}}, Error::invalidInput},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.documents), c.expected) << c.what;
  // A small page at 200 dots per inch fits: 36 x 18 points is 100 x 50 pixels.
  const json::Json page = json::parse(run({{"page.pdf", fixtures::pdf(1, 36, 18)}}).inlineResultJSON);
  // The page's 100 x 50 pixels enlarged fourfold.
  EXPECT_EQ(page["results"][0]["width"], 400);
  EXPECT_EQ(page["results"][0]["height"], 200);
}

TEST_F(UpscaleWorkerTest, WeightsTheManifestDoesNotNameAreRefusedUnread) {
  // Same shapes but another seed, so the file has the right structure and differs only in its
  // values. A check of names or dimensions alone would let it pass.
  const std::filesystem::path other =
      testing::writeCheckpoint(testing::makeCheckpoint({6, 3, 1}, 12), dir_ / "other.safetensors");
  EXPECT_EQ(failure({{std::nullopt, fixtures::png(2, 2, colours)}}, other), Error::invalidModel);
  // This manifest carries no signature or models at all, while the weights file is the right one,
  // so the refusal can only come from the manifest.
  const XPCCoreMLUpscaleRequest unsigned_{"up-1", "real-esrgan-x4", "{}"};
  const std::vector<std::uint8_t> payload =
      XPCVisionOCRPayload::encode(json::Json::object(), {{std::nullopt, fixtures::png(2, 2, colours)}});
  try {
    execute(unsigned_, payload, weightsFile_, *exec::systemClock(), {});
    // Reached only if execute returns; without it the test would pass when nothing is thrown.
    ADD_FAILURE() << "an unsigned manifest";
  } catch (const contracts::KindContractError<Error>& error) {
    EXPECT_EQ(error.kind(), Error::invalidModel);
  }
}

}  // namespace
}  // namespace tolvane::upscale
