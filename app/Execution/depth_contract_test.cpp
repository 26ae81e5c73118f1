/*
 * Takes the depth request and response through encoding, decoding and validation. Bad requests are
 * decoded from raw text, so the expected case also shows which check comes first, while bad
 * responses are edits of one valid base and share the case malformedResponse. Inputs at a size
 * limit are built to the exact byte, with a neighbour one byte longer.
 */
#include "app/Execution/depth_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace depth_contract_test {

using VisionDepthError = XPCVisionDepthContractError;

// Arguments are pasted in without escaping, so they must hold no quotes or backslashes, and the
// manifest must already be base64 if it is to decode.
std::string depthRequest(std::string_view taskID, std::string_view modelID, std::string_view manifestBase64) {
  return std::string(R"({"task_id":")") + std::string(taskID) + R"(","model_id":")" + std::string(modelID) +
         R"(","signed_manifest_json":")" + std::string(manifestBase64) + "\"}";
}

TEST(XPCVisionDepthRequestTest, DecodesAndEncodes) {
  // The dot in "t.1" is allowed here, unlike in a plain task ID. The manifest "{}" becomes "e30="
  // in the text.
  XPCVisionDepthRequest r{"t.1", "depth-anything-v2-small", "{}"};
  EXPECT_EQ(r.encode(), R"({"task_id":"t.1","model_id":"depth-anything-v2-small","signed_manifest_json":"e30="})");
  EXPECT_EQ(XPCVisionDepthRequest::decode(r.encode()), r);
}

TEST(XPCVisionDepthRequestTest, DecodeRules) {
  const std::string model = "depth-anything-v2-small";
  // Shape is checked first, then task ID, model ID and manifest: the row with "t/1", "other" and
  // an empty manifest has three faults and reports invalidTaskID. An empty manifest is still
  // readable base64, so it gets through decoding and fails as invalidManifest. The first row's ID
  // has 159 letters and a dot, the full 160 characters; 161 is refused.
  struct Row {
    std::string data;
    std::optional<VisionDepthError> expected;
  } rows[] = {
      {depthRequest(std::string(159, 'a') + ".", model, "e30="), std::nullopt},
      {R"({"task_id":"t","model_id":"m","signed_manifest_json":"e30=","x":1})", VisionDepthError::malformedRequest},
      {R"({"task_id":"t","model_id":"m"})", VisionDepthError::malformedRequest},
      {depthRequest("t", model, "not base64!"), VisionDepthError::malformedRequest},
      {"[]", VisionDepthError::malformedRequest},
      {depthRequest(std::string(161, 'a'), model, "e30="), VisionDepthError::invalidTaskID},
      {depthRequest("t/1", "other", ""), VisionDepthError::invalidTaskID},
      {depthRequest("t", "Depth-Anything-V2-Small", "e30="), VisionDepthError::invalidModelID},
      {depthRequest("t", model, ""), VisionDepthError::invalidManifest},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<VisionDepthError>([&] { XPCVisionDepthRequest::decode(row.data); }), row.expected) << row.data;
  }
}

TEST(XPCVisionDepthRequestTest, CapsAtTheirBoundaries) {
  std::string body = depthRequest("t", "depth-anything-v2-small", "e30=");
  // Padding changes the size and not the content. The cap of 2'105'344 bytes is inclusive, and one
  // byte more is reported as malformed.
  EXPECT_EQ(XPCVisionDepthRequest::decode(testing::paddedTo(body, 2'105'344)).taskID, "t");
  EXPECT_EQ(testing::raisedCase<VisionDepthError>([&] { XPCVisionDepthRequest::decode(testing::paddedTo(body, 2'105'345)); }),
            VisionDepthError::malformedRequest);
  // Calling validate directly tests the manifest limit on the raw bytes, apart from the cap on the
  // encoded request.
  XPCVisionDepthRequest r{"t", "depth-anything-v2-small", std::string(2'097'152, 'm')};
  EXPECT_NO_THROW(r.validate());
  r.signedManifestJSON.push_back('m');
  EXPECT_EQ(testing::raisedCase<VisionDepthError>([&] { r.validate(); }), VisionDepthError::invalidManifest);
}

TEST(XPCVisionDepthResponseTest, EncodesAndValidates) {
  XPCVisionDepthResponse base{"t", "depth-anything-v2-small", R"({"maps":[]})", 0.5, 2};
  EXPECT_EQ(XPCVisionDepthResponse::fromJson(json::parse(base.encode())), base);
  // The text around the filling, {"p":""}, takes 8 bytes, so the object comes to exactly the
  // limit.
  std::string objectAtCap = "{\"p\":\"" + std::string(XPCVisionDepthResponse::kMaxResultBytes - 8, 'x') + "\"}";
  // Stops the test if that count is wrong, since the two rows at the limit would then prove
  // nothing.
  ASSERT_EQ(objectAtCap.size(), XPCVisionDepthResponse::kMaxResultBytes);
  // The result must be a JSON object, so an array or a number is refused although it is valid
  // JSON. The row over the limit only adds a space, which leaves the object readable, so its size
  // alone can cause the refusal.
  struct Row {
    const char* name;
    std::function<void(XPCVisionDepthResponse&)> change;
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"empty object", [](auto& r) { r.inlineResultJSON = "{}"; }, true},
      {"result at 48 MiB", [&](auto& r) { r.inlineResultJSON = objectAtCap; }, true},
      {"result over 48 MiB", [&](auto& r) { r.inlineResultJSON = objectAtCap + " "; }, false},
      {"array result", [](auto& r) { r.inlineResultJSON = "[]"; }, false},
      {"number result", [](auto& r) { r.inlineResultJSON = "3"; }, false},
      {"non-JSON result", [](auto& r) { r.inlineResultJSON = "depth"; }, false},
      {"empty result", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"8 images", [](auto& r) { r.imageCount = 8; }, true},
      {"0 images", [](auto& r) { r.imageCount = 0; }, false},
      {"9 images", [](auto& r) { r.imageCount = 9; }, false},
      {"negative duration", [](auto& r) { r.durationSeconds = -0.1; }, false},
      {"infinite duration", [](auto& r) { r.durationSeconds = INFINITY; }, false},
      {"other model", [](auto& r) { r.modelID = "depth-anything-v2-large"; }, false},
      {"bad task id", [](auto& r) { r.taskID = ""; }, false},
  };
  for (const auto& row : rows) {
    // Each row works on its own copy, so one change cannot reach the next row.
    XPCVisionDepthResponse response = base;
    row.change(response);
    EXPECT_EQ(testing::raisedCase<VisionDepthError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(VisionDepthError::malformedResponse))
        << row.name;
  }
}

TEST(XPCVisionDepthContractErrorTest, Messages) {
  // Listed in enumerator order, so a new case needs its text at the same position.
  testing::expectErrorMessages<VisionDepthError>({
      "XPC depth request is malformed",
      "XPC depth request has an invalid task id",
      "XPC depth request has an invalid model id",
      "XPC depth request requires a bounded signed model manifest",
      "input_rejected: depth input exceeds its worker limit",
      "input_rejected: depth image input is invalid",
      "result_rejected: depth response exceeds 48 MiB",
      "isolated depth worker returned an invalid response",
  });
}

}  // namespace depth_contract_test
}  // namespace tolvane
