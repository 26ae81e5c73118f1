/*
 * Checks the background-removal messages from text to value and back, and each limit on both sides
 * of its boundary. Request rows go through decode, so they exercise strict reading and validation
 * together; the manifest limit is tested by calling validate on a request built in memory.
 * Response rows alter a copy of one valid reply and validate it.
 */
#include "app/Execution/background_removal_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace background_removal_contract_test {

using MLXBgRemoveError = XPCMLXBgRemoveContractError;

// Pastes its arguments into the JSON without escaping or encoding them. That lets a row pass
// broken base64, but an argument holding a quote or a backslash would change the JSON itself.
std::string request(std::string_view taskID, std::string_view modelID, std::string_view manifestBase64) {
  return std::string(R"({"task_id":")") + std::string(taskID) + R"(","model_id":")" + std::string(modelID) +
         R"(","signed_manifest_json":")" + std::string(manifestBase64) + "\"}";
}

// The two bytes of "{}" become three base64 characters and one padding sign. The dot in "task.1"
// is allowed in this job's task ids.
TEST(XPCMLXBgRemoveRequestTest, DecodesAndEncodesManifestAsBase64) {
  XPCMLXBgRemoveRequest r{"task.1", "birefnet", "{}"};
  EXPECT_EQ(r.encode(), R"({"task_id":"task.1","model_id":"birefnet","signed_manifest_json":"e30="})");
  EXPECT_EQ(XPCMLXBgRemoveRequest::decode(r.encode()), r);
}

// Separates texts that cannot be read from readable ones with a refused value.
TEST(XPCMLXBgRemoveRequestTest, DecodeRules) {
  // The 160 and 161 character ids mark the length limit. "e30" lacks its padding and "e3$=" holds
  // a foreign character, so both fail as malformed, whereas an empty manifest is readable base64
  // and fails later as invalidManifest. The row with three faults shows that the task id is
  // checked first.
  struct Row {
    std::string data;
    std::optional<MLXBgRemoveError> expected;
  } rows[] = {
      {request(std::string(160, 'a'), "birefnet", "e30="), std::nullopt},
      {"", MLXBgRemoveError::malformedRequest},
      {"not json", MLXBgRemoveError::malformedRequest},
      {R"({"task_id":"t","model_id":"birefnet","signed_manifest_json":"e30=","options":{}})", MLXBgRemoveError::malformedRequest},
      {R"({"task_id":"t","signed_manifest_json":"e30="})", MLXBgRemoveError::malformedRequest},
      {request("t", "birefnet", "e30"), MLXBgRemoveError::malformedRequest},
      {request("t", "birefnet", "e3$="), MLXBgRemoveError::malformedRequest},
      {request(std::string(161, 'a'), "birefnet", "e30="), MLXBgRemoveError::invalidTaskID},
      {request("a b", "BiRefNet", ""), MLXBgRemoveError::invalidTaskID},
      {request("t", "BiRefNet", "e30="), MLXBgRemoveError::invalidModel},
      {request("t", "birefnet", ""), MLXBgRemoveError::invalidManifest},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<MLXBgRemoveError>([&] { XPCMLXBgRemoveRequest::decode(row.data); }), row.expected) << row.data;
  }
}

// Two separate caps are at work: one on the bytes of the whole text, one on the decoded manifest.
TEST(XPCMLXBgRemoveRequestTest, CapsAtTheirBoundaries) {
  std::string body = request("t", "birefnet", "e30=");
  // Padding leaves the content valid, so just the length differs between this accepted text and
  // the refused one a byte longer.
  EXPECT_EQ(XPCMLXBgRemoveRequest::decode(testing::paddedTo(body, 2'105'344)).modelID, "birefnet");
  EXPECT_EQ(testing::raisedCase<MLXBgRemoveError>([&] { XPCMLXBgRemoveRequest::decode(testing::paddedTo(body, 2'105'345)); }),
            MLXBgRemoveError::malformedRequest);

  // The largest manifest that validate accepts, 2 MiB. In base64 it takes 4 characters per 3
  // bytes, rounded up: 699,051 groups, or 2,796,204 characters, against a request cap of 2,105,344
  // bytes.
  XPCMLXBgRemoveRequest r{"t", "birefnet", std::string(2'097'152, 'm')};
  EXPECT_NO_THROW(r.validate());
  // The manifest's base64 form makes the whole text larger than the byte cap.
  EXPECT_EQ(testing::raisedCase<MLXBgRemoveError>([&] { XPCMLXBgRemoveRequest::decode(r.encode()); }), MLXBgRemoveError::malformedRequest);
  // One byte past the limit is enough for invalidManifest.
  r.signedManifestJSON.push_back('m');
  EXPECT_EQ(testing::raisedCase<MLXBgRemoveError>([&] { r.validate(); }), MLXBgRemoveError::invalidManifest);
}

// The rows test the side limit and the pixel limit apart: 8193 x 1 has few pixels but too long a
// side, and 6000 x 6001 has allowed sides but 6,000 pixels too many.
TEST(XPCMLXBgRemoveResponseTest, EncodesAndValidates) {
  XPCMLXBgRemoveResponse base{"t", "birefnet", 640, 480, 5000, 0.25, 1.5};
  EXPECT_EQ(base.encode(),
            R"({"task_id":"t","model_id":"birefnet","width":640,"height":480,"output_bytes":5000,)"
            R"("foreground_fraction":0.25,"duration_seconds":1.5})");
  EXPECT_EQ(XPCMLXBgRemoveResponse::fromJson(json::parse(base.encode())), base);
  // Negative zero equals zero and passes as a fraction; NaN must be refused although it is neither
  // below 0 nor above 1.
  struct Row {
    const char* name;
    std::function<void(XPCMLXBgRemoveResponse&)> change;
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"6000 x 6000", [](auto& r) { r.width = 6000, r.height = 6000; }, true},
      {"6000 x 6001", [](auto& r) { r.width = 6000, r.height = 6001; }, false},
      {"8192 x 4394", [](auto& r) { r.width = 8192, r.height = 4394; }, true},
      {"8193 x 1", [](auto& r) { r.width = 8193, r.height = 1; }, false},
      {"1 x 8193", [](auto& r) { r.width = 1, r.height = 8193; }, false},
      {"width 0", [](auto& r) { r.width = 0; }, false},
      {"height 0", [](auto& r) { r.height = 0; }, false},
      {"200 MiB", [](auto& r) { r.outputBytes = 209'715'200; }, true},
      {"200 MiB + 1", [](auto& r) { r.outputBytes = 209'715'201; }, false},
      {"no output", [](auto& r) { r.outputBytes = 0; }, false},
      {"fraction 0", [](auto& r) { r.foregroundFraction = 0; }, true},
      {"fraction 1", [](auto& r) { r.foregroundFraction = 1; }, true},
      {"fraction -0", [](auto& r) { r.foregroundFraction = -0.0; }, true},
      {"fraction 1.0000001", [](auto& r) { r.foregroundFraction = 1.0000001; }, false},
      {"fraction -0.0001", [](auto& r) { r.foregroundFraction = -0.0001; }, false},
      {"fraction NaN", [](auto& r) { r.foregroundFraction = NAN; }, false},
      {"negative duration", [](auto& r) { r.durationSeconds = -1; }, false},
      {"other model", [](auto& r) { r.modelID = "u2net"; }, false},
      {"bad task id", [](auto& r) { r.taskID = "t\n"; }, false},
  };
  for (const auto& row : rows) {
    // A fresh copy for every row keeps one row's change from affecting the next.
    XPCMLXBgRemoveResponse response = base;
    row.change(response);
    // Every invalid row expects the same error, so the printed name is needed to tell which rule
    // failed.
    EXPECT_EQ(testing::raisedCase<MLXBgRemoveError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(MLXBgRemoveError::malformedResponse))
        << row.name;
  }
}

// The texts are listed in the order of the enumerators; keep both lists in step when adding a
// case.
TEST(XPCMLXBgRemoveContractErrorTest, Messages) {
  testing::expectErrorMessages<MLXBgRemoveError>({
      "XPC background-removal request is malformed",
      "XPC background-removal request has an invalid task id",
      "XPC background-removal request has an invalid model id",
      "XPC background-removal request requires a bounded signed model manifest",
      "input_rejected: background-removal input exceeds 50 MiB or 36 megapixels",
      "input_rejected: background-removal input is not a decodable image",
      "background removal needs more memory than this computer has free",
      "result_rejected: background-removal PNG exceeds 200 MiB",
      "isolated background-removal worker returned an invalid response",
  });
}

}  // namespace background_removal_contract_test
}  // namespace tolvane
