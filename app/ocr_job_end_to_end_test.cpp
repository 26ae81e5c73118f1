// Text recognition from the coordinator's signed assignment to its committed
// result, through the provider host, the runner and the real, sandboxed
// compute service (its "documents" job family module). The page is drawn
// here by cairo from known text (two columns and a line rotated by 3
// degrees); the job must return that text with a character error rate of at
// most 3 %, and each line's box within 3 pixels of the line box the
// tesseract command gives for the same picture (its TSV output, read here).
// A sealed PDF comes back as ciphertext that opens to its pages' text; PDF
// bombs are refused with the contract's invalidInput.
#include <gtest/gtest.h>

#include <sstream>

#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/provider_host_test_support.h"
#include "platform/crypto/random.h"
#include "platform/documents/documents_test_support.h"
#include "platform/json/base64.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace ocr_job {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using documents::testing::Bytes;
using documents::testing::characterErrorRate;

constexpr char kWorkload[] = "vision_ocr";
constexpr double kMaxCharacterErrorRate = 0.03;
constexpr double kBoxTolerancePixels = 3.0;
// Searched for inside the failure reason rather than compared with it, so other text may surround
// it.
constexpr char kInvalidInput[] = "(SealedXPCVisionOCRContractError error 2.)";

ControlPlaneAccount ocrAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {kWorkload};
  return account;
}

// Holds edges rather than a width and height, so an overlap is a plain difference of minima and
// maxima. The vertical axis grows downward, as in the picture.
struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// The line boxes of the tesseract command's TSV output (level 4), in pixels.
std::vector<Box> commandLineBoxes(const fs::path& png) {
  std::vector<Box> out;
  // The output name "-" sends the table to standard output, and the thread limit keeps the command
  // to a single thread.
  const std::string text =
      documents::testing::commandOutput("OMP_THREAD_LIMIT=1 tesseract '" + png.string() + "' - -l eng tsv");
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int level = 0, page = 0, block = 0, paragraph = 0, row = 0, word = 0, left = 0, top = 0, width = 0, height = 0;
    // Reads the ten leading whole numbers of a row and leaves the confidence and text columns
    // after them unread. A row that does not start with a number leaves the level at 0 and is
    // skipped below.
    fields >> level >> page >> block >> paragraph >> row >> word >> left >> top >> width >> height;
    // Width and height turn into edges here: left 100 with width 250 gives right 350.
    if (level == 4) out.push_back(Box{double(left), double(top), double(left + width), double(top + height)});
  }
  return out;
}

// A test calls start() first, sends a signed assignment through the router, waits for the terminal
// frame and commits the task once its result has been checked. The refusal cases end at the failed
// frame and commit nothing.
class OcrJobEndToEndTest : public ProviderHostFixture {
 protected:
  OcrJobEndToEndTest() : ProviderHostFixture("ocr-e2e", ocrAccount()) {}

  void start() { startOnAServingMachine({kWorkload}); }

  // The input travels as JSON text inside the task's own JSON, so it is dumped to a string here
  // and not nested as an object.
  json::Json assignment(const std::string& taskId, const json::Json& input) {
    TaskAssignment task = durableAssignment(taskId, kWorkload, "marketplace_standard");
    task.inlineInputJSON = json::dump(input);
    return task.toJson();
  }

  // Folds the possible endings into one string. A missing frame or one of another type gives a
  // text of its own instead of a reason, so the caller's single search for the expected reason
  // covers those endings too.
  std::string refusal(const std::string& taskId, const json::Json& input) {
    router_.sendSigned("assign", assignment(taskId, input));
    const auto frame = terminal(taskId, 120s);
    if (!frame) return "no terminal frame";
    if ((*frame)["type"] != "failed") return "not failed: " + frame->dump().substr(0, 300);
    return (*frame)["payload"].value("reason", std::string());
  }
};

TEST_F(OcrJobEndToEndTest, APlainImageComesBackAsItsTextWithTheCommandsLineBoxes) {
  start();
  const documents::testing::DrawnPage page = documents::testing::drawTwoColumnPage(3.0);
  const fs::path png = dir_ / "page.png";
  documents::testing::writeFile(png, page.png);
  const std::vector<Box> reference = commandLineBoxes(png);
  // Fatal on purpose: if the command printed nothing, max_element below would return the end of an
  // empty list, and that result is dereferenced.
  ASSERT_EQ(reference.size(), page.lines.size()) << "the command finds every drawn line";

  router_.sendSigned("assign", assignment("ocr-1", {{"image_b64", json::base64Encode(page.png)}}));
  const auto frame = terminal("ocr-1", 180s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "vision_ocr:xpc_file_v1");
  EXPECT_EQ(payload["metering"]["pages"], 1.0);
  // The result is JSON text within the payload and needs a second parse. A missing one is read as
  // an empty object instead of raising a parse error.
  const json::Json result = json::parse(payload.value("inline_result_json", std::string("{}")));
  EXPECT_EQ(result["object"], "ocr.result");
  EXPECT_EQ(result["languages"], json::Json({"en-US"}));
  ASSERT_EQ(result["pages"].size(), 1u);
  const json::Json& first = result["pages"][0];
  // The recognized text comes first and the drawn text second. A rate of 0.03 leaves room for
  // about 12 wrong characters in 400.
  const double rate = characterErrorRate(first["text"].get<std::string>(), page.text());
  EXPECT_LE(rate, kMaxCharacterErrorRate) << first["text"].get<std::string>() << "\nagainst\n" << page.text();

  // Every block matches the command's line box that overlaps it most, and
  // lies over the ink cairo drew for its line.
  ASSERT_EQ(first["blocks"].size(), page.lines.size());
  for (const json::Json& block : first["blocks"]) {
    const json::Json& bbox = block["bbox"];
    // The service gives its boxes as fractions of the page, the command in pixels. On a page 1000
    // pixels wide, x 0.1 and width 0.4 become left 100 and right 500.
    const Box box{bbox["x"].get<double>() * page.width, bbox["y"].get<double>() * page.height,
                  (bbox["x"].get<double>() + bbox["width"].get<double>()) * page.width,
                  (bbox["y"].get<double>() + bbox["height"].get<double>()) * page.height};
    // Gives the shared area in square pixels. Both factors are cut off at zero because two boxes
    // apart in both directions would otherwise multiply two negative gaps, say -5 and -4, into an
    // overlap of 20.
    const auto overlap = [&](const Box& other) {
      return std::max(0.0, std::min(box.right, other.right) - std::max(box.left, other.left)) *
             std::max(0.0, std::min(box.bottom, other.bottom) - std::max(box.top, other.top));
    };
    // Pairing by overlap makes the order of the blocks irrelevant. A block that overlaps nothing
    // gets the first reference box, and the edge checks below then judge it against that one.
    const Box& nearest = *std::max_element(reference.begin(), reference.end(),
                                           [&](const Box& a, const Box& b) { return overlap(a) < overlap(b); });
    // The four edges are checked one by one, so a box that is right on three sides and 4 pixels
    // off on the fourth still fails.
    EXPECT_NEAR(box.left, nearest.left, kBoxTolerancePixels) << block.dump();
    EXPECT_NEAR(box.top, nearest.top, kBoxTolerancePixels) << block.dump();
    EXPECT_NEAR(box.right, nearest.right, kBoxTolerancePixels) << block.dump();
    EXPECT_NEAR(box.bottom, nearest.bottom, kBoxTolerancePixels) << block.dump();
    // The drawn line is found by its text, since the position is what is being tested. The lowest
    // error rate is used instead of equality because a block may contain a misread character.
    const auto drawn = std::min_element(page.lines.begin(), page.lines.end(), [&](const auto& a, const auto& b) {
      return characterErrorRate(block["text"].get<std::string>(), a.text) <
             characterErrorRate(block["text"].get<std::string>(), b.text);
    });
    // This bound is looser than the one against the command: the left and top edges must lie less
    // than 8 pixels from the drawn line's.
    EXPECT_LT(std::abs(box.left - drawn->left), 8) << block.dump();
    EXPECT_LT(std::abs(box.top - drawn->top), 8) << block.dump();
  }
  commit("ocr-1");
}

TEST_F(OcrJobEndToEndTest, ASealedPdfComesBackAsCiphertextThatOpensToItsText) {
  start();
  // The executor's key reaches the control plane some time after the start. The sealer below
  // dereferences it, so the test waits up to 60 s and stops if it never arrives.
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  const Bytes pdf =
      documents::testing::textPdf({{"Sealed pages are read inside the service"}, {"Nothing leaves in the clear"}});
  // The options and the named document are encoded into one plaintext, so the file name is sealed
  // along with the pages.
  const std::vector<std::uint8_t> plaintext = XPCVisionOCRPayload::encode(
      json::Json{{"output_format", "markdown"}}, {XPCVisionOCRPayload::Document{std::string("letter.pdf"), pdf}});
  const std::string taskId = "sealed-ocr-1";
  // A fresh 32-byte key for this task. The same key and task id that seal the assignment are
  // needed again to open the result.
  const crypto::Bytes taskKey = crypto::randomBytes(32);
  const TaskAssignment task = sealedAssignment(sealer, taskId, kWorkload, plaintext, taskKey, 20'971'520);
  router_.sendSigned("assign", task.toJson());

  const auto opened = openedSealedResult(sealer, taskKey, taskId, "vision_ocr:sealed_xpc_file_v1", "ocr.result");
  ASSERT_TRUE(opened);
  const json::Json result = json::parse(*opened);
  ASSERT_EQ(result["pages"].size(), 2u);
  EXPECT_EQ(result["pages"][0]["source"], "embedded") << "a usable text layer is taken as it is";
  // Compared exactly, with no error rate: the text comes from the PDF's own text layer, so no
  // recognition step can misread it.
  EXPECT_EQ(result["pages"][0]["text"], "Sealed pages are read inside the service");
  EXPECT_EQ(result["pages"][1]["text"], "Nothing leaves in the clear");
  // Both pages are counted here, so neither went through recognition.
  EXPECT_EQ(result["usage"]["embedded_text_pages"], 2);
  commit(taskId);
}

// The artifact bridge's paths carry no extension: a PDF the bridge declares
// as one is read as a document, page by page.
TEST_F(OcrJobEndToEndTest, APdfFetchedFromTheArtifactBridgeComesBackAsItsPagesText) {
  start();
  const Bytes pdf = documents::testing::textPdf({{"A letter fetched by its address"}, {"Its second page"}});
  downloads_.serve("ocr-pdf-input",
                   DownloadArtifact{200, {{"Content-Type", "application/pdf"}}, std::string(pdf.begin(), pdf.end())});
  // Built directly and not with assignment(), which puts the input inline; this task carries just
  // an address to fetch.
  TaskAssignment task = durableAssignment("ocr-pdf", kWorkload, "marketplace_standard");
  task.inputURI = coordinator_.baseUrl() + DownloadRoutes::path("ocr-pdf-input");
  router_.sendSigned("assign", task.toJson());
  const auto frame = terminal("ocr-pdf", 180s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  // Metering follows the pages of the document: 2.0 here, against 1.0 for the single image.
  EXPECT_EQ((*frame)["payload"]["metering"]["pages"], 2.0);
  const json::Json result = json::parse((*frame)["payload"].value("inline_result_json", std::string("{}")));
  ASSERT_EQ(result["pages"].size(), 2u) << result.dump();
  EXPECT_EQ(result["pages"][0]["text"], "A letter fetched by its address");
  EXPECT_EQ(result["pages"][1]["text"], "Its second page");
  commit("ocr-pdf");
}

TEST_F(OcrJobEndToEndTest, BombsAndEmptyTasksAreRefused) {
  start();
  struct Case {
    const char* what;
    Bytes pdf;
  } cases[] = {
      {"objects nested 2,000 deep", documents::testing::deeplyNestedPdf()},
      {"one page referenced 100,000 times", documents::testing::hundredThousandPagePdf(false, true)},
      {"an image of 10 gigapixels", documents::testing::hugeImagePdf()},
      {"80 MiB of drawing instructions", documents::testing::hugeContentPdf()},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string taskId = "ocr-bomb-" + std::to_string(++n);
    // Taken before the task is sent, so the 60 s bound covers the whole trip. The wait for the
    // frame is longer, 120 s, so a refusal after 90 s is reported as too slow and not as missing.
    const auto started = std::chrono::steady_clock::now();
    router_.sendSigned("assign",
                       assignment(taskId, {{"input_b64", json::base64Encode(c.pdf)}, {"filename", "bomb.pdf"}}));
    const auto frame = terminal(taskId, 120s);
    ASSERT_TRUE(frame) << c.what;
    // A frame without a reason yields an empty string, so a bomb that completed would fail the
    // search below.
    const std::string reason = (*frame)["payload"].value("reason", std::string());
    EXPECT_NE(reason.find(kInvalidInput), std::string::npos) << c.what << ": " << reason;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.what;
  }
  // An empty input is refused with a reason of its own, not the contract's error. It is sent after
  // the four bombs, so an answer here also shows that tasks are still being handled.
  EXPECT_NE(refusal("ocr-empty", json::Json::object()).find("input_rejected: No image data found in input"),
            std::string::npos);
}

}  // namespace ocr_job
}  // namespace tolvane::testing
