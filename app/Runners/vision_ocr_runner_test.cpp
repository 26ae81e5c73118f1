/*
 * Runs the in-process OCR runner end to end on generated images and PDFs and compares the result
 * document, progress and errors. The fixture drives the runner's coroutines on a local io_context
 * with a virtual clock, and turns a thrown error into text, so a test can look at either outcome.
 * Preparing and executing are separate helpers, which lets the last test run a kept or forgotten
 * task again. For plain recognition the expected text comes from the tesseract command rather than
 * from fixed strings.
 */
#include "app/Runners/vision_ocr_runner.h"

#include <gtest/gtest.h>

#include "platform/documents/documents_test_support.h"
#include "platform/text_recognition/text_recognizer.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/io_test_support.h"
#include "platform/json/base64.h"
#include "test-support/filesystem/temp_dir.h"

#include "compute-service/VisionLanguage/document_test_support.h"
namespace tolvane {
namespace vision_ocr_runner_test {

namespace fs = std::filesystem;
namespace doc = documents::testing;
using documents::OCRBlock;

std::string b64(const doc::Bytes& bytes) { return json::base64Encode(bytes); }

// What the tesseract command reads in a picture: its text output's non-empty
// lines, trimmed.
std::vector<std::string> commandLines(const fs::path& png) {
  std::vector<std::string> out;
  // The final dash sends the recognised text to standard output, where it is captured.
  const std::string text =
      doc::commandOutput("OMP_THREAD_LIMIT=1 tesseract '" + png.string() + "' - -l eng --oem 1 --psm 3");
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further newline, find gives npos and min turns it into the text's length, so an
    // unterminated last line is still kept. The start then moves to length + 1, which ends the
    // loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\f')) line.pop_back();
    while (!line.empty() && (line.front() == ' ' || line.front() == '\f')) line.erase(0, 1);
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

class VisionOCRRunnerTest : public ::testing::Test {
 protected:
  struct Run {
    std::optional<RunnerResult> result;
    json::Json document;
    std::string error;
  };

  // Prepares the task, then runs it. The token goes only to the execution, so one that is already
  // cancelled does not affect the prepare step.
  Run execute(const json::Json& input, exec::CancelToken token = {}) {
    call(runner_.prepare(task(input)));
    return executePrepared(token);
  }
  // Runs whatever task the runner still holds. On success result and document are set and error is
  // empty; when execute throws, result stays empty and error holds the message.
  Run executePrepared(exec::CancelToken token = {}) {
    // Cleared for each run, so progress_ describes the latest one alone.
    progress_.clear();
    Run run;
    try {
      run.result = exec::testing::runAdvancingClock(io_, *clock_,
                                                    runner_.execute(
                                                        [this](double f, const std::optional<std::string>& m) {
                                                          progress_.push_back({f, m});
                                                        },
                                                        exec::TaskContext(clock_, token)));
      run.document = json::parse(*run.result->inlineResultJSON);
    } catch (const std::exception& e) {
      run.error = e.what();
    }
    return run;
  }
  void call(asio::awaitable<void> operation) { exec::testing::runAdvancingClock(io_, *clock_, std::move(operation)); }

  static TaskAssignment task(const json::Json& input) {
    TaskAssignment t;
    t.id = "ocr-1";
    t.type = "vision_ocr";
    t.inlineInputJSON = json::dump(input);
    return t;
  }

  // Rich text pages: every line well over 24 characters of letters.
  static doc::Bytes textPdf(int pages) {
    std::vector<std::vector<std::string>> content;
    for (int i = 0; i < pages; ++i)
      content.push_back({"Page " + std::to_string(i + 1) + " holds a paragraph of plain words", "written for reading"});
    return doc::textPdf(content);
  }

  // The runner is built from the io_context and the scratch path, so those members must stay
  // declared above it; members are initialised in the order of their declaration.
  testing::TempDir dir_{"inprocess-ocr"};
  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  VisionOCRRunner runner_{io_.get_executor(), {nullptr, dir_.path() / "scratch"}};
  std::vector<std::pair<double, std::optional<std::string>>> progress_;
};

TEST_F(VisionOCRRunnerTest, AnImageReadsAsTheTesseractCommandReadsIt) {
  const doc::Bytes png = doc::drawLines({"The quick brown fox jumps", "over the lazy sleeping dog"});
  doc::writeFile(dir_.path() / "lines.png", png);
  const std::vector<std::string> reference = commandLines(dir_.path() / "lines.png");
  // An assertion rather than an expectation, because the lines are indexed below and a short list
  // would be read out of range.
  ASSERT_EQ(reference.size(), 2u) << "the command reads both lines";

  const Run run = execute({{"image_b64", b64(png)}});
  ASSERT_TRUE(run.result) << run.error;
  EXPECT_EQ(run.result->taskId, "ocr-1");
  EXPECT_EQ(run.result->resultURI, "inline://result/ocr-1");
  EXPECT_EQ(run.result->engineUsed, "vision_ocr");
  EXPECT_EQ(run.result->metering, (std::map<std::string, double>{{"pages", 1.0}}));
  const json::Json& d = run.document;
  EXPECT_EQ(d["object"], "ocr.result");
  EXPECT_EQ(d["engine"], "apple-vision");
  EXPECT_EQ(d["revision"], "revision3");
  // The input names no language, so this is the default.
  EXPECT_EQ(d["languages"], json::Json({"en-US"}));
  EXPECT_FALSE(d.contains("warnings"));
  ASSERT_EQ(d["pages"].size(), 1u);
  const json::Json& page = d["pages"][0];
  EXPECT_EQ(page["page"], 1);
  // Only a page taken from a text layer carries a source.
  EXPECT_FALSE(page.contains("source"));
  EXPECT_EQ(page["text"], reference[0] + "\n" + reference[1]);
  ASSERT_EQ(page["blocks"].size(), 2u) << "blocks is the default format";
  for (std::size_t i = 0; i < 2; ++i) {
    const json::Json& block = page["blocks"][i];
    EXPECT_EQ(block["text"], reference[i]);
    const double confidence = block["confidence"].get<double>();
    EXPECT_GT(confidence, 0.5);
    EXPECT_LE(confidence, 1.0);
  }
  // Boxes are fractions of the picture from the top: the second line lies
  // in its lower half.
  EXPECT_LT(page["blocks"][0]["bbox"]["y"].get<double>(), 0.5);
  EXPECT_GT(page["blocks"][1]["bbox"]["y"].get<double>(), 0.5);
  // The byte length can stand for the character count because the text is plain ASCII: 25 letters
  // and spaces, a newline and 26 more make 52 when both lines are read exactly.
  EXPECT_EQ(
      d["usage"],
      json::Json({{"pages", 1}, {"characters", page["text"].get<std::string>().size()}, {"embedded_text_pages", 0}}));
  std::vector<std::string> messages;
  // The closing report of 1.0 has no message, so there are three messages although progress was
  // reported four times.
  for (const auto& [f, m] : progress_)
    if (m) messages.push_back(*m);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Loading input\u2026", "Reading page 1/1\u2026", "Building response\u2026"}));
  EXPECT_DOUBLE_EQ(progress_.back().first, 1.0);
}

TEST_F(VisionOCRRunnerTest, PdfPagesTheirTextLayerAndThePageCap) {
  const std::string pdf = b64(textPdf(3));
  // The text format permits the embedded layer, so all three pages come back without recognition,
  // numbered from 1.
  const Run text = execute({{"input_b64", pdf}, {"filename", "three.PDF"}, {"output_format", "text"}});
  ASSERT_TRUE(text.result) << text.error;
  ASSERT_EQ(text.document["pages"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text.document["pages"][i]["source"], "embedded");
    EXPECT_EQ(text.document["pages"][i]["page"], i + 1);
    EXPECT_NE(text.document["pages"][i]["text"].get<std::string>().find("Page " + std::to_string(i + 1)),
              std::string::npos);
  }
  EXPECT_EQ(text.document["usage"]["embedded_text_pages"], 3);

  // The blocks format always draws and recognises.
  const Run blocks = execute({{"input_b64", pdf}, {"max_pages", 1}, {"dpi", 150}});
  ASSERT_TRUE(blocks.result) << blocks.error;
  ASSERT_EQ(blocks.document["pages"].size(), 1u);
  EXPECT_FALSE(blocks.document["pages"][0].contains("source"));
  EXPECT_NE(blocks.document["pages"][0]["text"].get<std::string>().find("paragraph"), std::string::npos);
  EXPECT_EQ(blocks.document["usage"]["embedded_text_pages"], 0);

  // A page layer too short to use is drawn and recognised.
  const Run thin =
      execute({{"input_b64", b64(doc::textPdf({{"Only twenty-three chars"}}))}, {"output_format", "text"}});
  ASSERT_TRUE(thin.result) << thin.error;
  EXPECT_FALSE(thin.document["pages"][0].contains("source"));

  // Two pages at most: a five-page PDF and an image give the PDF's first two.
  const Run capped = execute({{"images_b64", {b64(textPdf(5)), b64(doc::drawLines({"an image"}))}},
                              {"max_pages", 2},
                              {"output_format", "markdown"}});
  ASSERT_TRUE(capped.result) << capped.error;
  ASSERT_EQ(capped.document["pages"].size(), 2u);
  EXPECT_NE(capped.document["pages"][1]["text"].get<std::string>().find("Page 2"), std::string::npos);
  EXPECT_EQ(capped.result->metering, (std::map<std::string, double>{{"pages", 2.0}}));
}

TEST_F(VisionOCRRunnerTest, AnUnofferedLanguageIsNamedAndRecognitionStillRuns) {
  const Run run =
      execute({{"image_b64", b64(doc::drawLines({"Recognised all the same"}))}, {"languages", {"en-US", "xx-XX"}}});
  ASSERT_TRUE(run.result) << run.error;
  // The result repeats the languages as requested, including the one that is not offered.
  EXPECT_EQ(run.document["languages"], json::Json({"en-US", "xx-XX"}));
  ASSERT_EQ(run.document["warnings"].size(), 1u);
  const json::Json& warning = run.document["warnings"][0];
  EXPECT_EQ(warning["code"], "unsupported_language");
  // The two lists in the message differ: the first names only what is not offered, the second
  // everything recognition ran with.
  EXPECT_EQ(warning["message"],
            "This computer's text recognizer does not offer xx-XX. Recognition ran with en-US, xx-XX and may be empty.");
  EXPECT_EQ(warning["supported_languages"], json::Json(documents::TextRecognizer::supportedLanguages()));
  EXPECT_EQ(run.document["pages"][0]["text"], "Recognised all the same");
}

// A scan with nothing readable on it still succeeds, but says so.
TEST_F(VisionOCRRunnerTest, AnImageWithoutTextIsNamedInAWarning) {
  const Run run = execute({{"image_b64", b64(vlm::testing::speckledPng(800, 600, 40))}});
  ASSERT_TRUE(run.result) << run.error;
  EXPECT_EQ(run.document["pages"][0]["text"], "");
  // All languages are offered here, so this also shows the no-text warning creating the array when
  // no other warning came first.
  ASSERT_EQ(run.document["warnings"].size(), 1u) << run.document.dump();
  EXPECT_EQ(run.document["warnings"][0]["code"], "no_text_found");
  EXPECT_EQ(run.document["warnings"][0]["message"], "No text was recognised on page 1.");
}

TEST_F(VisionOCRRunnerTest, PageTextOfEachFormat) {
  // Each line is 0.05 high, so a paragraph gap must exceed 0.8 * 0.05 = 0.04. The first line ends
  // at 0.15 and the second starts at 0.16, a gap of 0.01; the second ends at 0.21 and the third
  // starts at 0.40, a gap of 0.19, which earns the empty line in markdown.
  const std::vector<OCRBlock> blocks = {
      {"one", 0.1, 0.10, 0.2, 0.05}, {"two", 0.1, 0.16, 0.2, 0.05}, {"three", 0.1, 0.40, 0.2, 0.05}};
  using Format = VisionOCROptions::OutputFormat;
  EXPECT_EQ(VisionOCRRunner::text(Format::markdown, blocks), "one\ntwo\n\nthree") << "a gap over 0.8 of the line";
  EXPECT_EQ(VisionOCRRunner::text(Format::text, blocks), "one\ntwo\nthree");
  EXPECT_EQ(VisionOCRRunner::text(Format::blocks, blocks), "one\ntwo\nthree");
  EXPECT_EQ(VisionOCRRunner::text(Format::markdown, {}), "");
}

TEST_F(VisionOCRRunnerTest, RefusedInputs) {
  doc::Bytes corruptPng = doc::drawLines({"x"});
  // Forty bytes keep the PNG signature (8) and the complete IHDR chunk (25) but stop inside what
  // follows, so the size is present and the pixels are not.
  corruptPng.resize(40);
  struct Case {
    json::Json input;
    const char* error;
  };
  // A stub with only a PDF header and a document of a hundred thousand pages give one message,
  // since a refusal by the inspection and a failure to open are reported alike. An empty image
  // list and an input with no image fields also share theirs.
  const Case cases[] = {
      {{{"image_b64", b64(corruptPng)}}, "Execution failed: Could not decode image input"},
      {{{"input_b64", b64(doc::Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x'})}},
       "Execution failed: Could not parse PDF"},
      {{{"input_b64", b64(doc::hundredThousandPagePdf())}}, "Execution failed: Could not parse PDF"},
      {{{"images_b64", json::Json::array()}}, "Execution failed: input_rejected: No image data found in input"},
      {json::Json::object(), "Execution failed: input_rejected: No image data found in input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(execute(c.input).error, c.error);
  }
}

TEST_F(VisionOCRRunnerTest, CancelAndTeardownForgetTheTaskAndTheJobsCancelStopsIt) {
  const json::Json input = {{"image_b64", b64(doc::drawLines({"kept between runs"}))}};
  ASSERT_TRUE(execute(input).result);
  // Executing does not use up the task, so a second run needs no new prepare.
  ASSERT_TRUE(executePrepared().result) << "execute keeps the task";
  call(runner_.teardown());
  EXPECT_EQ(executePrepared().error, "Runner not prepared");
  ASSERT_TRUE(execute(input).result);
  // The identifier does not match the held task, yet the task is forgotten all the same: cancel
  // here does not depend on the id.
  call(runner_.cancel("another-task"));
  EXPECT_EQ(executePrepared().error, "Runner not prepared");

  exec::CancelToken token;
  // Cancelled before the run begins, so this covers a job that is stopped from the start, not one
  // interrupted in the middle of a page. Only the missing result is checked, not the wording of
  // the error.
  token.cancel();
  EXPECT_FALSE(execute(input, token).result);
}

}  // namespace vision_ocr_runner_test
}  // namespace tolvane
