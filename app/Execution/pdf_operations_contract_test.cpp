/*
 * Pins down the PDF job contract: the exact JSON text, the rules for accepting requests and
 * responses, the size limits at their boundaries, and the error messages. Request cases mostly go
 * through decode as raw JSON, so key, type and value failures are told apart by the error raised.
 * Response cases alter a copy of a valid record and call validate directly. Changing a limit, a
 * key or its order in the mapping means changing the expected values here.
 */
#include "app/Execution/pdf_operations_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace pdf_operations_contract_test {

using PDFKitOpsError = XPCPDFKitOpsContractError;

// Splices pages and watermark in as raw JSON, so callers supply the quotes themselves. That lets a
// row send null, a string such as "1-3,7" in quotes, or a bare 7 of the wrong type.
std::string request(std::string_view op, int inputs, std::string_view pages = "null", std::string_view watermark = "null") {
  return std::string(R"({"task_id":"t","op":")") + std::string(op) + R"(","input_count":)" + std::to_string(inputs) +
         R"(,"pages":)" + std::string(pages) + R"(,"watermark_text":)" + std::string(watermark) + "}";
}

// Compares the full text, so key order and the explicit nulls are part of the expectation. The
// round trips then show that a null comes back as an absent option and that page text survives
// unchanged.
TEST(XPCPDFKitOpsRequestTest, EncodesNullForAbsentOptions) {
  XPCPDFKitOpsRequest count{"t", "page_count", 1, std::nullopt, std::nullopt};
  EXPECT_EQ(count.encode(), R"({"task_id":"t","op":"page_count","input_count":1,"pages":null,"watermark_text":null})");
  EXPECT_EQ(XPCPDFKitOpsRequest::decode(count.encode()), count);
  XPCPDFKitOpsRequest split{"t", "split", 1, "1-3,7", std::nullopt};
  EXPECT_EQ(XPCPDFKitOpsRequest::decode(split.encode()), split);
}

// Drives decode from raw text to the final verdict. Wrong keys or types must give
// malformedRequest, while well-formed JSON with unacceptable values must give invalidInput or
// invalidTaskID. The last row breaks the operation and the count as well as the task id, which
// proves that the id is checked first.
TEST(XPCPDFKitOpsRequestTest, DecodeRules) {
  struct Row {
    std::string data;
    // Empty means that decode must accept the data without raising.
    std::optional<PDFKitOpsError> expected;
  } rows[] = {
      {request("extract_text", 1), std::nullopt},
      {request("page_count", 1), std::nullopt},
      {request("merge", 2), std::nullopt},
      {request("merge", 51), std::nullopt},
      {request("split", 1, R"("1-3,7")"), std::nullopt},
      {request("extract_pages", 1, R"("2")"), std::nullopt},
      {request("watermark", 1, "null", R"(" ")"), std::nullopt},
      {R"({"task_id":"t","op":"page_count","input_count":1})", PDFKitOpsError::malformedRequest},
      {R"({"task_id":"t","op":"page_count","input_count":1,"pages":null,"watermark_text":null,"x":1})",
       PDFKitOpsError::malformedRequest},
      {request("page_count", 1, "7"), PDFKitOpsError::malformedRequest},
      {request("PAGE_COUNT", 1), PDFKitOpsError::invalidInput},
      {request("rotate", 1), PDFKitOpsError::invalidInput},
      {request("merge", 1), PDFKitOpsError::invalidInput},
      {request("merge", 52), PDFKitOpsError::invalidInput},
      {request("split", 2, R"("1")"), PDFKitOpsError::invalidInput},
      {request("extract_text", 0), PDFKitOpsError::invalidInput},
      {request("split", 1, R"("  \n")"), PDFKitOpsError::invalidInput},
      {request("split", 1), PDFKitOpsError::invalidInput},
      {request("page_count", 1, R"("")"), PDFKitOpsError::invalidInput},
      {request("watermark", 1, "null", R"("")"), PDFKitOpsError::invalidInput},
      {request("watermark", 1), PDFKitOpsError::invalidInput},
      {request("merge", 2, "null", R"("x")"), PDFKitOpsError::invalidInput},
      {request("split", 1, '"' + std::string(4'096, '1') + '"'), std::nullopt},
      {request("split", 1, '"' + std::string(4'097, '1') + '"'), PDFKitOpsError::invalidInput},
      {request("watermark", 1, "null", '"' + std::string(4'096, 'w') + '"'), std::nullopt},
      {request("watermark", 1, "null", '"' + std::string(4'097, 'w') + '"'), PDFKitOpsError::invalidInput},
      {R"({"task_id":"t.1","op":"rotate","input_count":0,"pages":null,"watermark_text":null})", PDFKitOpsError::invalidTaskID},
  };
  for (const auto& row : rows) {
    // The helper yields the raised case, or nothing when the call succeeds, so one comparison
    // covers accepted and rejected rows alike. Printing the data identifies the failing row.
    EXPECT_EQ(testing::raisedCase<PDFKitOpsError>([&] { XPCPDFKitOpsRequest::decode(row.data); }), row.expected) << row.data;
  }
}

// Shows that the option limit counts bytes, not characters, which the ASCII rows above cannot tell
// apart.
TEST(XPCPDFKitOpsRequestTest, OptionCapsCountUtf8Bytes) {
  std::string twoByte;
  // Each appended character takes two UTF-8 bytes, so 2,048 of them fill the limit of 4,096 bytes
  // exactly.
  for (int i = 0; i < 2'048; ++i) twoByte += "\xC3\xA9";
  XPCPDFKitOpsRequest r{"t", "watermark", 1, std::nullopt, twoByte};
  EXPECT_NO_THROW(r.validate());
  // One more character makes 4,098 bytes but only 2,049 characters, so a limit counted in
  // characters would wrongly accept it.
  r.watermarkText = twoByte + "\xC3\xA9";
  EXPECT_EQ(testing::raisedCase<PDFKitOpsError>([&] { r.validate(); }), PDFKitOpsError::invalidInput);
}

// Pads one valid body to each side of the limit: 8,192 bytes still decode, and 8,193 give
// malformedRequest although the fields are unchanged. The padding therefore counts towards the
// size.
TEST(XPCPDFKitOpsRequestTest, ByteCapAtBoundary) {
  std::string body = request("page_count", 1);
  EXPECT_EQ(XPCPDFKitOpsRequest::decode(testing::paddedTo(body, 8'192)).operation, "page_count");
  EXPECT_EQ(testing::raisedCase<PDFKitOpsError>([&] { XPCPDFKitOpsRequest::decode(testing::paddedTo(body, 8'193)); }),
            PDFKitOpsError::malformedRequest);
}

TEST(XPCPDFKitOpsResponseTest, EncodesInlineResultOnlyWhenPresent) {
  XPCPDFKitOpsResponse pdf{"t", "merge", 3, "pdf", 1, 1000, std::nullopt, 0.5};
  // The expected text goes straight from output_bytes to duration_seconds: an absent inline result
  // leaves no key behind.
  EXPECT_EQ(pdf.encode(),
            R"({"task_id":"t","op":"merge","page_count":3,"output_kind":"pdf","output_count":1,"output_bytes":1000,)"
            R"("duration_seconds":0.5})");
  EXPECT_EQ(XPCPDFKitOpsResponse::fromJson(json::parse(pdf.encode())), pdf);
  // An empty inline result must stay distinct from an absent one; if encoding dropped it, the
  // comparison after the round trip would fail.
  XPCPDFKitOpsResponse inlineResult{"t", "page_count", 3, "inline_json", 1, 0, "", 0.5};
  EXPECT_EQ(XPCPDFKitOpsResponse::fromJson(json::parse(inlineResult.encode())), inlineResult);
}

// Starts from one valid inline response and one valid PDF response, and each failing row changes a
// single field, so a rejection points to one rule. The size rows sit on either side of a limit,
// such as 8,388,608 and 8,388,609 bytes of inline text.
TEST(XPCPDFKitOpsResponseTest, Validation) {
  XPCPDFKitOpsResponse inlineBase{"t", "page_count", 3, "inline_json", 1, 0, R"({"pages":3})", 0.5};
  XPCPDFKitOpsResponse pdfBase{"t", "merge", 3, "pdf", 1, 1000, std::nullopt, 0.5};
  struct Row {
    const char* name;
    // Refers to one of the two local base records, which are declared before the table and so
    // outlive it.
    const XPCPDFKitOpsResponse& base;
    std::function<void(XPCPDFKitOpsResponse&)> change;
    bool valid;
  } rows[] = {
      {"inline", inlineBase, [](auto&) {}, true},
      {"inline empty", inlineBase, [](auto& r) { r.inlineResultJSON = ""; }, true},
      {"inline at 8 MiB", inlineBase, [](auto& r) { r.inlineResultJSON = std::string(8'388'608, 'x'); }, true},
      {"inline over 8 MiB", inlineBase, [](auto& r) { r.inlineResultJSON = std::string(8'388'609, 'x'); }, false},
      {"inline missing", inlineBase, [](auto& r) { r.inlineResultJSON.reset(); }, false},
      {"inline with bytes", inlineBase, [](auto& r) { r.outputBytes = 1; }, false},
      {"pdf", pdfBase, [](auto&) {}, true},
      {"bundle at 1 GiB", pdfBase, [](auto& r) { r.outputKind = "bundle", r.outputBytes = 1'073'741'824; }, true},
      {"pdf over 1 GiB", pdfBase, [](auto& r) { r.outputBytes = 1'073'741'825; }, false},
      {"pdf with inline result", pdfBase, [](auto& r) { r.inlineResultJSON = "{}"; }, false},
      {"pdf of 0 bytes", pdfBase, [](auto& r) { r.outputBytes = 0; }, false},
      {"unknown kind", pdfBase, [](auto& r) { r.outputKind = "zip"; }, false},
      {"page count 0", pdfBase, [](auto& r) { r.pageCount = 0; }, false},
      {"output count 0", pdfBase, [](auto& r) { r.outputCount = 0; }, false},
      {"unknown operation", pdfBase, [](auto& r) { r.operation = "rotate"; }, false},
      {"negative duration", pdfBase, [](auto& r) { r.durationSeconds = -1; }, false},
      {"bad task id", pdfBase, [](auto& r) { r.taskID = ""; }, false},
  };
  for (const auto& row : rows) {
    // The copy keeps a row's change away from the base that later rows start from.
    XPCPDFKitOpsResponse response = row.base;
    row.change(response);
    // Whatever the broken field, the expected case is malformedResponse, because response
    // validation does not tell its failures apart.
    EXPECT_EQ(testing::raisedCase<PDFKitOpsError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(PDFKitOpsError::malformedResponse))
        << row.name;
  }
}

// The messages stand in the order in which the enumerators are declared, from malformedRequest to
// executionFailed.
TEST(XPCPDFKitOpsContractErrorTest, Messages) {
  testing::expectErrorMessages<PDFKitOpsError>({
      "PDF XPC request is malformed",
      "PDF XPC request has an invalid task id",
      "PDF XPC request has invalid operation options",
      "input_rejected: PDF input exceeds the 1 GiB worker limit",
      "result_rejected: PDF output exceeds the 1 GiB worker limit",
      "PDF worker returned an invalid response",
      "PDF worker failed",
  });
}

}  // namespace pdf_operations_contract_test
}  // namespace tolvane
