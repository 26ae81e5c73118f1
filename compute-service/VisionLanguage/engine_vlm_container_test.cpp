/*
 * Tests the engine-backed vision-language container on a tiny model generated into a temporary
 * directory. The first tests look at token sequences from the engine model itself, to pin down
 * image frames and the order of text and images. Others compare the two resampling paths, run
 * whole worker jobs with a PNG and a PDF, and check that oversized images are scaled to the
 * context or refused. Flat or computed pictures serve as input, so the tests need no stored files.
 */
#include "compute-service/VisionLanguage/engine_vlm_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "compute-service/VisionLanguage/document_test_support.h"
#include "compute-service/VisionLanguage/tiny_vision_model_test_support.h"
#include "compute-service/resident_model_store.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::vlm {
namespace {

RgbImage flat(std::int64_t width, std::int64_t height, std::uint8_t value) {
  return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3), value)};
}

// googletest builds a new fixture for each test, so every test writes and loads its own model
// directory. The directory member exists before the constructor's body writes into it.
struct EngineVLMContainerTest : ::testing::Test {
  tolvane::testing::TempDir dir{"tiny-vlm"};
  EngineVLMContainerTest() { testing::writeTinyVisionModel(dir.path().string()); }
};

TEST_F(EngineVLMContainerTest, EachImageGetsItsOwnFrameAndTokens) {
  auto model = lm::EngineModel::load(dir.path().string(), {.maxRows = 1, .images = true});
  ASSERT_TRUE(model->acceptsImages());
  // prepareWithImages takes only images at the tower's own size, so the test asks the model for
  // that size and resamples to it first.
  const auto [w, h] = model->imageTargetSize(8, 8);
  std::vector<lm::ChatImage> images{resampledImage(flat(8, 8, 10), w, h), resampledImage(flat(8, 8, 200), w, h)};
  const lm::ImagePrompt one = model->prepareWithImages("user", "Read", {images[0]}, {});
  const lm::ImagePrompt two = model->prepareWithImages("user", "Read", images, {});
  const auto count = [](const std::vector<lm::TokenID>& tokens, lm::TokenID id) {
    return std::count(tokens.begin(), tokens.end(), id);
  };
  // The number of image tokens is read from the one-image prompt instead of being fixed, so the
  // test holds for whatever tower size the generated model has.
  const auto perImage = count(one.tokens, testing::kTinyImageToken);
  EXPECT_GE(perImage, 1);
  EXPECT_EQ(count(two.tokens, testing::kTinyImageToken), 2 * perImage);
  EXPECT_EQ(count(two.tokens, 257), 2) << "a begin-of-image marker per image";
  EXPECT_EQ(count(two.tokens, 259), 2) << "an end-of-image marker per image";
  // The second image adds its own tokens plus one begin and one end marker; the text and the
  // template's tokens are not repeated.
  EXPECT_EQ(two.tokens.size(), one.tokens.size() + static_cast<std::size_t>(perImage) + 2);

  // An image not at the tower's size is refused; a text-only model takes none.
  EXPECT_THROW(model->prepareWithImages("user", "Read", {lm::ChatImage{w + 1, h, std::vector<std::uint8_t>(
                                                                                      static_cast<std::size_t>((w + 1) * h * 3))}},
                                        {}),
               std::exception);
  // The same directory loaded without the images option gives a model that refuses images, which
  // the container's constructor must turn into an error.
  auto textOnly = lm::EngineModel::load(dir.path().string(), {.maxRows = 1});
  EXPECT_FALSE(textOnly->acceptsImages());
  EXPECT_THROW(EngineVLMContainer{textOnly}, std::runtime_error);
}

TEST_F(EngineVLMContainerTest, TheLayoutDecidesWhetherTextOrImagesComeFirst) {
  auto model = lm::EngineModel::load(dir.path().string(), {.maxRows = 1, .images = true});
  const auto [w, h] = model->imageTargetSize(8, 8);
  const std::vector<lm::ChatImage> images{resampledImage(flat(8, 8, 10), w, h), resampledImage(flat(8, 8, 90), w, h)};
  const std::vector<lm::TokenID> text = model->encodeText("Read");
  // Finds the text as a run of tokens. This works only while the tokenizer encodes "Read" the same
  // way inside the template as on its own.
  const auto textAt = [&](const std::vector<lm::TokenID>& tokens) {
    return std::search(tokens.begin(), tokens.end(), text.begin(), text.end()) - tokens.begin();
  };
  const auto firstFrameAt = [](const std::vector<lm::TokenID>& tokens) {
    return std::find(tokens.begin(), tokens.end(), 257) - tokens.begin();
  };
  // The reverse search finds the last end marker, and base() points one past it: a marker at index
  // 9 gives 10, the place where following text would start.
  const auto lastFrameEnd = [](const std::vector<lm::TokenID>& tokens) {
    return std::find(tokens.rbegin(), tokens.rend(), 259).base() - tokens.begin();
  };
  const lm::ImagePrompt imagesFirst = model->prepareWithImages("user", "Read", images, {});
  const lm::ImagePrompt textFirst = model->prepareWithImages("user", "Read", images, {}, true);
  EXPECT_EQ(textAt(imagesFirst.tokens), lastFrameEnd(imagesFirst.tokens)) << "the text follows the last image";
  // The start of the text plus its length must be the index of the first begin marker, so no token
  // may stand between them.
  EXPECT_EQ(textAt(textFirst.tokens) + static_cast<std::ptrdiff_t>(text.size()), firstFrameAt(textFirst.tokens))
      << "the text comes right before the first image";
  // Changing the order moves tokens but neither adds nor drops any.
  EXPECT_EQ(textFirst.tokens.size(), imagesFirst.tokens.size());

  // Through the container: "olmocr-2-7b" lays its text first, "glm-ocr" its images.
  EngineVLMContainer container(model);
  const auto prepared = [&](const std::string& modelID) {
    std::vector<RgbImage> pictures{flat(8, 8, 10)};
    return container.prepare(VLMChatLayout::userInput(modelID, "Read", pictures))->tokenCount();
  };
  // The prepared prompt's class is private to the container's source file, so only the counts are
  // compared: the same text and picture must cost the same in either order.
  EXPECT_EQ(prepared("olmocr-2-7b"), prepared("glm-ocr"));
}

TEST_F(EngineVLMContainerTest, ResamplingKeepsAFlatColourAndReachesTheExactSize) {
  // The pairs cover growing, shrinking and an unchanged size. 3 to 8 goes through the general
  // renderer, the other two through the byte reduction.
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{{3, 8}, {40, 8}, {8, 8}}) {
    const lm::ChatImage out = resampledImage(flat(from, from, 77), to, to);
    EXPECT_EQ(out.width, to);
    EXPECT_EQ(out.rgb.size(), static_cast<std::size_t>(to * to * 3));
    // A filter whose weights do not sum to one, or white showing through the alpha, would move the
    // value away from 77.
    EXPECT_TRUE(std::all_of(out.rgb.begin(), out.rgb.end(), [](std::uint8_t v) { return v == 77; })) << from;
  }
}

// Shrinking takes the byte path, growing the alpha-aware one: both are the
// same box filter, so a picture shrunk by whole and fractional ratios, and in
// one direction only, agrees with the general resampler within one level.
TEST_F(EngineVLMContainerTest, ShrinkingAgreesWithTheGeneralBoxFilter) {
  RgbImage picture{97, 61, {}};
  // Each channel climbs at its own rate (7, 20 and 33 per pixel) with a further 31 per row,
  // wrapping at 256. The sharp jumps make swapped channels or shifted filter windows visible,
  // which a flat picture would hide.
  for (std::int64_t i = 0; i < picture.width * picture.height; ++i)
    for (int c = 0; c < 3; ++c) picture.rgb.push_back(static_cast<std::uint8_t>((i * (7 + 13 * c) + i / 97 * 31) % 256));
  // No size exceeds 97 x 61, so resampledImage() takes the byte path for all of them. The first
  // two shrink one side only, 1 x 1 averages the whole picture, and 96 x 60 has ratios just above
  // one.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{97, 30}, {40, 61}, {33, 20}, {1, 1}, {96, 60}}) {
    const lm::ChatImage shrunk = resampledImage(picture, w, h);
    const std::vector<std::uint8_t> general = compute::renderRgbOverWhite(nerrinImageOf(picture), w, h);
    ASSERT_EQ(shrunk.rgb.size(), general.size());
    for (std::size_t i = 0; i < general.size(); ++i)
      ASSERT_LE(std::abs(int(shrunk.rgb[i]) - int(general[i])), 1) << w << "x" << h << " at " << i;
  }
}

// A vision-language job and a captioning job over the real host runtime on a
// tiny generated model: a PNG and a one-page PDF in, a valid answer out,
// repeatable under greedy sampling.
TEST_F(EngineVLMContainerTest, JobsRunEndToEndOnATinyModel) {
  exec::VirtualClock clock;
  ResidentModelStore resident;
  lm::ModelResourceProfileTable table{{"tiny-vlm", {"", 0, 0, 1'000'000, 1'000, true}}};
  lm::MemoryAdmission admission{table, [] { return std::int64_t{64} << 30; }};
  std::vector<ModelSnapshotDescriptor::File> files{{"config.json", std::string(64, 'a'), 10, {}, {}, {}, {}}};
  const ModelSnapshotDescriptor descriptor("MLXVLM", "tolvane/tiny-vlm", std::string(40, '0'), files,
                                           ModelSnapshotDescriptor::canonicalTreeSHA256(files));
  tolvane::testing::TempDir copies{"tiny-vlm-copy"};
  int copyCount = 0;
  // The callbacks stand between the worker and the outside: one names the model, one delivers its
  // files, one loads it. Delivery makes a new numbered copy on each call, so copyCount tells how
  // often the worker asked for the files.
  VLMWorkerEnvironment env{
      [&](const NormalizedRequest&, const std::string&) { return descriptor; },
      [&](const ModelSnapshotDescriptor&) {
        const auto copy = copies.path() / std::to_string(copyCount++);
        std::filesystem::copy(dir.path(), copy, std::filesystem::copy_options::recursive);
        return copy;
      },
      [](const std::string&, const std::filesystem::path& path) -> std::shared_ptr<VLMModelContainer> {
        return EngineVLMContainer::load(path);
      },
      resident, admission, clock, {}, {}, {}};

  // The largest values are 11 * 20 = 220 and 9 * 20 = 180, so the gradient never wraps.
  const auto png = testing::png(12, 10, [](int x, int y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 20), 40};
  });
  // The PDF page is 61 x 79 points with a black rectangle 30 wide over its full height, so it
  // renders to something other than a blank page.
  const auto documents = XPCVisionOCRPayload::encode(
      json::Json::object(), {{"photo.png", png}, {"page.pdf", testing::pdf(1, 61, 79, "0 0 0 rg 0 0 30 79 re f")}});

  XPCMLXVLMRequest request =
      testing::visionLanguageRequest("5f0c7a2e-91b4-4d6e-8a3f-0b1c2d3e4f50", "Read the page.", 16);
  request.maxPixels = 50'176;
  // Both runs use the same request, documents and environment, so the second differs only in
  // finding the model already loaded.
  const XPCMLXVLMResponse first = execute(request, documents, true, env);
  const XPCMLXVLMResponse second = execute(request, documents, true, env);
  // One image from the PNG and one from the PDF's single page.
  EXPECT_EQ(first.imageCount, 2);
  EXPECT_EQ(second.residentHit, true);
  // The second job must reuse the loaded model and not have its files delivered again.
  EXPECT_EQ(copyCount, 1);
  const auto a = nlohmann::json::parse(first.inlineResultJSON);
  const auto b = nlohmann::json::parse(second.inlineResultJSON);
  EXPECT_EQ(a["answer"], b["answer"]) << "greedy answers repeat";
  EXPECT_GT(first.promptTokens, 10);
  // 16 is the token limit given to the request; the answer may stop earlier, so only the upper
  // bound is checked.
  EXPECT_LE(first.completionTokens, 16);
  EXPECT_EQ(a["diagnostics"]["requested_max_pixels"], 50'176);
  EXPECT_EQ(a["diagnostics"]["document_sha256"].size(), 2u);

  const XPCCoreMLVisionRequest caption =
      testing::captionRequest("5f0c7a2e-91b4-4d6e-8a3f-0b1c2d3e4f51", "Describe.", 16);
  // This call passes false where the two jobs above passed true. It is expected to load its own
  // model rather than hit the resident one, and to leave the store empty, as the last check
  // confirms.
  const XPCCoreMLVisionResponse captioned = executeCaption(caption, documents, false, env);
  EXPECT_EQ(captioned.imageCount, 2);
  EXPECT_EQ(captioned.residentHit, false);
  EXPECT_EQ(nlohmann::json::parse(captioned.inlineResultJSON)["object"], "image.caption.result");
  EXPECT_FALSE(resident.holdsModel());
}

// A photograph that would need more tokens than the model's context holds
// is scaled to fit before anything is encoded, so it is answered at once.
TEST_F(EngineVLMContainerTest, ALargePhotographIsScaledToTheContextBeforeEncoding) {
  // A context of 256 tokens: the tiny tower's 234 tokens for the photograph
  // do not fit beside the text and the answer's part.
  const auto model = lm::EngineModel::load(dir.path().string(), {.maxRows = 1, .maxContext = 256, .images = true});
  EngineVLMContainer container(model);
  const std::int64_t context = model->contextWindow();
  ASSERT_EQ(context, 256);
  const auto [fw, fh] = model->imageTargetSize(2069, 1552);
  // The bound here is 256 - 64 = 192 tokens, before the text is even subtracted. Without this
  // check the test could pass with a photograph that never needed scaling.
  ASSERT_GT(model->imageTokens(fw, fh), context - context / EngineVLMContainer::kAnswerShareDivisor)
      << "the photograph as the pixel budget leaves it overflows the context";
  const auto start = std::chrono::steady_clock::now();
  std::vector<RgbImage> pictures{flat(2069, 1552, 120)};
  const auto prompt = container.prepare(VLMChatLayout::userInput(testing::kTinyModelID, "Read", pictures));
  // Only a hang check: the token counts below show the scaling, and a busy
  // machine must not fail this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // A lower bound of 128 tokens, text included, catches a fit that shrinks the photograph far more
  // than the context requires.
  EXPECT_GE(prompt->tokenCount(), context / 2) << "scaled no further than it had to";
  // The bound is 256 / 5 = 51 rather than the full quarter of 64, because the markers around an
  // image are not part of prepare()'s budget and may eat into the answer's part.
  EXPECT_GE(container.outputRoom(prompt->tokenCount(), 4096), context / 5) << "the answer keeps about its quarter";
  // A context too small for even the smallest picture refuses it, as quickly.
  const auto tiny = lm::EngineModel::load(dir.path().string(), {.maxRows = 1, .maxContext = 16, .images = true});
  // Of 16 tokens, 4 are kept for the answer and the text takes some of the other 12. Whether the
  // share is used up at once or no image size fits it, the error has the same kind, so the test
  // does not depend on which check fires.
  EngineVLMContainer cramped(tiny);
  try {
    cramped.prepare(VLMChatLayout::userInput(testing::kTinyModelID, "Read", pictures));
    // Reached only if prepare() returns. An exception of another type is not caught here and fails
    // the test as well.
    ADD_FAILURE() << "prepared";
  } catch (const lm::LanguageModelError& e) {
    EXPECT_EQ(e.kind(), lm::LanguageModelError::Kind::contextExceeded);
  }
}

}  // namespace
}  // namespace tolvane::vlm
