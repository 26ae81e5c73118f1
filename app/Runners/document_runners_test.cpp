// The requests the document runners make of a task before any input is
// touched: the OCR options as the payload carries them, and the PDF
// operation with its options and input count.
#include <gtest/gtest.h>

#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/xpc_pdfkit_ops_runner.h"
#include "app/Runners/xpc_vision_ocr_runner.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace document_runners_test {

// The type defaults to "vision_ocr", so the PDF tests below have to pass "pdfkit_ops" themselves.
TaskAssignment taskWith(const char* inlineJSON, const char* type = "vision_ocr") {
  return testing::inlineTask(type, inlineJSON);
}

TEST(XPCVisionOCRRunnerTest, OptionsComeFromBothLevelsUnderTheHardPageCap) {
  // The page cap works as a minimum with 64: 500 comes back as 64, while 5 is below the cap and
  // stays 5.
  struct Case {
    const char* json;
    std::int64_t maxPages;
  } cases[] = {
      {R"({"payload":{"max_pages":500}})", 64},
      {R"({"max_pages":5})", 5},
      {R"({"max_pages":2,"payload":{"max_pages":7}})", 2},  // the top level wins
  };
  for (const Case& c : cases) EXPECT_EQ(XPCVisionOCRRunner::options(taskWith(c.json)).maxPages, c.maxPages) << c.json;

  // An empty object leaves each option at its default, and comparing the whole document makes an
  // added, missing or changed key fail here.
  const json::Json sent = XPCVisionOCRRunner::options(taskWith("{}")).normalized();
  EXPECT_EQ(sent, json::parse(R"({"languages":["en-US"],"auto_detect_language":false,"language_correction":true,
                                  "custom_words":[],"fast":false,"output_format":"blocks","max_pages":64,"dpi":200.0})"));
}

// Gives the refusal's text, or "accepted" when the request goes through. That word contains
// neither expected reason, so a wrongly accepted case still fails the search below. An exception
// other than RunnerError escapes and fails the test.
std::string refusal(const char* inlineJSON) {
  try {
    XPCPDFKitOpsRunner::request(taskWith(inlineJSON, "pdfkit_ops"));
  } catch (const RunnerError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(PDFKitOpsRunnerTest, TheRequestAndItsRefusals) {
  // The task names no primary input, yet it is counted: 1 + 2 entries = 3.
  const XPCPDFKitOpsRequest merge = XPCPDFKitOpsRunner::request(
      taskWith(R"({"op":"merge","inputs":[{"pdf_b64":"x"},{"input_uri":"y"}]})", "pdfkit_ops"));
  EXPECT_EQ(merge.inputCount, 3) << "the primary input, then the entries";
  EXPECT_FALSE(merge.pages);
  // Here "op" sits under "payload", and without "inputs" the primary one alone is counted.
  const XPCPDFKitOpsRequest count =
      XPCPDFKitOpsRunner::request(taskWith(R"({"payload":{"op":"page_count"}})", "pdfkit_ops"));
  EXPECT_EQ(count.inputCount, 1);

  const std::string invalid = "input_rejected: pdfkit_ops has invalid operation options";
  const std::string noOp = "input_rejected: pdfkit_ops requires 'op'";
  // A missing or non-string "op" gets its own reason. The others name an operation whose options
  // do not fit: merge needs a list of inputs and takes no pages, split needs pages that are not
  // blank, and page_count takes no text.
  struct Case {
    const char* json;
    std::string reason;
  } cases[] = {
      {R"({})", noOp},
      {R"({"op":3})", noOp},
      {R"({"op":"merge"})", invalid},
      {R"({"op":"merge","inputs":{"pdf_b64":"x"}})", invalid},
      {R"({"op":"merge","inputs":[{"pdf_b64":"x"}],"pages":"1"})", invalid},
      {R"({"op":"split"})", invalid},
      {R"({"op":"split","pages":"   "})", invalid},
      {R"({"op":"watermark"})", invalid},
      {R"({"op":"page_count","text":"x"})", invalid},
      {R"({"op":"rotate"})", invalid},
  };
  for (const Case& c : cases)
    EXPECT_NE(refusal(c.json).find(c.reason), std::string::npos) << c.json << ": " << refusal(c.json);
}

}  // namespace document_runners_test
}  // namespace tolvane
