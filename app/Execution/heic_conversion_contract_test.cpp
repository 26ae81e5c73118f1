/*
 * Pins down the HEIC reply contract: its exact JSON text, the edges of its limits and the wording
 * of its errors. The tests start from one valid response and change what they examine, so a
 * failure points to that change. Broken JSON structure is expected as JsonError, while
 * out-of-range values are expected as malformedResponse from validate().
 */
#include "app/Execution/heic_conversion_contract.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace heic_conversion_contract_test {

using HEICError = XPCHEICContractError;

XPCHEICResponse validHeicResponse() { return {"task-1", R"({"images":[]})", 1.5, 2, 1000}; }

TEST(XPCHEICResponseTest, EncodesAndDecodesEveryKey) {
  XPCHEICResponse response = validHeicResponse();
  // Compares the literal text, so renamed or reordered keys fail even where a round trip would
  // still succeed.
  EXPECT_EQ(response.encode(),
            R"({"task_id":"task-1","inline_result_json":"{\"images\":[]}","duration_seconds":1.5,)"
            R"("image_count":2,"total_bytes":1000})");
  EXPECT_EQ(XPCHEICResponse::fromJson(json::parse(response.encode())), response);
  // Three of the five required keys are absent here.
  EXPECT_THROW(XPCHEICResponse::fromJson(json::parse(R"({"task_id":"t","inline_result_json":"x"})")), json::JsonError);
  // JSON has no number for infinity, so encoding must throw rather than write one.
  response.durationSeconds = std::numeric_limits<double>::infinity();
  EXPECT_THROW(response.encode(), json::JsonError);
}

TEST(XPCHEICResponseTest, ValidationAtItsBoundaries) {
  struct Row {
    const char* name;
    std::function<void(XPCHEICResponse&)> change;
    bool valid;
  } rows[] = {
      {"minimal", [](auto&) {}, true},
      {"non-JSON result", [](auto& r) { r.inlineResultJSON = "not json"; }, true},
      {"64 images, 100 MiB", [](auto& r) { r.imageCount = 64, r.totalBytes = 104'857'600; }, true},
      {"1 image, 1 byte, zero duration", [](auto& r) { r.imageCount = 1, r.totalBytes = 1, r.durationSeconds = -0.0; }, true},
      {"bad task id", [](auto& r) { r.taskID = "a.b"; }, false},
      {"empty result", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"negative duration", [](auto& r) { r.durationSeconds = -1e-300; }, false},
      {"NaN duration", [](auto& r) { r.durationSeconds = std::nan(""); }, false},
      {"0 images", [](auto& r) { r.imageCount = 0; }, false},
      {"65 images", [](auto& r) { r.imageCount = 65; }, false},
      {"0 bytes", [](auto& r) { r.totalBytes = 0; }, false},
      {"100 MiB + 1 bytes", [](auto& r) { r.totalBytes = 104'857'601; }, false},
  };
  for (const auto& row : rows) {
    // A fresh response for each row keeps one row's change from reaching the next.
    XPCHEICResponse response = validHeicResponse();
    row.change(response);
    EXPECT_EQ(testing::raisedCase<HEICError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(HEICError::malformedResponse))
        << row.name;
  }
}

TEST(XPCHEICResponseTest, ResultCapAtBoundary) {
  XPCHEICResponse response = validHeicResponse();
  // Fills the result to exactly 140 MiB, which must pass; the single byte added afterwards must
  // tip it over.
  response.inlineResultJSON.assign(XPCHEICResponse::kMaxResultBytes, 'r');
  EXPECT_NO_THROW(response.validate());
  response.inlineResultJSON.push_back('r');
  EXPECT_EQ(testing::raisedCase<HEICError>([&] { response.validate(); }), HEICError::malformedResponse);
}

TEST(XPCHEICContractErrorTest, Messages) {
  // The texts stand in the enum's declaration order.
  testing::expectErrorMessages<HEICError>({
      "HEIC conversion XPC request is malformed",
      "HEIC conversion XPC request has an invalid task id",
      "HEIC conversion XPC input is malformed",
      "input_rejected: HEIC conversion input exceeds the 100 MiB worker limit",
      "HEIC conversion worker returned an invalid response",
  });
}

}  // namespace heic_conversion_contract_test
}  // namespace tolvane
