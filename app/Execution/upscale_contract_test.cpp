/*
 * Checks the parts of the pinned-model contract that the upscale traits set, by running encoded
 * requests through decode and built responses through validate. A table row gives the outcome
 * expected, and raisedCase turns what the call raised, if anything, into a value that can be
 * compared. The last test holds the wording of the error messages.
 */
#include "app/Execution/upscale_contract.h"

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace upscale_contract_test {

using CoreMLUpscaleError = XPCCoreMLUpscaleContractError;

// The shared request and response rules are covered by the depth tests; these
// cover what is the upscale kind's own: model id, image count and result cap.
TEST(XPCCoreMLUpscaleRequestTest, ModelIDAndOrder) {
  // The row with both a bad task id and a wrong model id expects invalidTaskID, which fixes the
  // order of those two checks. The model id must match to the letter, so a change of case alone is
  // refused.
  struct Row {
    XPCCoreMLUpscaleRequest request;
    std::optional<CoreMLUpscaleError> expected;
  } rows[] = {
      {{"t.1", "real-esrgan-x4", "m"}, std::nullopt},
      {{"t.1", "Real-ESRGAN-x4", "m"}, CoreMLUpscaleError::invalidModelID},
      {{"t.1", "real-esrgan-x2", "m"}, CoreMLUpscaleError::invalidModelID},
      {{"t 1", "real-esrgan-x2", "m"}, CoreMLUpscaleError::invalidTaskID},
      {{"t.1", "real-esrgan-x4", ""}, CoreMLUpscaleError::invalidManifest},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<CoreMLUpscaleError>([&] { XPCCoreMLUpscaleRequest::decode(row.request.encode()); }), row.expected)
        << row.request.modelID;
  }
  // A key the upscale request doesn't have makes the whole request malformed, though the other
  // fields are present.
  EXPECT_EQ(testing::raisedCase<CoreMLUpscaleError>([] {
              XPCCoreMLUpscaleRequest::decode(
                  R"({"task_id":"t","model_id":"real-esrgan-x4","signed_manifest_json":"bQ==","resident_idle_seconds":5})");
            }),
            CoreMLUpscaleError::malformedRequest);
}

TEST(XPCCoreMLUpscaleResponseTest, ImageCountAndResultCap) {
  XPCCoreMLUpscaleResponse base{"t", "real-esrgan-x4", "{}", 1.0, 1};
  // The opening {"p":" and the closing "} take 6 + 2 = 8 bytes, so the string is exactly at the
  // cap and still an object; one added space puts it over.
  std::string objectAtCap = "{\"p\":\"" + std::string(XPCCoreMLUpscaleResponse::kMaxResultBytes - 8, 'x') + "\"}";
  struct Row {
    const char* name;
    XPCCoreMLUpscaleResponse response;
    bool valid;
  } rows[] = {
      {"1 image", base, true},
      {"4 images", {"t", "real-esrgan-x4", "{}", 1.0, 4}, true},
      {"0 images", {"t", "real-esrgan-x4", "{}", 1.0, 0}, false},
      {"5 images", {"t", "real-esrgan-x4", "{}", 1.0, 5}, false},
      {"string result", {"t", "real-esrgan-x4", R"("x")", 1.0, 1}, false},
      {"other model", {"t", "depth-anything-v2-small", "{}", 1.0, 1}, false},
      {"result at 96 MiB", {"t", "real-esrgan-x4", objectAtCap, 1.0, 1}, true},
      {"result over 96 MiB", {"t", "real-esrgan-x4", objectAtCap + " ", 1.0, 1}, false},
  };
  for (const auto& row : rows) {
    // Every refusal of a response is the same case, malformedResponse, so a row needs only a valid
    // flag.
    EXPECT_EQ(testing::raisedCase<CoreMLUpscaleError>([&] { row.response.validate(); }),
              row.valid ? std::nullopt : std::optional(CoreMLUpscaleError::malformedResponse))
        << row.name;
  }
}

TEST(XPCCoreMLUpscaleContractErrorTest, Messages) {
  testing::expectErrorMessages<CoreMLUpscaleError>({
      "XPC upscale request is malformed",
      "XPC upscale request has an invalid task id",
      "XPC upscale request has an invalid model id",
      "XPC upscale request requires a bounded signed model manifest",
      "input_rejected: upscale input exceeds its worker limit",
      "model_rejected: upscale checkpoint exceeds its worker limit",
      "input_rejected: upscale image input is invalid",
      "model_rejected: upscale checkpoint failed signed verification",
      "result_rejected: upscale response exceeds 96 MiB",
      "isolated upscale worker returned an invalid response",
  });
}

}  // namespace upscale_contract_test
}  // namespace tolvane
