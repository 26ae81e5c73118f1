/*
 * Pins the wire form and the limits of the speech job's request and response records. Request
 * tests either hand JSON text to decode() or fill a record and call validate() or encode()
 * directly, which reaches values such as NaN that JSON cannot spell. Response tests start from one
 * valid record and alter a copy of it per row. Outcomes are compared as an optional error case,
 * where nullopt means that nothing was raised, so the tables fix both which input is refused and
 * which error wins.
 */
#include "app/Execution/mlx_speech_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace mlx_speech_contract_test {

using MLXSpeechError = XPCMLXSpeechContractError;

// Pastes its arguments into the JSON without escaping them. A C++ "\\n" therefore reaches the
// parser as the JSON escape \n, and speed is a raw token, so a row can pass null or a quoted "1".
// extra lands just before the closing brace and has to bring its own leading comma.
std::string requestText(const std::string& taskID, const std::string& manifestBase64, const std::string& text,
                        const std::string& voice, const std::string& speed, const std::string& extra = "") {
  return "{\"task_id\":\"" + taskID + "\",\"signed_manifest_json\":\"" + manifestBase64 + "\",\"text\":\"" + text +
         "\",\"voice_id\":\"" + voice + "\",\"speed\":" + speed + extra + "}";
}

// The base request is valid as it stands: "bQ==" is base64 for the single byte "m", the manifest
// that the expected records hold.
std::string speechRequest(const std::string& extra = "") { return requestText("t", "bQ==", "Hello", "af_heart", "1", extra); }

TEST(XPCMLXSpeechRequestTest, MinimalAndFullRoundTrip) {
  XPCMLXSpeechRequest minimal{"t", "m", "Hello", "af_heart", 1.0, std::nullopt};
  EXPECT_EQ(XPCMLXSpeechRequest::decode(speechRequest()), minimal);
  // The hand-written request spells speed as 1 while encoding writes 1.0, so decoding and encoding
  // again need not reproduce the input text.
  EXPECT_EQ(minimal.encode(),
            R"({"task_id":"t","signed_manifest_json":"bQ==","text":"Hello","voice_id":"af_heart","speed":1.0})");

  XPCMLXSpeechRequest full = minimal;
  full.residentIdleSeconds = 600;
  // An unset idle time leaves its key out, as in the minimal form; a set one follows speed.
  EXPECT_EQ(full.encode(), R"({"task_id":"t","signed_manifest_json":"bQ==","text":"Hello","voice_id":"af_heart",)"
                           R"("speed":1.0,"resident_idle_seconds":600})");
  EXPECT_EQ(XPCMLXSpeechRequest::decode(full.encode()), full);
  // An explicit null for the optional key reads the same as a missing key. For the required speed,
  // null is an error, as the table in DecodeRules shows.
  EXPECT_EQ(XPCMLXSpeechRequest::decode(speechRequest(R"(,"resident_idle_seconds":null)")), minimal);
}

// Rows with several faults pin the order of the checks. A bad task id beats an empty text, a wrong
// voice and a speed of 9; an empty manifest beats an idle time of -1; and that idle time, reported
// as malformedRequest, beats an empty text. Moving a check changes which error the caller sees and
// fails here.
TEST(XPCMLXSpeechRequestTest, DecodeRules) {
  const std::string longTask(128, 'a');
  struct Row {
    std::string data;
    // nullopt marks a request that has to decode. Limits come as pairs around the edge: an idle
    // time of 86400 passes and 86401 fails, a task id of 128 characters passes and 129 fails.
    std::optional<MLXSpeechError> expected;
  } rows[] = {
      {speechRequest(R"(,"resident_idle_seconds":86400)"), std::nullopt},
      {speechRequest(R"(,"resident_idle_seconds":0)"), std::nullopt},
      {speechRequest(R"(,"resident_idle_seconds":86401)"), MLXSpeechError::malformedRequest},
      {speechRequest(R"(,"resident_idle_seconds":-1)"), MLXSpeechError::malformedRequest},
      {speechRequest(R"(,"resident_idle_seconds":1.5)"), MLXSpeechError::malformedRequest},
      {speechRequest(R"(,"extra":1)"), MLXSpeechError::malformedRequest},
      {R"({"task_id":"t","signed_manifest_json":"bQ==","text":"Hi","voice_id":"af_heart"})", MLXSpeechError::malformedRequest},
      {requestText("t", "bQ==", "Hi", "af_heart", "null"), MLXSpeechError::malformedRequest},
      {requestText("t", "bQ==", "Hi", "af_heart", "\"1\""), MLXSpeechError::malformedRequest},
      {requestText("t", "not base64!", "Hi", "af_heart", "1"), MLXSpeechError::malformedRequest},
      {"[1]", MLXSpeechError::malformedRequest},
      {"{", MLXSpeechError::malformedRequest},
      {requestText(longTask, "bQ==", "Hi", "af_heart", "1"), std::nullopt},
      {requestText(longTask + "a", "bQ==", "Hi", "af_heart", "1"), MLXSpeechError::invalidTaskID},
      {requestText("t.1", "bQ==", "", "AF_HEART", "9"), MLXSpeechError::invalidTaskID},
      {requestText("t\\n", "bQ==", "Hi", "af_heart", "1"), MLXSpeechError::invalidTaskID},
      {requestText("t", "", "Hi", "af_heart", "1"), MLXSpeechError::invalidManifest},
      {requestText("t", "", "Hi", "af_heart", "1", R"(,"resident_idle_seconds":-1)"), MLXSpeechError::invalidManifest},
      {requestText("t", "bQ==", "", "af_heart", "1", R"(,"resident_idle_seconds":-1)"), MLXSpeechError::malformedRequest},
      {requestText("t", "bQ==", " \\t\\r\\n\\u2028\\u00a0", "af_heart", "1"), MLXSpeechError::invalidText},
      {requestText("t", "bQ==", "", "af_heart", "1"), MLXSpeechError::invalidText},
      {requestText("t", "bQ==", "Hi", "AF_HEART", "1"), MLXSpeechError::invalidVoice},
      {requestText("t", "bQ==", "Hi", "", "1"), MLXSpeechError::invalidVoice},
      {requestText("t", "bQ==", "Hi", "af_heart", "0.5"), std::nullopt},
      {requestText("t", "bQ==", "Hi", "af_heart", "2.0"), std::nullopt},
      {requestText("t", "bQ==", "Hi", "af_heart", "0.49"), MLXSpeechError::invalidSpeed},
      {requestText("t", "bQ==", "Hi", "af_heart", "2.01"), MLXSpeechError::invalidSpeed},
  };
  for (const auto& row : rows) {
    // The rows have no label, so the request text itself is printed to identify a failing one.
    EXPECT_EQ(testing::raisedCase<MLXSpeechError>([&] { XPCMLXSpeechRequest::decode(row.data); }), row.expected) << row.data;
  }
}

TEST(XPCMLXSpeechRequestTest, TextCapCountsUntrimmedBytes) {
  // 1 + 4,094 + 1 = 4,096 bytes, exactly the cap.
  XPCMLXSpeechRequest r{"t", "m", " " + std::string(4'094, 'a') + " ", "af_heart", 1.0, std::nullopt};
  EXPECT_EQ(testing::raisedCase<MLXSpeechError>([&] { r.validate(); }), std::nullopt);
  // Now 4,097 bytes. Without the leading space it would be 4,096, so a check that trimmed before
  // counting would let this through.
  r.text += "a";
  EXPECT_EQ(testing::raisedCase<MLXSpeechError>([&] { r.validate(); }), MLXSpeechError::invalidText);
  // A short text leaves speed as the one fault. NaN compares false with both bounds, so a range
  // check written as "below minimum or above maximum" would miss it.
  r.text = "a";
  r.speed = NAN;
  EXPECT_EQ(testing::raisedCase<MLXSpeechError>([&] { r.validate(); }), MLXSpeechError::invalidSpeed);
}

TEST(XPCMLXSpeechRequestTest, ManifestCap) {
  // 2,097,152 bytes is 2 MiB, counted on the raw manifest and not on its base64 form, which would
  // take 2,796,204 characters.
  XPCMLXSpeechRequest r{"t", std::string(2'097'152, 'm'), "Hi", "af_heart", 1.0, std::nullopt};
  EXPECT_EQ(testing::raisedCase<MLXSpeechError>([&] { r.validate(); }), std::nullopt);
  r.signedManifestJSON.push_back('m');
  EXPECT_EQ(testing::raisedCase<MLXSpeechError>([&] { r.validate(); }), MLXSpeechError::invalidManifest);
}

TEST(XPCMLXSpeechRequestTest, ByteCapAtBoundary) {
  const std::string body = speechRequest();
  // The padding brings the body to kMaxRequestBytes exactly, and one byte more is refused although
  // the JSON inside is the same. The sizes are written out here, so changing the constant alone
  // makes this test fail.
  EXPECT_EQ(XPCMLXSpeechRequest::decode(testing::paddedTo(body, 4'227'072)).text, "Hello");
  EXPECT_EQ(testing::raisedCase<MLXSpeechError>([&] { XPCMLXSpeechRequest::decode(testing::paddedTo(body, 4'227'073)); }),
            MLXSpeechError::malformedRequest);
}

TEST(XPCMLXSpeechRequestTest, EncodingRefusesNonFiniteSpeed) {
  XPCMLXSpeechRequest r{"t", "m", "Hi", "af_heart", INFINITY, std::nullopt};
  // Infinity has no JSON spelling, so encoding an unvalidated record fails in the JSON layer with
  // JsonError and not with invalidSpeed.
  EXPECT_THROW(r.encode(), json::JsonError);
}

TEST(XPCMLXSpeechResponseTest, EncodesAndValidates) {
  // One second is 24,000 samples of two bytes plus the 44-byte header, 48,044 in all. The size has
  // to agree with the seconds, or the unchanged "minimal" row would fail.
  XPCMLXSpeechResponse base{"t", "af_heart", 48'044, 1.0, 5, 0.25, std::nullopt};
  EXPECT_EQ(base.encode(), R"({"task_id":"t","voice_id":"af_heart","output_bytes":48044,"output_seconds":1.0,)"
                           R"("characters":5,"duration_seconds":0.25})");
  EXPECT_EQ(XPCMLXSpeechResponse::fromJson(json::parse(base.encode())), base);
  XPCMLXSpeechResponse full = base;
  full.residentHit = true;
  EXPECT_EQ(XPCMLXSpeechResponse::fromJson(json::parse(full.encode())), full);
  EXPECT_NE(full.encode().find(R"("resident_hit":true)"), std::string::npos);

  // Several rows change seconds and bytes together so that a single rule decides. 120.5 s is
  // 2,892,000 samples, or 5,784,044 bytes: a matching size that fails on length alone. 0.0078125 s
  // is exactly 187.5 samples; rounding up to 188 gives 44 + 376 = 420 bytes, while 187 would give
  // 418. A duration of -0.0 passes because it is not below zero.
  struct Row {
    const char* name;
    std::function<void(XPCMLXSpeechResponse&)> change;
    bool valid;
  } rows[] = {
      {"minimal", [](auto&) {}, true},
      {"resident hit", [](auto& r) { r.residentHit = false; }, true},
      {"120 s", [](auto& r) { r.outputSeconds = 120, r.outputBytes = 5'760'044; }, true},
      {"120.5 s", [](auto& r) { r.outputSeconds = 120.5, r.outputBytes = 5'784'044; }, false},
      {"0 s", [](auto& r) { r.outputSeconds = 0, r.outputBytes = 44; }, false},
      {"NaN s", [](auto& r) { r.outputSeconds = NAN; }, false},
      {"one sample", [](auto& r) { r.outputSeconds = 1.0 / 24'000, r.outputBytes = 46; }, true},
      {"half sample rounds up", [](auto& r) { r.outputSeconds = 0.0078125, r.outputBytes = 420; }, true},
      {"half sample rounded down", [](auto& r) { r.outputSeconds = 0.0078125, r.outputBytes = 418; }, false},
      {"bytes off by two", [](auto& r) { r.outputBytes = 48'046; }, false},
      {"bytes zero", [](auto& r) { r.outputBytes = 0; }, false},
      {"bytes over cap", [](auto& r) { r.outputSeconds = 120, r.outputBytes = 5'760'045; }, false},
      {"characters 4096", [](auto& r) { r.characters = 4'096; }, true},
      {"characters 0", [](auto& r) { r.characters = 0; }, false},
      {"characters 4097", [](auto& r) { r.characters = 4'097; }, false},
      {"duration -0", [](auto& r) { r.durationSeconds = -0.0; }, true},
      {"duration negative", [](auto& r) { r.durationSeconds = -0.001; }, false},
      {"duration infinite", [](auto& r) { r.durationSeconds = INFINITY; }, false},
      {"other voice", [](auto& r) { r.voiceID = "af_bella"; }, false},
      {"bad task id", [](auto& r) { r.taskID = "t.1"; }, false},
  };
  for (const auto& row : rows) {
    // A fresh copy keeps one row's change from leaking into the next.
    XPCMLXSpeechResponse response = base;
    row.change(response);
    // Whichever field is wrong, the error is malformedResponse, so the row name is what tells
    // failures apart.
    EXPECT_EQ(testing::raisedCase<MLXSpeechError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(MLXSpeechError::malformedResponse))
        << row.name;
  }
}

TEST(XPCMLXSpeechContractErrorTest, Messages) {
  // The texts stand in the declaration order of the enumerators; a new error case needs its text
  // at the same position.
  testing::expectErrorMessages<MLXSpeechError>({
      "MLX speech XPC request is malformed",
      "MLX speech XPC request has an invalid task id",
      "MLX speech XPC request requires a bounded signed model manifest",
      "MLX speech text is empty or exceeds 4 KiB",
      "MLX speech voice id is invalid",
      "MLX speech speed must be between 0.5 and 2.0",
      "MLX speech output exceeds the 120-second worker limit",
      "MLX speech worker returned an invalid response",
  });
}

}  // namespace mlx_speech_contract_test
}  // namespace tolvane
