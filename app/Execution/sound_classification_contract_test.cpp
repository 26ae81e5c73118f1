/*
 * Tests strict decoding of sound classification requests, the byte cap, the response rules and the
 * error messages. Expected results are enumerators, with an empty optional where nothing may be
 * raised. Request rows feed raw text to decode(), so they cover form and values together; response
 * rows edit a valid record and call validate() directly.
 */
#include "app/Execution/sound_classification_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace sound_classification_contract_test {

using AudioClassificationError = XPCAudioClassificationContractError;

TEST(XPCAudioClassificationRequestTest, DecodeRules) {
  // The extension keeps the case it was sent in; lower-casing is for the comparison only.
  EXPECT_EQ(XPCAudioClassificationRequest::decode(R"({"task_id":"t","file_extension":"FLAC"})"),
            (XPCAudioClassificationRequest{"t", "FLAC"}));
  EXPECT_EQ((XPCAudioClassificationRequest{"t", "wav"}.encode()), R"({"task_id":"t","file_extension":"wav"})");
  struct Row {
    std::string data;
    // The rows separate the errors: a wrong shape, such as an extra key, a missing key or a number
    // for text, is malformedRequest, while well-formed text with a bad value gets the error of its
    // field. The last row breaks both fields and expects the task id to win.
    std::optional<AudioClassificationError> expected;
  } rows[] = {
      {R"({"task_id":"t","file_extension":"Mp3"})", std::nullopt},
      {R"({"task_id":"t","file_extension":"aiff"})", std::nullopt},
      {"{\"task_id\":\"" + std::string(128, 'a') + R"(","file_extension":"wav"})", std::nullopt},
      {R"({"task_id":"t","file_extension":"wav","x":1})", AudioClassificationError::malformedRequest},
      {R"({"task_id":"t"})", AudioClassificationError::malformedRequest},
      {R"({"task_id":"t","file_extension":3})", AudioClassificationError::malformedRequest},
      {R"({"task_id":"t","file_extension":".wav"})", AudioClassificationError::invalidInput},
      {R"({"task_id":"t","file_extension":""})", AudioClassificationError::invalidInput},
      {R"({"task_id":"t","file_extension":"ogg"})", AudioClassificationError::invalidInput},
      {"{\"task_id\":\"" + std::string(129, 'a') + R"(","file_extension":"wav"})", AudioClassificationError::invalidTaskID},
      {R"({"task_id":"t.1","file_extension":"ogg"})", AudioClassificationError::invalidTaskID},
  };
  for (const auto& row : rows) {
    // The decoded record is dropped, since these rows are only about which error is raised, if
    // any.
    EXPECT_EQ(testing::raisedCase<AudioClassificationError>([&] { XPCAudioClassificationRequest::decode(row.data); }), row.expected)
        << row.data;
  }
}

TEST(XPCAudioClassificationRequestTest, ByteCapAtBoundary) {
  // The content is valid in both calls below, so the padded length is the only thing that can make
  // the second one fail.
  std::string body = R"({"task_id":"t","file_extension":"wav"})";
  EXPECT_EQ(XPCAudioClassificationRequest::decode(testing::paddedTo(body, 4'096)).fileExtension, "wav");
  EXPECT_EQ(testing::raisedCase<AudioClassificationError>([&] { XPCAudioClassificationRequest::decode(testing::paddedTo(body, 4'097)); }),
            AudioClassificationError::malformedRequest);
}

TEST(XPCAudioClassificationResponseTest, EncodesAndValidates) {
  // The last two values are the job's duration and the audio's length, in that order. Both are
  // exact in binary, so the round trip below can compare with ==.
  XPCAudioClassificationResponse base{"t", R"({"labels":[]})", 0.5, 30.0};
  EXPECT_EQ(base.encode(),
            R"({"task_id":"t","inline_result_json":"{\"labels\":[]}","duration_seconds":0.5,"audio_seconds":30.0})");
  EXPECT_EQ(XPCAudioClassificationResponse::fromJson(json::parse(base.encode())), base);
  struct Row {
    const char* name;
    // Each change breaks or stretches one field, which ties a failure to one rule. The two size
    // rows use 262,144 and 262,145 bytes, the last accepted length and the first refused.
    std::function<void(XPCAudioClassificationResponse&)> change;
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"silent audio", [](auto& r) { r.audioSeconds = 0; }, true},
      {"result at 256 KiB", [](auto& r) { r.inlineResultJSON.assign(262'144, 'x'); }, true},
      {"result over 256 KiB", [](auto& r) { r.inlineResultJSON.assign(262'145, 'x'); }, false},
      {"empty result", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"negative audio", [](auto& r) { r.audioSeconds = -1; }, false},
      {"infinite audio", [](auto& r) { r.audioSeconds = INFINITY; }, false},
      {"NaN duration", [](auto& r) { r.durationSeconds = NAN; }, false},
      {"bad task id", [](auto& r) { r.taskID = "t.1"; }, false},
  };
  for (const auto& row : rows) {
    // Works on a copy, so base stays valid for the rows that follow.
    XPCAudioClassificationResponse response = base;
    row.change(response);
    EXPECT_EQ(testing::raisedCase<AudioClassificationError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(AudioClassificationError::malformedResponse))
        << row.name;
  }
}

TEST(XPCAudioClassificationContractErrorTest, Messages) {
  // The texts are given in the order of the enumerators, from malformedRequest to
  // malformedResponse.
  testing::expectErrorMessages<AudioClassificationError>({
      "audio-classification XPC request is malformed",
      "audio-classification XPC request has an invalid task id",
      "audio-classification XPC request has an invalid media format",
      "input_rejected: audio classification input exceeds the 200 MiB worker limit",
      "audio-classification worker returned an invalid response",
  });
}

}  // namespace sound_classification_contract_test
}  // namespace tolvane
