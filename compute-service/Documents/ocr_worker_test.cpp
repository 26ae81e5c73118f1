/*
 * Drives the worker end to end: most tests encode options and documents into a payload, run
 * execute() and read the JSON back. The fixture supplies the scratch directory and a virtual
 * clock, and its two helpers split the outcomes: run() for jobs that succeed, refusal() for those
 * that must raise the sealed contract's error. Longer recognised text is compared by character
 * error rate, since recognition may misread a letter, while embedded text is compared exactly. The
 * last tests check the page-text functions without a recogniser.
 */
#include "compute-service/Documents/ocr_worker.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/vision_ocr_payload.h"
#include "platform/documents/documents_test_support.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/strict_json.h"
#include "test-support/filesystem/temp_dir.h"

#include "compute-service/VisionLanguage/document_test_support.h"
namespace tolvane::documents {
namespace {

using testing::Bytes;
using Format = VisionOCROptions::OutputFormat;

Bytes payload(const json::Json& options, std::vector<XPCVisionOCRPayload::Document> documents) {
  return XPCVisionOCRPayload::encode(options, documents);
}

XPCVisionOCRPayload::Document document(Bytes bytes, std::optional<std::string> name = std::nullopt) {
  return XPCVisionOCRPayload::Document{std::move(name), std::move(bytes)};
}

class OCRWorkerTest : public ::testing::Test {
 protected:
  // Also checks, on every successful job, that the page count reported beside the JSON matches the
  // pages in it.
  json::Json run(const Bytes& bytes) {
    const OCRWorkerResult result = OCRWorker::execute(bytes, {}, dir_.path(), clock_);
    json::Json document = json::parse(result.json);
    EXPECT_EQ(result.pageCount, static_cast<std::int64_t>(document["pages"].size()));
    return document;
  }
  // The sealed contract's case the worker refused with, or -1.
  int refusal(const Bytes& bytes) {
    try {
      OCRWorker::execute(bytes, {}, dir_.path(), clock_);
    } catch (const contracts::ContractError& e) {
      // The domain is compared as well, since another contract's error could carry the same
      // number.
      if (e.domain() == errorDomain(SealedXPCVisionOCRContractError{})) return e.code();
      ADD_FAILURE() << "another contract's error: " << e.what();
    }
    // Reached when nothing was thrown or the error came from another contract. An exception of a
    // different type leaves the helper and fails the test by itself.
    return -1;
  }
  ::tolvane::testing::TempDir dir_{"ocr-worker"};
  exec::VirtualClock clock_;
};

TEST_F(OCRWorkerTest, AnImageGivesOnePageWithItsTextAndBlocksInReadingOrder) {
  // Nine lines are drawn: four in each column and one rotated, as the index arithmetic below
  // expects.
  const testing::DrawnPage page = testing::drawTwoColumnPage();
  const OCRWorkerResult result =
      OCRWorker::execute(payload(json::Json::object(), {document(page.png)}), {}, dir_.path(), clock_);
  // The platform serializer's form: sorted keys, compact.
  EXPECT_EQ(result.json.rfind(
                "{\"engine\":\"apple-vision\",\"languages\":[\"en-US\"],\"object\":\"ocr.result\",\"pages\":", 0),
            0u)
      << result.json.substr(0, 200);
  const json::Json out = json::parse(result.json);
  ASSERT_EQ(out["pages"].size(), 1u);
  const json::Json& first = out["pages"][0];
  EXPECT_EQ(first["page"], 1);
  EXPECT_LT(testing::characterErrorRate(first["text"].get<std::string>(), page.text()), 0.02) << first["text"];
  ASSERT_EQ(first["blocks"].size(), page.lines.size()) << first.dump();
  for (std::size_t i = 0; i < page.lines.size(); ++i) {
    const json::Json& block = first["blocks"][i];
    const json::Json& box = block["bbox"];
    EXPECT_GT(block["confidence"].get<double>(), 0.5);
    // Reading order goes line by line across the columns: the left
    // column's first line, the right's first, ..., then the rotated line.
    const std::size_t drawn = i == 8 ? 8 : (i % 2 == 0 ? i / 2 : 4 + i / 2);
    EXPECT_LT(testing::characterErrorRate(block["text"].get<std::string>(), page.lines[drawn].text), 0.05)
        << block["text"];
    EXPECT_GT(box["width"].get<double>(), 0);
    EXPECT_GE(box["y"].get<double>(), 0);
    EXPECT_LE(box["y"].get<double>() + box["height"].get<double>(), 1.0);
  }
  EXPECT_EQ(out["usage"]["pages"], 1);
  EXPECT_EQ(out["usage"]["embedded_text_pages"], 0);
  EXPECT_FALSE(out.contains("warnings"));
}

TEST_F(OCRWorkerTest, APdfTextLayerIsTakenUnlessBlocksAreAsked) {
  // The second page's layer is too short to be usable, so one PDF exercises both paths in one job.
  const Bytes pdf = testing::textPdf({{"The embedded text layer of this page reads well."}, {"Short"}});
  const json::Json text = run(payload({{"output_format", "text"}}, {document(pdf)}));
  ASSERT_EQ(text["pages"].size(), 2u);
  EXPECT_EQ(text["pages"][0]["source"], "embedded");
  EXPECT_EQ(text["pages"][0]["text"], "The embedded text layer of this page reads well.");
  EXPECT_FALSE(text["pages"][1].contains("source")) << "5 characters are no usable text layer: recognised";
  EXPECT_EQ(text["pages"][1]["text"], "Short");
  EXPECT_EQ(text["usage"]["embedded_text_pages"], 1);

  // Empty options ask for blocks, so the same first page is now recognised and its good layer
  // ignored.
  const json::Json blocks = run(payload(json::Json::object(), {document(pdf)}));
  EXPECT_FALSE(blocks["pages"][0].contains("source"));
  EXPECT_TRUE(blocks["pages"][0].contains("blocks"));
  EXPECT_LT(testing::characterErrorRate(blocks["pages"][0]["text"].get<std::string>(),
                                        "The embedded text layer of this page reads well."),
            0.05);
}

TEST_F(OCRWorkerTest, MaxPagesAppliesToEachPdfAndPagesAreNumberedAcrossTheJob) {
  const Bytes five = testing::textPdf({{"one"}, {"two"}, {"three"}, {"four"}, {"five"}});
  const Bytes image = testing::drawTwoColumnPage().png;
  // A name ending in ".PDF" makes a document a PDF whatever its bytes.
  const json::Json out = run(payload({{"max_pages", 3}, {"output_format", "text"}},
                                     {document(five), document(image), document(five, "SCAN.PDF")}));
  // Three pages of the first PDF, one image and three pages of the second make seven.
  ASSERT_EQ(out["pages"].size(), 7u);
  EXPECT_EQ(out["pages"][6]["page"], 7);
  // Index 4 is the second PDF's first page: 0 to 2 belong to the first PDF and 3 to the image.
  EXPECT_EQ(out["pages"][4]["text"], "one");
}

// A page that yields no text is named in a warning: an empty result is not
// silent success.
TEST_F(OCRWorkerTest, PagesWithoutTextAreNamedInAWarning) {
  // The two pages without text come before one with text, so the warning must pick pages out
  // rather than name them all.
  const json::Json out = run(payload({{"output_format", "text"}},
                                     {document(vlm::testing::speckledPng(800, 600, 0), "blank.png"),
                                      document(vlm::testing::speckledPng(800, 600, 40), "speckled.png"),
                                      document(testing::drawLines({"A line of plain text"}))}));
  ASSERT_EQ(out["pages"].size(), 3u);
  EXPECT_EQ(out["pages"][0]["text"], "");
  EXPECT_NE(out["pages"][2]["text"], "");
  ASSERT_TRUE(out.contains("warnings")) << out.dump();
  ASSERT_EQ(out["warnings"].size(), 1u);
  EXPECT_EQ(out["warnings"][0]["code"], "no_text_found");
  EXPECT_EQ(out["warnings"][0]["message"], "No text was recognised on pages 1, 2.");
  EXPECT_EQ(out["warnings"][0]["pages"], json::Json({1, 2}));
}

TEST_F(OCRWorkerTest, AnUnsupportedLanguageIsNamedInOneWarning) {
  // The known language sits between two unknown ones, so the test also shows that request order is
  // kept. "Hello" is too short a layer to be used, so the recogniser does run with this list.
  const json::Json out = run(payload({{"languages", {"xx-XX", "en-US", "yy-YY"}}, {"output_format", "text"}},
                                     {document(testing::textPdf({{"Hello"}}))}));
  EXPECT_EQ(out["languages"], json::Json({"xx-XX", "en-US", "yy-YY"}));
  ASSERT_EQ(out["warnings"].size(), 1u);
  EXPECT_EQ(out["warnings"][0]["code"], "unsupported_language");
  EXPECT_EQ(out["warnings"][0]["message"], "This computer's text recognizer does not offer xx-XX, yy-YY.");
  EXPECT_EQ(out["warnings"][0]["supported_languages"][0], "en-US");
}

// The region is given with y from the bottom; the blocks keep fractions of
// the whole picture.
TEST_F(OCRWorkerTest, RecognitionSettingsReachTheRecogniser) {
  const testing::DrawnPage page = testing::drawTwoColumnPage();
  // From the bottom, y 0.5 with height 0.5 is the upper half, and x 0.5 the right half: only the
  // upper right quarter is read.
  const json::Json right =
      run(payload({{"region_of_interest", {{"x", 0.5}, {"y", 0.5}, {"width", 0.5}, {"height", 0.5}}},
                   {"custom_words", {"Tolvane"}},
                   {"language_correction", false}},
                  {document(page.png)}));
  const std::string text = right["pages"][0]["text"];
  EXPECT_NE(text.find("Weather notes"), std::string::npos) << text;
  EXPECT_EQ(text.find("Quarterly"), std::string::npos) << text;
  EXPECT_EQ(text.find("surveyor"), std::string::npos) << "the rotated line lies in the lower half: " << text;
  // Fractions of the region would start near 0 here; above 0.5 they must refer to the whole
  // picture.
  for (const json::Json& block : right["pages"][0]["blocks"]) EXPECT_GT(block["bbox"]["x"].get<double>(), 0.5);

  // A threshold that no drawn line meets gives a normal result with an empty page, not an error.
  const json::Json tall = run(payload({{"minimum_text_height", 0.5}}, {document(page.png)}));
  EXPECT_EQ(tall["pages"][0]["text"], "") << "no line is half the page high";
  EXPECT_TRUE(tall["pages"][0]["blocks"].empty());
  EXPECT_EQ(tall["usage"]["characters"], 0);
}

// A requested language whose data is installed is read with it: German
// letters come back that English data does not hold.
TEST_F(OCRWorkerTest, AnInstalledLanguageIsReadWithItsOwnData) {
  const std::string german = "Die Größe der Straße\nÜber grüne Wiesen läuft ein Bär";
  const testing::Bytes png = testing::drawLines({"Die Größe der Straße", "Über grüne Wiesen läuft ein Bär"});
  const json::Json out = run(payload({{"languages", {"de-DE"}}, {"output_format", "text"}}, {document(png)}));
  // An absent warning shows that de-DE is among the recogniser's supported languages.
  EXPECT_FALSE(out.contains("warnings")) << out["warnings"];
  const std::string text = out["pages"][0]["text"];
  EXPECT_LT(testing::characterErrorRate(text, german), 0.05) << text;
}

TEST_F(OCRWorkerTest, InputsThatAreRefused) {
  const int invalid = static_cast<int>(SealedXPCVisionOCRContractError::invalidInput);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"not an image", payload(json::Json::object(), {document(Bytes{'h', 'e', 'l', 'l', 'o'})})},
      {"a PDF name over bytes that are none", payload(json::Json::object(), {document(Bytes{'x'}, "a.Pdf")})},
      {"deep nesting", payload(json::Json::object(), {document(testing::deeplyNestedPdf())})},
      {"100,000 pages", payload(json::Json::object(), {document(testing::hundredThousandPagePdf())})},
      {"a huge image", payload(json::Json::object(), {document(testing::hugeImagePdf())})},
      {"80 MiB of drawing instructions", payload(json::Json::object(), {document(testing::hugeContentPdf())})},
      {"a page too large to draw", payload({{"dpi", 400}}, {document(testing::textPdf({{"x"}}, 14'000, 14'000))})},
  };
  // In the last case 14,000 points at 400 dpi come to 77,777 pixels a side, about 6.0e9 in all
  // against a limit of 40,000,000.
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(refusal(c.bytes), invalid) << c.what;
    // Refusal has to come quickly as well: an input that is expanded or drawn before it is refused
    // could run into this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
  }
}

TEST_F(OCRWorkerTest, AStopRequestEndsTheJob) {
  std::stop_source stop;
  // Requested before the job starts. An image is first probed and queued, so the stop is noticed
  // at the head of the page loop, before any recognition.
  stop.request_stop();
  EXPECT_THROW(OCRWorker::execute(payload(json::Json::object(), {document(testing::drawTwoColumnPage().png)}),
                                  stop.get_token(), dir_.path(), clock_),
               exec::CancellationError);
}

TEST(OCRPageTextTest, MarkdownSeparatesParagraphsByTheirGap) {
  const auto line = [](const char* text, double y) { return OCRBlock{text, 0.1, y, 0.5, 0.05}; };
  // Gaps: 0.03 (< 0.8 x 0.05) and 0.05 (> 0.04).
  const std::vector<OCRBlock> blocks = {line("one", 0.10), line("two", 0.18), line("three", 0.28), line("", 0.5)};
  // 0.18 - 0.15 leaves "two" in the paragraph, 0.28 - 0.23 starts a new one at "three", and the
  // empty block adds neither text nor break.
  EXPECT_EQ(OCRWorker::pageText(Format::markdown, blocks), "one\ntwo\n\nthree");
  EXPECT_EQ(OCRWorker::pageText(Format::text, blocks), "one\ntwo\nthree");
  EXPECT_EQ(OCRWorker::pageText(Format::markdown, {}), "");
}

TEST(OCRPageTextTest, AUsableTextLayer) {
  // The first three cases sit around the limits on length and letter count; the last shows that a
  // no-break space, a line separator and a next-line character are trimmed from the ends.
  struct Case {
    std::string text;
    std::optional<std::string> usable;
  } cases[] = {
      {"  abcdefghijkl 0123456789A \n", "abcdefghijkl 0123456789A"},  // 24 characters, 13 letters
      {"abcdefghijkl 012345678A", std::nullopt},                      // 23 characters
      {"abcdefghijk 0123456789012", std::nullopt},                    // 24 characters, 11 letters
      {"\u00A0\u2028abcdefghijklmnopqrstuvwxyz\u0085", "abcdefghijklmnopqrstuvwxyz"},
  };
  for (const Case& c : cases) EXPECT_EQ(OCRWorker::usableEmbeddedText(c.text), c.usable) << c.text;
}

}  // namespace
}  // namespace tolvane::documents
