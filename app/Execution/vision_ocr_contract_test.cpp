#include "app/Execution/vision_ocr_contract.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using Case = XPCVisionOCRContractError;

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
