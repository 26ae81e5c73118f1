/*
 * Pins the wire format and the failure cases of the Vision OCR request and reply. One valid reply
 * serves as the starting point: tests encode it, alter a field of it, or decode it against a
 * request. Failures are compared by enumeration case, so a rejection for the wrong reason also
 * fails the test.
 */
#include "app/Execution/vision_ocr_contract.h"

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace vision_ocr_contract_test {

using Case = XPCVisionOCRContractError;

TEST(XPCVisionOCRContractErrorTest, Messages) {
  struct Row {
    Case c;
    // The expected code is the enumerator's position, so inserting or reordering cases breaks this
    // table.
    int number;
    const char* message;
  } rows[] = {
      {Case::malformedRequest, 0, "XPC Vision OCR request is malformed"},
      {Case::invalidTaskID, 1, "XPC Vision OCR request has an invalid task id"},
      {Case::malformedResponse, 2, "Vision OCR worker returned an invalid response"},
      {Case::inputTooLarge, 3, "input_rejected: Vision OCR input exceeds the 100 MiB worker limit"},
      {Case::invalidInput, 4, "input_rejected: Vision OCR input is malformed"},
  };
  for (const auto& row : rows) {
    contracts::KindContractError<XPCVisionOCRContractError> error(row.c);
    EXPECT_EQ(error.code(), row.number);
    EXPECT_EQ(error.errorDescription(), row.message);
    EXPECT_EQ(error.domain(), "XPCVisionOCRContractError");
  }
}

XPCVisionOCRResponse validOCRResponse() {
  // Must be valid as it stands, because each row of the boundary test changes at most one field
  // and blames the outcome on it.
  return {"task-1", R"({"pages":[]})", 0.5, std::string(XPCVisionOCRResponse::kEngineUsed), 1};
}

TEST(XPCVisionOCRResponseTest, EncodesEveryKeyInOrder) {
  const auto response = validOCRResponse();
  // Comparing text rather than parsed JSON fixes the key order, and shows that the inline result
  // travels as an escaped string, not as a nested object.
  EXPECT_EQ(response.encode(),
            R"({"task_id":"task-1","inline_result_json":"{\"pages\":[]}","duration_seconds":0.5,)"
            R"("engine_used":"vision_ocr:xpc_file_v1","page_count":1})");
  EXPECT_EQ(XPCVisionOCRResponse::decode(response.encode(), XPCVisionOCRRequest{"task-1"}), response);
}

TEST(XPCVisionOCRResponseTest, ValidationAtItsBoundaries) {
  // Negative zero compares equal to zero and passes, while -1e-300 fails, so the duration check
  // has no tolerance.
  struct Row {
    const char* name;
    std::function<void(XPCVisionOCRResponse&)> change;
    bool valid;
  } rows[] = {
      {"as built", [](auto&) {}, true},
      {"no pages", [](auto& r) { r.pageCount = 0; }, true},
      {"negative zero duration", [](auto& r) { r.durationSeconds = -0.0; }, true},
      {"result at 20 MiB", [](auto& r) { r.inlineResultJSON.assign(XPCVisionOCRResponse::kMaxResultBytes, 'r'); }, true},
      {"result one byte over", [](auto& r) { r.inlineResultJSON.assign(XPCVisionOCRResponse::kMaxResultBytes + 1, 'r'); },
       false},
      {"empty result", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"negative page count", [](auto& r) { r.pageCount = -1; }, false},
      {"infinite duration", [](auto& r) { r.durationSeconds = std::numeric_limits<double>::infinity(); }, false},
      {"negative duration", [](auto& r) { r.durationSeconds = -1e-300; }, false},
      {"task id with a space", [](auto& r) { r.taskID = "task 1"; }, false},
      {"task id with a line break", [](auto& r) { r.taskID = "task-1\n"; }, false},
  };
  for (const auto& row : rows) {
    auto response = validOCRResponse();
    row.change(response);
    const auto raised = testing::raisedCase<Case>([&] { response.validate(); });
    // A valid row expects no case at all; any other row expects malformedResponse.
    EXPECT_EQ(raised, row.valid ? std::nullopt : std::optional(Case::malformedResponse)) << row.name;
  }
}

// The app takes only an answer to its own request, read from the wire.
TEST(XPCVisionOCRResponseTest, TheAppAcceptsOnlyTheAnswerToItsRequest) {
  // The reply is valid for "task-1", so the mismatch with "task-2" is the only reason left to
  // fail.
  const auto wire = validOCRResponse().encode();
  EXPECT_EQ(testing::raisedCase<Case>([&] { XPCVisionOCRResponse::decode(wire, XPCVisionOCRRequest{"task-2"}); }),
            Case::malformedResponse);
  // In turn: a top level that is no object, an object lacking required keys, and empty input.
  for (const std::string& data : {std::string("[]"), std::string("{\"task_id\":\"task-1\"}"), std::string("")}) {
    EXPECT_EQ(testing::raisedCase<Case>([&] { XPCVisionOCRResponse::decode(data, XPCVisionOCRRequest{"task-1"}); }),
              Case::malformedResponse)
        << data;
  }
}

TEST(XPCVisionOCRRequestTest, StrictKeysThenTheTaskIdPattern) {
  EXPECT_EQ(XPCVisionOCRRequest::decode(R"({"task_id":"task-1"})").taskID, "task-1");
  EXPECT_EQ(XPCVisionOCRRequest{"task-1"}.encode(), R"({"task_id":"task-1"})");
  // An extra key is a malformed request, while a well-formed object with a bad id is
  // invalidTaskID.
  EXPECT_EQ(testing::raisedCase<Case>([] { XPCVisionOCRRequest::decode(R"({"task_id":"task-1","x":1})"); }),
            Case::malformedRequest);
  EXPECT_EQ(testing::raisedCase<Case>([] { XPCVisionOCRRequest::decode(R"({"task_id":"task 1"})"); }),
            Case::invalidTaskID);
  // The JSON escape decodes to a real line break at the end of the id, which a loosely anchored
  // pattern would let through.
  EXPECT_EQ(testing::raisedCase<Case>([] { XPCVisionOCRRequest::decode("{\"task_id\":\"task-1\\n\"}"); }),
            Case::invalidTaskID);
}

}  // namespace vision_ocr_contract_test
}  // namespace tolvane
