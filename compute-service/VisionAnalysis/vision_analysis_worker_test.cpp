/*
 * Runs the still-image analyses end to end on drawn pictures whose content is known beforehand,
 * and compares the JSON that comes back. Most tests go through payloadOf, which packs pictures as
 * documents, and run, which executes the request and parses the result. Places arrive as
 * fractions, so the tests multiply them by the picture's size before comparing pixels. Refusals
 * are read with contractFailure, which catches a single contract's error type and lets other
 * exceptions through to fail the test.
 */
#include "compute-service/VisionAnalysis/vision_analysis_worker.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/Execution/vision_ocr_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "compute-service/VisionAnalysis/vision_analysis_test_support.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"

namespace tolvane::vision {
namespace {

using contracts::Json;
using Error = XPCVisionAnalysisContractError;

// The bytes are wrapped unchecked under a .png name, so a test can also send something that is no
// picture.
std::vector<std::uint8_t> payloadOf(const std::vector<std::string>& pngs) {
  std::vector<XPCVisionOCRPayload::Document> documents;
  for (std::size_t i = 0; i < pngs.size(); ++i)
    documents.push_back({"image-" + std::to_string(i) + ".png", std::vector<std::uint8_t>(pngs[i].begin(), pngs[i].end())});
  return XPCVisionOCRPayload::encode(Json::object(), documents);
}

// Expects one image per document, which holds for pictures but not for a PDF of several pages; the
// PDF test calls execute itself. Exceptions pass through to the caller, which the refusal and
// cancellation tests depend on.
Json run(const std::string& runtimeID, const std::vector<std::string>& pngs,
         const exec::CancelToken& cancel = exec::CancelToken()) {
  XPCVisionAnalysisRequest request = XPCVisionAnalysisRequest::normalized("task-1", runtimeID, Json::object());
  const exec::SystemClock clock;
  const auto result = SystemVisionAnalysisWorker::execute(request, payloadOf(pngs), clock, cancel);
  EXPECT_EQ(result.imageCount, static_cast<std::int64_t>(pngs.size()));
  return json::parse(result.json);
}

TEST(VisionAnalysisWorkerTest, BarcodesAreReadBackWithTheirSymbology) {
  // The twelve digits weigh 20 + 3 x 23 = 89, so the check digit is 1 and the payload expected
  // below is 4006381333931.
  const std::string ean = testing::ean13Digits("400638133393");
  const Json result = run("vision_barcode", {testing::qrPng("https://example.com/a?b=1"), testing::ean13Png("400638133393")});
  EXPECT_EQ(result["object"], "vision.barcode.result");
  EXPECT_EQ(result["engine"], "zbar");
  EXPECT_EQ(result["usage"]["images"], 2);
  ASSERT_EQ(result["results"].size(), 2u);
  const Json& qr = result["results"][0];
  EXPECT_EQ(qr["image"], 1);
  ASSERT_EQ(qr["barcode_count"], 1);
  EXPECT_EQ(qr["barcodes"][0]["symbology"], "VNBarcodeSymbologyQR");
  EXPECT_EQ(qr["barcodes"][0]["payload"], "https://example.com/a?b=1");
  const Json& bars = result["results"][1];
  ASSERT_EQ(bars["barcode_count"], 1);
  EXPECT_EQ(bars["barcodes"][0]["symbology"], "VNBarcodeSymbologyEAN13");
  EXPECT_EQ(bars["barcodes"][0]["payload"], ean);
  const Json& box = bars["barcodes"][0]["bbox"];
  // A lower bound suffices: the box comes from the points where ZBar located the symbol, not from
  // the exact edge of the bars.
  EXPECT_GT(box["width"].get<double>(), 0.5);
}

TEST(VisionAnalysisWorkerTest, ARectanglesCornersAreFoundWithinTwoPixels) {
  const int w = 400, h = 300;
  // The shape is 240 x 170 pixels, so it clears the minimum side (0.2 x 300 = 60) and the
  // proportion limit (170 is over half of 240).
  const Json result = run("vision_rectangles", {testing::rectanglePng(w, h, 60, 50, 299, 219)});
  EXPECT_EQ(result["engine"], "opencv");
  const Json& image = result["results"][0];
  // Exactly one: the outlines found in the two polarities must have been merged.
  ASSERT_EQ(image["rectangle_count"], 1) << image.dump();
  const Json& corners = image["rectangles"][0]["corners"];
  // The far edges are 300 and 220, one past the last dark pixels 299 and 219. Contours run through
  // pixel positions and so land a little off, which the tolerance of 2 takes up.
  const std::pair<const char*, std::array<double, 2>> expected[] = {
      {"top_left", {60, 50}}, {"top_right", {300, 50}}, {"bottom_left", {60, 220}}, {"bottom_right", {300, 220}}};
  for (const auto& [name, at] : expected) {
    EXPECT_NEAR(corners[name][0].get<double>() * w, at[0], 2.0) << name;
    EXPECT_NEAR(corners[name][1].get<double>() * h, at[1], 2.0) << name;
  }
  EXPECT_GT(image["rectangles"][0]["confidence"].get<double>(), 0.9);

  // The document is the same outline, once.
  const Json document = run("vision_docseg", {testing::rectanglePng(w, h, 60, 50, 299, 219)});
  ASSERT_EQ(document["results"][0]["document_count"], 1);
  EXPECT_NEAR(document["results"][0]["documents"][0]["bbox"]["x"].get<double>() * w, 60, 2.0);
}

TEST(VisionAnalysisWorkerTest, AFaceMadeToTheCascadeIsFound) {
  std::array<int, 3> face{};
  // The 24-pixel face enlarged 4 times has a side of 96, so the tolerance of 0.3 sides below is
  // 28.8 pixels. The detector tries sizes in steps and merges neighbouring windows, so its box is
  // not exact.
  const std::string picture = testing::facePng(4, 200, &face);
  const Json result = run("vision_face", {picture, testing::rectanglePng(200, 200, 20, 20, 120, 120)});
  EXPECT_EQ(result["object"], "vision.face.result");
  const Json& first = result["results"][0];
  // More than one find is allowed; the first one is compared.
  ASSERT_GE(first["face_count"], 1) << first.dump();
  const Json& box = first["faces"][0]["bbox"];
  EXPECT_NEAR(box["x"].get<double>() * 200, face[0], face[2] * 0.3);
  EXPECT_NEAR(box["width"].get<double>() * 200, face[2], face[2] * 0.3);
  EXPECT_EQ(first["landmark_faces"], 0);
  // A picture without a face gives the empty list.
  EXPECT_EQ(result["results"][1], (Json{{"image", 2}, {"faces", Json::array()}, {"face_count", 0}, {"landmark_faces", 0}}));
}

TEST(VisionAnalysisWorkerTest, SaliencyBoxesTheOneThingThatStandsOut) {
  const Json result = run("vision_saliency", {testing::rectanglePng(320, 240, 200, 40, 260, 100)});
  const Json& image = result["results"][0];
  ASSERT_EQ(image["attention"].size(), 1u) << image.dump();
  const Json& box = image["attention"][0]["bbox"];
  // The square (200..260, 40..100) lies inside the salient box.
  EXPECT_LE(box["x"].get<double>() * 320, 215);
  EXPECT_GE((box["x"].get<double>() + box["width"].get<double>()) * 320, 245);
  EXPECT_FALSE(image["objects"].empty());
}

// The analyses that need the original platform's models are refused, and an
// id differing only in letter case is no id at all.
TEST(VisionAnalysisWorkerTest, AnalysesWithoutAStandInAreRefusedAsNotPermitted) {
  for (const char* id : {"vision_detect", "vision_pose", "vision_classify", "vision_animals", "vision_hand_pose",
                         "vision_animal_pose", "vision_aesthetics", "vision_bgremove", "vision_segment",
                         "vision_person_seg", "vision_similarity"}) {
    // Asks serves and execute separately, so the list and the refusal cannot drift apart. The
    // picture sent is a valid one, which leaves the id as the reason for the failure.
    EXPECT_FALSE(SystemVisionAnalysisWorker::serves(id)) << id;
    EXPECT_EQ(testing::contractFailure<Error>([&] { run(id, {testing::rectanglePng(64, 64, 8, 8, 40, 40)}); }), Error::invalidOperation)
        << id;
  }
  // Filled in by hand, without normalized, so that this spelling reaches execute untouched.
  XPCVisionAnalysisRequest request;
  request.taskID = "t";
  request.runtimeID = "Vision_face";
  const exec::SystemClock clock;
  EXPECT_EQ(testing::contractFailure<Error>([&] {
              SystemVisionAnalysisWorker::execute(request, payloadOf({testing::rectanglePng(64, 64, 8, 8, 40, 40)}),
                                                  clock, exec::CancelToken());
            }),
            Error::invalidOperation);
}

// One PNG and then a three-page PDF are four images, numbered in order; the
// pages are drawn at 200 dots per inch.
TEST(VisionAnalysisWorkerTest, PdfPagesFollowTheirDocumentAtTwoHundredDotsPerInch) {
  const std::string png = testing::rectanglePng(64, 64, 8, 8, 40, 40);
  const auto pdf = vlm::testing::pdf(3, 612, 792);
  const std::vector<XPCVisionOCRPayload::Document> documents{
      {"a.png", std::vector<std::uint8_t>(png.begin(), png.end())}, {"b.pdf", pdf}};
  const exec::SystemClock clock;
  // Called directly because run would expect two images for two documents, where the PDF alone
  // gives three.
  const auto result = SystemVisionAnalysisWorker::execute(
      XPCVisionAnalysisRequest::normalized("t", "vision_rectangles", Json::object()),
      XPCVisionOCRPayload::encode(Json::object(), documents), clock, exec::CancelToken());
  EXPECT_EQ(result.imageCount, 4);
  const Json document = json::parse(result.json);
  EXPECT_EQ(document["usage"]["images"], 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(document["results"][static_cast<std::size_t>(i)]["image"], i + 1);

  // Page sizes are in points, 72 to the inch: 612 x 200 / 72 = 1700 and 792 x 200 / 72 = 2200. A
  // page of one point would be 2.78 pixels wide and is expected as 2, so sizes round down.
  struct Row {
    int width, height;
    std::int64_t pixelsWide, pixelsHigh;
  } rows[] = {{612, 792, 1700, 2200}, {1, 1, 2, 2}};
  for (const Row& row : rows) {
    std::vector<vlm::RgbImage> pages;
    // The last argument repeats the worker's own scale, which is private to its source file;
    // change both together.
    vlm::rasterizePdf(vlm::testing::pdf(1, row.width, row.height), 64, vlm::kMaxDecodedPixels, pages,
                      exec::CancelToken(), vlm::kPdfPageTimeLimit, 200.0 / 72.0);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, row.pixelsWide) << row.width;
    EXPECT_EQ(pages[0].height, row.pixelsHigh) << row.height;
  }
}

TEST(VisionAnalysisWorkerTest, UndecodableImagesAndCancellationEndTheCall) {
  EXPECT_EQ(testing::contractFailure<Error>([&] { run("vision_barcode", {"not an image at all"}); }), Error::invalidInput);
  // A payload that is not one fails as the payload contract says.
  const exec::SystemClock clock;
  // Forty equal bytes form no payload, so decoding fails before any picture is looked at. The
  // error belongs to the payload's contract, not to this worker's, hence the other type asked for.
  const std::vector<std::uint8_t> garbage(40, 7);
  EXPECT_EQ(testing::contractFailure<XPCVisionOCRContractError>([&] {
              SystemVisionAnalysisWorker::execute(
                  XPCVisionAnalysisRequest::normalized("t", "vision_face", Json::object()), garbage, clock,
                  exec::CancelToken());
            }),
            XPCVisionOCRContractError::invalidInput);
  exec::CancelToken cancelled;
  // Cancelled before the call starts, so the outcome does not depend on timing. It surfaces as
  // CancellationError and not as a contract failure.
  cancelled.cancel();
  EXPECT_THROW(run("vision_rectangles", {testing::rectanglePng(64, 64, 8, 8, 40, 40)}, cancelled),
               exec::CancellationError);
}

}  // namespace
}  // namespace tolvane::vision
