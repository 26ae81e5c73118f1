#include "app/Execution/vision_ocr_contract.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using Case = XPCVisionOCRContractError;

std::optional<Case> decodeFailure(std::string_view data) {
  try {
    XPCVisionOCRRequest::decode(data);
  } catch (const contracts::KindContractError<XPCVisionOCRContractError>& error) {
    return error.errorCase();
  }
  return std::nullopt;
}

TEST(XPCVisionOCRRequestTest, DecodesAndEncodes) {
  auto request = XPCVisionOCRRequest::decode(R"({"task_id":"job_42-a"})");
  EXPECT_EQ(request.taskID, "job_42-a");
  EXPECT_EQ(request.encode(), R"({"task_id":"job_42-a"})");
  EXPECT_EQ(XPCVisionOCRRequest::decode(request.encode()), request);
}

TEST(XPCVisionOCRRequestTest, Refusals) {
  struct Row {
    std::string data;
    std::optional<Case> expected;
  } rows[] = {
      {R"({"task_id":"a","extra":1})", Case::malformedRequest},
      {R"({})", Case::malformedRequest},
      {R"({"task_id":7})", Case::malformedRequest},
      {R"({"task_id":null})", Case::malformedRequest},
      {R"(["task_id"])", Case::malformedRequest},
      {R"({"task_id":"a","task_id":"b"})", Case::malformedRequest},
      {R"(not json)", Case::malformedRequest},
      {R"({"task_id":"a.b"})", Case::invalidTaskID},
      {R"({"task_id":""})", Case::invalidTaskID},
      {R"({"task_id":"abc\n"})", Case::invalidTaskID},
      {"{\"task_id\":\"" + std::string(129, 'a') + "\"}", Case::invalidTaskID},
      {"{\"task_id\":\"" + std::string(128, 'a') + "\"}", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(decodeFailure(row.data), row.expected) << row.data;
}

TEST(XPCVisionOCRContractErrorTest, Messages) {
  struct Row {
    Case c;
    int number;
    const char* message;
  } rows[] = {
      {Case::malformedRequest, 0, "XPC Vision OCR request is malformed"},
      {Case::invalidTaskID, 1, "XPC Vision OCR request has an invalid task id"},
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

}  // namespace
}  // namespace tolvane
