/*
 * Pins the composition contract from the caller's side: the exact JSON text, the error raised for
 * each kind of bad input, the inclusive limits and the message texts. Request rules are tested
 * through decode() on raw text, so wrong shapes can be expressed; response rules are tested by
 * changing a valid record and calling validate(). In the tables, an input that must pass expects
 * no error, and raisedCase gives the error to compare with that.
 */
#include "app/Execution/video_composition_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace video_composition_contract_test {

using AVComposeError = XPCAVComposeContractError;

// Joins raw text without escaping, so clips can be JSON of the wrong shape, such as an object
// where a list belongs. With the default arguments, a failure comes from the clips text alone.
std::string compositionRequest(std::string_view clips, std::string_view preset = "high", std::string_view taskID = "t") {
  return std::string(R"({"task_id":")") + std::string(taskID) + R"(","clips":)" + std::string(clips) +
         R"(,"preset":")" + std::string(preset) + R"(","mute":false})";
}

TEST(XPCAVComposeRequestTest, DecodesAndEncodes) {
  std::string data = R"({"task_id":"t","clips":[{"start_seconds":1.5,"end_seconds":3.0},{"start_seconds":0.0}],)"
                     R"("preset":"passthrough","mute":true})";
  auto decoded = XPCAVComposeRequest::decode(data);
  EXPECT_EQ(decoded, (XPCAVComposeRequest{"t", {{1.5, 3.0}, {0.0, std::nullopt}}, "passthrough", true}));
  // Byte equality holds because the input already has the encoder's key order, no spaces and
  // decimals such as 3.0. The second clip also shows that a missing end_seconds stays missing and
  // does not become null.
  EXPECT_EQ(decoded.encode(), data);
}

TEST(XPCAVComposeRequestTest, DecodeRules) {
  // Nine clips that are each valid, one more than kMaxComposeClips, so only the count can be
  // refused.
  std::string nine = "[";
  // The comma goes in front of every clip but the first: i = 0 adds none.
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"start_seconds":0})";
  nine += "]";
  // The rows run from accepted edge values through wrong shapes to values out of range. The last
  // row is wrong in its clips, preset and task id at once, and must report invalidTaskID because
  // validate() checks the id first.
  struct Row {
    std::string data;
    // Without a value, decode() must succeed.
    std::optional<AVComposeError> expected;
  } rows[] = {
      {compositionRequest(R"([{"start_seconds":0,"end_seconds":null}])"), std::nullopt},
      {compositionRequest(R"([{"start_seconds":1800}])"), std::nullopt},
      {compositionRequest(R"([{"start_seconds":0,"end_seconds":1800}])"), std::nullopt},
      {compositionRequest(R"([{"start_seconds":-0.0}])"), std::nullopt},
      {compositionRequest(R"([{"start_seconds":5,"end_seconds":9},{"start_seconds":1,"end_seconds":9}])"), std::nullopt},
      {compositionRequest(R"([{"start_seconds":0}])", "high", std::string(128, 'a')), std::nullopt},
      {R"({"task_id":"t","clips":[{"start_seconds":0}],"preset":"high","mute":false,"x":1})", AVComposeError::malformedRequest},
      {R"({"task_id":"t","clips":[{"start_seconds":0}],"preset":"high"})", AVComposeError::malformedRequest},
      {R"([{"task_id":"t"}])", AVComposeError::malformedRequest},
      {"not json", AVComposeError::malformedRequest},
      {compositionRequest(R"([{"start_seconds":0,"speed":2}])"), AVComposeError::malformedRequest},
      {compositionRequest(R"([{"start_seconds":0},3])"), AVComposeError::malformedRequest},
      {compositionRequest(R"([{}])"), AVComposeError::malformedRequest},
      {compositionRequest(R"({"start_seconds":0})"), AVComposeError::malformedRequest},
      {compositionRequest("[]"), AVComposeError::invalidInput},
      {compositionRequest(nine), AVComposeError::invalidInput},
      {compositionRequest(R"([{"start_seconds":0}])", "High"), AVComposeError::invalidInput},
      {compositionRequest(R"([{"start_seconds":1800,"end_seconds":1800}])"), AVComposeError::invalidInput},
      {compositionRequest(R"([{"start_seconds":0,"end_seconds":1800.5}])"), AVComposeError::invalidInput},
      {compositionRequest(R"([{"start_seconds":1800.5}])"), AVComposeError::invalidInput},
      {compositionRequest(R"([{"start_seconds":-0.001}])"), AVComposeError::invalidInput},
      {compositionRequest(R"([{"start_seconds":0}])", "high", std::string(129, 'a')), AVComposeError::invalidTaskID},
      {compositionRequest("[]", "x", "a.b"), AVComposeError::invalidTaskID},
  };
  for (const auto& row : rows) {
    // The rows have no name, so the input text itself labels a failure.
    EXPECT_EQ(testing::raisedCase<AVComposeError>([&] { XPCAVComposeRequest::decode(row.data); }), row.expected) << row.data;
  }
}

TEST(XPCAVComposeRequestTest, ByteCapAtBoundary) {
  // This body is valid, so in the two checks below only the padded length decides: 8,192 bytes
  // pass and 8,193 do not.
  std::string body = compositionRequest(R"([{"start_seconds":0}])");
  EXPECT_EQ(XPCAVComposeRequest::decode(testing::paddedTo(body, 8'192)).clips.size(), 1u);
  EXPECT_EQ(testing::raisedCase<AVComposeError>([&] { XPCAVComposeRequest::decode(testing::paddedTo(body, 8'193)); }),
            AVComposeError::malformedRequest);
}

TEST(XPCAVComposeResponseTest, EncodesAndValidates) {
  // The values follow the field order of the struct, so a field added in the middle of it would
  // shift them.
  XPCAVComposeResponse base{"t", 2, "high", 1000, 12.5, 1920, 1080, 3.0};
  EXPECT_EQ(base.encode(),
            R"({"task_id":"t","clip_count":2,"preset":"high","output_bytes":1000,"output_seconds":12.5,)"
            R"("width":1920,"height":1080,"duration_seconds":3.0})");
  // Parsing the encoded text must give back an equal record; == compares every field.
  EXPECT_EQ(XPCAVComposeResponse::fromJson(json::parse(base.encode())), base);
  struct Row {
    const char* name;
    // Edits the record directly, which allows values such as NaN that JSON has no way to write.
    std::function<void(XPCAVComposeResponse&)> change;
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"zero size video", [](auto& r) { r.width = 0, r.height = 0; }, true},
      {"4 GiB", [](auto& r) { r.outputBytes = 4'294'967'296; }, true},
      {"4 GiB + 1", [](auto& r) { r.outputBytes = 4'294'967'297; }, false},
      {"0 bytes", [](auto& r) { r.outputBytes = 0; }, false},
      {"0 clips", [](auto& r) { r.clipCount = 0; }, false},
      {"9 clips", [](auto& r) { r.clipCount = 9; }, false},
      {"unknown preset", [](auto& r) { r.preset = "low"; }, false},
      {"negative width", [](auto& r) { r.width = -1; }, false},
      {"negative height", [](auto& r) { r.height = -1; }, false},
      {"NaN output seconds", [](auto& r) { r.outputSeconds = NAN; }, false},
      {"negative duration", [](auto& r) { r.durationSeconds = -1; }, false},
      {"bad task id", [](auto& r) { r.taskID = ""; }, false},
  };
  for (const auto& row : rows) {
    // Starts from a new copy, so that one row's change cannot reach the next.
    XPCAVComposeResponse response = base;
    row.change(response);
    // std::optional is spelled out because both branches of the conditional need a common type,
    // and nullopt converts to it.
    EXPECT_EQ(testing::raisedCase<AVComposeError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(AVComposeError::malformedResponse))
        << row.name;
  }
}

TEST(XPCAVComposeContractErrorTest, Messages) {
  // The texts stand in the declaration order of the enum, so a new or moved error case needs the
  // same change here.
  testing::expectErrorMessages<AVComposeError>({
      "AV composition XPC request is malformed",
      "AV composition XPC request has an invalid task id",
      "AV composition XPC request has invalid clip options",
      "input_rejected: AV composition input exceeds the 4 GiB worker limit",
      "result_rejected: AV composition output exceeds the 4 GiB worker limit",
      "AV composition worker returned an invalid response",
      "AV composition worker failed",
  });
}

}  // namespace video_composition_contract_test
}  // namespace tolvane
