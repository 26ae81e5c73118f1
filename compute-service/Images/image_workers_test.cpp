// The image-filter and HEIC workers on files written here: every filter
// against its definition computed in double precision (the largest error in
// 8-bit codes is stated per filter), the HEIC round trip held to a quality
// floor, the documents' order and limits, and pictures whose headers claim
// more pixels than the decoder may produce refused before decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>

#include "app/Execution/heic_conversion_contract.h"
#include "app/Execution/image_filter_contract.h"
#include "app/Execution/vision_analysis_contract.h"
#include "compute-service/Images/heic_codec.h"
#include "compute-service/Images/image_filters.h"
#include "compute-service/Images/image_test_support.h"
#include "compute-service/Images/image_workers.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "compute-service/VisionLanguage/vlm_document_decoder.h"
#include "platform/exec/cancellation_error.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"

namespace tolvane::images {
namespace {

using vlm::RgbImage;
using Doc = XPCVisionOCRPayload::Document;
namespace fixtures = vlm::testing;

using testing::fromCodes;
using testing::largestError;
using testing::Picture;
using testing::reference;
using testing::scene;

// The JSON half of the payload stays an empty object, so a test varies only the documents. They
// keep the order given, which the numbering checks below depend on.
XPCVisionOCRPayload::Decoded bundleOf(std::vector<Doc> documents) {
  return {json::Json::object(), std::move(documents)};
}

// Without a name, a document gives the worker only its bytes to tell a PNG from a PDF.
Doc document(const fixtures::Bytes& bytes, std::optional<std::string> name = std::nullopt) {
  return {std::move(name), bytes};
}

XPCImageFilterRequest filterRequest(std::vector<XPCImageFilterOperation> operations) {
  return {"t-1", std::move(operations)};
}

// The default stop token can never be asked to stop, so a call through this helper cannot end in
// cancellation. The cancellation test calls filterImages itself for that reason.
ImageFilterResult filter(const XPCImageFilterRequest& request, std::vector<Doc> documents) {
  return filterImages(request, bundleOf(std::move(documents)), *exec::systemClock(), {});
}

// The result goes through the decoder that also reads the inputs, so tests compare pixels and
// never encoded bytes.
RgbImage resultImage(const json::Json& result) {
  const auto png = json::base64Decode(result["result_b64"].get<std::string>()).value();
  return vlm::decodeImage(png, vlm::kMaxDecodedPixels);
}

// Gives the kind of the contract error that `run` throws, or nothing when `run` returns normally.
// Comparing the answer with an expected kind therefore fails both for a wrong kind and for no
// error. An exception of another type passes through and fails the test by itself.
template <class Case>
std::optional<Case> contractCase(const std::function<void()>& run) {
  try {
    run();
  } catch (const contracts::KindContractError<Case>& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(ImageFilterWorkerTest, EveryFilterMatchesItsDefinition) {
  // Width and height differ, so swapping them anywhere would show in the size checks.
  const fixtures::Bytes png = fixtures::png(37, 23, scene);
  const Picture input = fromCodes(vlm::decodeImage(png, vlm::kMaxDecodedPixels));
  struct Case {
    std::string name;
    double amount;
    int maxError;  // in 8-bit codes; the worker computes in single precision
  };
  // Where a filter has a neutral amount, the cases lie on both sides of it or well away from it:
  // contrast 0.4 and 2.5 around 1, brightness -0.3 and 0.2 around 0, saturation 0 and 3 around 1.
  const Case cases[] = {
      {"grayscale", 0, 1},  {"sepia", 1, 1},      {"sepia", 0.35, 1},   {"invert", 0, 0},        {"blur", 2.5, 1},
      {"blur", 0.6, 1},     {"sharpen", 2, 1},    {"sharpen", 0.5, 1},  {"brightness", -0.3, 1}, {"brightness", 0.2, 1},
      {"contrast", 2.5, 1}, {"contrast", 0.4, 1}, {"saturation", 3, 1}, {"saturation", 0, 1},    {"auto_enhance", 0, 2},
  };
  for (const Case& c : cases) {
    const ImageFilterResult result = filter(filterRequest({{c.name, c.amount}}), {document(png)});
    const json::Json document = json::parse(result.inlineResultJSON);
    const RgbImage got = resultImage(document["results"][0]);
    ASSERT_EQ(got.width, 37);
    ASSERT_EQ(got.height, 23);
    // The reference starts from the decoded PNG, the same codes the worker starts from, so the
    // measured difference belongs to the filter alone.
    const Picture expected = reference(input, c.name, c.amount);
    EXPECT_LE(largestError(got, expected), c.maxError) << c.name << " " << c.amount;
    // Not trivially the input (except where the definition says so).
    if (c.name != "saturation" || c.amount != 1)
      EXPECT_GT(largestError(got, input), 2) << c.name << " " << c.amount << " changed nothing";
  }
}

TEST(ImageFilterWorkerTest, ChainsAreAppliedInOrderAndNeutralAmountsChangeNothing) {
  const fixtures::Bytes png = fixtures::png(100, 80, scene);
  const Picture input = fromCodes(vlm::decodeImage(png, vlm::kMaxDecodedPixels));

  const ImageFilterResult chained = filter(filterRequest({{"grayscale", 0}, {"blur", 4}}), {document(png)});
  EXPECT_EQ(chained.imageCount, 1);
  const json::Json doc = json::parse(chained.inlineResultJSON);
  EXPECT_EQ(doc["object"], "image.filter.result");
  // The array is compared as a whole, so the names and their order both count.
  EXPECT_EQ(doc["ops_applied"], json::Json({"grayscale", "blur"}));
  EXPECT_EQ(doc["usage"]["images"], 1);
  EXPECT_EQ(doc["results"][0]["width"], 100);
  EXPECT_EQ(doc["results"][0]["height"], 80);
  // Two filters get the same one-code tolerance as a single one, so errors must not add up along
  // the chain.
  EXPECT_LE(largestError(resultImage(doc["results"][0]), reference(reference(input, "grayscale", 0), "blur", 4)), 1);

  // Each chain must give back its input. Inverting twice does so because 255 - (255 - c) = c: a
  // code of 200 becomes 55 and then 200 again.
  const std::vector<std::vector<XPCImageFilterOperation>> neutral = {
      {{"invert", 0}, {"invert", 0}}, {{"brightness", 0}, {"contrast", 1}, {"saturation", 1}}, {{"sepia", 0}}};
  for (const auto& operations : neutral) {
    const json::Json same = json::parse(filter(filterRequest(operations), {document(png)}).inlineResultJSON);
    // No tolerance here: one code of rounding drift in one channel fails the test.
    EXPECT_EQ(largestError(resultImage(same["results"][0]), input), 0) << operations.front().name;
  }
}

TEST(ImageFilterWorkerTest, PdfPagesAreImagesNumberedAfterTheFiles) {
  const ImageFilterResult result = filter(filterRequest({{"invert", 0}}),
                                          {document(fixtures::png(12, 9, scene)), document(fixtures::pdf(2, 72, 36))});
  // One PNG and two PDF pages make three images.
  EXPECT_EQ(result.imageCount, 3);
  const json::Json doc = json::parse(result.inlineResultJSON);
  ASSERT_EQ(doc["results"].size(), 3u);
  // Numbers start at 1 and run on across documents, so the PDF's pages are images 2 and 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(doc["results"][i]["image"], i + 1);
  // 72 x 36 points at 200 dots per inch; the white page inverts to black.
  EXPECT_EQ(doc["results"][1]["width"], 200);
  EXPECT_EQ(doc["results"][1]["height"], 100);
  const RgbImage page = resultImage(doc["results"][2]);
  // If the largest byte is 0, every channel of every pixel is black. This is the last page, so the
  // filter reached beyond the first one.
  EXPECT_EQ(*std::max_element(page.rgb.begin(), page.rgb.end()), 0);
}

TEST(ImageFilterWorkerTest, PayloadsWithoutUsableImagesAreRefused) {
  // An empty document list breaks the filter's own contract, while bytes that are no picture are
  // reported through the vision contract. The two checks therefore catch different error types.
  EXPECT_EQ(contractCase<XPCImageFilterContractError>([] {
              filter(filterRequest({{"invert", 0}}), {});
            }),
            XPCImageFilterContractError::malformedRequest);
  EXPECT_EQ(contractCase<XPCVisionAnalysisContractError>([] {
              filter(filterRequest({{"invert", 0}}), {document({'n', 'o', 'p', 'e'})});
            }),
            XPCVisionAnalysisContractError::invalidInput);
  std::stop_source stop;
  // The stop is requested before the call, and the request and picture are otherwise valid, so
  // cancellation is the only reason left to throw.
  stop.request_stop();
  EXPECT_THROW(filterImages(filterRequest({{"invert", 0}}), bundleOf({document(fixtures::png(4, 4, scene))}),
                            *exec::systemClock(), stop.get_token()),
               exec::CancellationError);
}

// ---- Decompression bombs: a few hundred bytes that claim gigapixels.

using testing::heicClaiming;
using testing::pngClaiming;

TEST(ImageWorkersTest, PicturesClaimingTooManyPixelsAreRefusedBeforeDecoding) {
  // 60,000 x 60,000 RGB would be 10.8 GB: decoding it would fail or take
  // minutes, refusing it from the header takes milliseconds.
  const std::vector<std::pair<std::string, fixtures::Bytes>> bombs = {{"png", pngClaiming(60'000, 60'000)},
                                                                      {"heic", heicClaiming(60'000, 60'000)}};
  // Each picture goes through both workers, because each reports the refusal under its own
  // contract.
  for (const auto& [format, bytes] : bombs) {
    // The clock starts anew for each format, and the two-second limit covers the filter and the
    // HEIC call together.
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(contractCase<XPCVisionAnalysisContractError>([&] {
                filter(filterRequest({{"invert", 0}}), {document(bytes)});
              }),
              XPCVisionAnalysisContractError::invalidInput)
        << format;
    EXPECT_EQ(contractCase<XPCHEICContractError>(
                  [&] { convertToHEIC(bundleOf({document(bytes)}), {}, *exec::systemClock(), {}); }),
              XPCHEICContractError::invalidInput)
        << format;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2)) << format;
  }
}

// ---- HEIC conversion.

double psnr(const RgbImage& a, const RgbImage& b) {
  // Both pictures must have the same size, since the index runs over `a` and reads `b` unchecked.
  // The caller asserts width and height first.
  double squared = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) squared += std::pow(double(a.rgb[i]) - double(b.rgb[i]), 2);
  const double mse = squared / static_cast<double>(a.rgb.size());
  // Equal pictures would divide by zero, so they score a fixed 99. A mean squared error of 1 gives
  // 10 * log10(65025), about 48.1 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::array<std::uint8_t, 3> smooth(int x, int y) {
  // At 64 x 48 no channel wraps: red reaches 63 * 3 = 189, green 47 * 4 = 188, and blue stays
  // between 68 and 188. Beyond x = 85 or y = 63 the casts would wrap and put hard edges into the
  // picture.
  return {static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 4),
          static_cast<std::uint8_t>(128 + 60 * std::sin(x / 9.0))};
}

TEST(HEICWorkerTest, ImagesAndPagesRoundTripAtTheConversionQuality) {
  const fixtures::Bytes jpeg = fixtures::jpeg(64, 48, smooth, 1, 98);
  // The original is the decoded JPEG, so the JPEG's own loss does not count against the HEIC round
  // trip.
  const RgbImage original = vlm::decodeImage(jpeg, vlm::kMaxDecodedPixels);
  const exec::MonotonicTime started = exec::systemClock()->monotonicNow();
  const HEICResult result =
      convertToHEIC(bundleOf({document(jpeg, "photo.jpg"), document(fixtures::pdf(3, 36, 18), "Scan.PDF")}), started,
                    *exec::systemClock(), {});
  // One photo and three pages.
  EXPECT_EQ(result.imageCount, 4);
  EXPECT_GE(result.durationSeconds, 0);
  const json::Json doc = json::parse(result.inlineResultJSON);
  EXPECT_EQ(doc["object"], "image.convert.result");
  EXPECT_EQ(doc["format"], "image/heic");
  ASSERT_EQ(doc["images_b64"].size(), 4u);
  EXPECT_EQ(doc["total_bytes"], result.totalBytes);
  EXPECT_EQ(doc["usage"]["bytes"], result.totalBytes);
  EXPECT_EQ(doc["usage"]["images"], 4);

  std::int64_t total = 0;
  std::vector<RgbImage> decoded;
  for (const auto& text : doc["images_b64"]) {
    const auto heic = json::base64Decode(text.get<std::string>()).value();
    // Sizes are counted after base64 decoding; the reported total means HEIC bytes, not the longer
    // text that carries them.
    total += static_cast<std::int64_t>(heic.size());
    decoded.push_back(vlm::decodeImage(heic, vlm::kMaxDecodedPixels));
  }
  EXPECT_EQ(total, result.totalBytes);
  // The photo first, then the pages in page order at 200 dots per inch.
  ASSERT_EQ(decoded[0].width, 64);
  ASSERT_EQ(decoded[0].height, 48);
  // Quality 0.8 of a smooth picture: the 8-bit round trip stays above 38 dB.
  EXPECT_GT(psnr(decoded[0], original), 38.0);
  for (int page = 1; page < 4; ++page) {
    // 36 x 18 points are 36 * 200 / 72 = 100 by 50 pixels.
    EXPECT_EQ(decoded[page].width, 100);
    EXPECT_EQ(decoded[page].height, 50);
    // The compression is lossy, so white may fall a few codes below 255.
    EXPECT_GE(*std::min_element(decoded[page].rgb.begin(), decoded[page].rgb.end()), 250) << "white pages";
  }
}

TEST(HEICWorkerTest, TooManyImagesOrPagesAreRefused) {
  const auto heicCase = [](std::vector<Doc> documents) {
    return contractCase<XPCHEICContractError>(
        [&] { convertToHEIC(bundleOf(std::move(documents)), {}, *exec::systemClock(), {}); });
  };
  EXPECT_EQ(heicCase({document(fixtures::pdf(65, 10, 10))}), XPCHEICContractError::invalidInput);
  std::vector<Doc> seventy;
  for (int i = 0; i < 40; ++i) seventy.push_back(document(fixtures::png(4, 4, smooth)));
  // 40 pictures and 30 pages are each fewer than the 65 refused above. Only their sum of 70 is too
  // many, so the limit has to count both together.
  seventy.push_back(document(fixtures::pdf(30, 10, 10)));
  EXPECT_EQ(heicCase(std::move(seventy)), XPCHEICContractError::invalidInput);
  EXPECT_EQ(heicCase({}), XPCHEICContractError::invalidInput);
  // These bytes begin like a PDF but hold no document.
  EXPECT_EQ(heicCase({document({'%', 'P', 'D', 'F', '-', '1'})}), XPCHEICContractError::invalidInput);
}

}  // namespace
}  // namespace tolvane::images
