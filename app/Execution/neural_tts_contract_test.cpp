/*
 * Covers the neural speech request and response: the JSON text, the strict decoding rules, the
 * size caps at their edges and the error messages. Requests are tested both as hand-built JSON
 * through decode() and as records through validate(). Response rows alter a copy of one valid
 * record. As elsewhere in these tests, a raised case of nullopt stands for success.
 */
#include "app/Execution/neural_tts_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace neural_tts_contract_test {

using NeuralTTSError = XPCNeuralTTSContractError;

std::string ttsRequestText(const std::string& taskID, const std::string& manifestBase64, const std::string& text,
                        const std::string& voice, const std::string& speed, const std::string& extra = "") {
  return "{\"task_id\":\"" + taskID + "\",\"signed_manifest_json\":\"" + manifestBase64 + "\",\"text\":\"" + text +
         "\",\"voice_id\":\"" + voice + "\",\"speed\":" + speed + extra + "}";
}

TEST(XPCNeuralTTSRequestTest, RoundTrip) {
  // 1.25 is exact in binary, so the decoded record can be compared with == without a tolerance.
  XPCNeuralTTSRequest r{"t", "m", "Hello", "af_heart", 1.25};
  EXPECT_EQ(r.encode(),
            R"({"task_id":"t","signed_manifest_json":"bQ==","text":"Hello","voice_id":"af_heart","speed":1.25})");
  EXPECT_EQ(XPCNeuralTTSRequest::decode(r.encode()), r);
}

// Two orderings matter here. Shape faults such as an extra key, a missing speed or bad base64 give
// malformedRequest, and among the field rules the task id is judged before the voice, as the row
// with "t.1" and "bad-voice" shows.
TEST(XPCNeuralTTSRequestTest, DecodeRules) {
  const std::string longTask(128, 'a');
  // 62 + 2 = 64 characters, the longest id allowed, mixing a capital, an underscore and a digit;
  // one more "x" makes it invalid.
  const std::string longVoice = std::string(62, 'V') + "_9";
  struct Row {
    std::string data;
    // nullopt marks a request that has to decode. resident_idle_seconds, which the other speech
    // job accepts, counts as an unknown key for this one.
    std::optional<NeuralTTSError> expected;
  } rows[] = {
      {ttsRequestText("t", "bQ==", "Hi", "bm_george", "1", R"(,"extra":1)"), NeuralTTSError::malformedRequest},
      {ttsRequestText("t", "bQ==", "Hi", "af_heart", "1", R"(,"resident_idle_seconds":5)"), NeuralTTSError::malformedRequest},
      {R"({"task_id":"t","signed_manifest_json":"bQ==","text":"Hi","voice_id":"af_heart"})", NeuralTTSError::malformedRequest},
      {ttsRequestText("t", "bQ==", "Hi", "af_heart", "null"), NeuralTTSError::malformedRequest},
      {ttsRequestText("t", "b!==", "Hi", "af_heart", "1"), NeuralTTSError::malformedRequest},
      {"[]", NeuralTTSError::malformedRequest},
      {ttsRequestText(longTask, "bQ==", "Hi", "af_heart", "1"), std::nullopt},
      {ttsRequestText(longTask + "a", "bQ==", "Hi", "af_heart", "1"), NeuralTTSError::invalidTaskID},
      {ttsRequestText("", "bQ==", "Hi", "af_heart", "1"), NeuralTTSError::invalidTaskID},
      {ttsRequestText("t.1", "bQ==", "Hi", "bad-voice", "1"), NeuralTTSError::invalidTaskID},
      {ttsRequestText("t", "", "Hi", "af_heart", "1"), NeuralTTSError::invalidManifest},
      {ttsRequestText("t", "bQ==", "\\n \\u3000\\u0085", "af_heart", "1"), NeuralTTSError::invalidText},
      {ttsRequestText("t", "bQ==", "Hi", longVoice, "1"), std::nullopt},
      {ttsRequestText("t", "bQ==", "Hi", longVoice + "x", "1"), NeuralTTSError::invalidVoice},
      {ttsRequestText("t", "bQ==", "Hi", "", "1"), NeuralTTSError::invalidVoice},
      {ttsRequestText("t", "bQ==", "Hi", "af-heart", "1"), NeuralTTSError::invalidVoice},
      {ttsRequestText("t", "bQ==", "Hi", "af_heart\\n", "1"), NeuralTTSError::invalidVoice},
      {ttsRequestText("t", "bQ==", "Hi", "af_heart", "0.5"), std::nullopt},
      {ttsRequestText("t", "bQ==", "Hi", "af_heart", "2.0"), std::nullopt},
      {ttsRequestText("t", "bQ==", "Hi", "af_heart", "0.49"), NeuralTTSError::invalidSpeed},
      {ttsRequestText("t", "bQ==", "Hi", "af_heart", "2.01"), NeuralTTSError::invalidSpeed},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<NeuralTTSError>([&] { XPCNeuralTTSRequest::decode(row.data); }), row.expected) << row.data;
  }
}

TEST(XPCNeuralTTSRequestTest, TextAndManifestCaps) {
  // 2 + 65,532 + 2 = 65,536 bytes, exactly the cap with the whitespace counted.
  XPCNeuralTTSRequest r{"t", "m", "  " + std::string(65'532, 'a') + "\n\n", "af_heart", 1.0};
  EXPECT_EQ(testing::raisedCase<NeuralTTSError>([&] { r.validate(); }), std::nullopt);
  // The extra byte is a space, so trimming first would still leave 65,532 bytes and hide the
  // overflow.
  r.text += " ";
  EXPECT_EQ(testing::raisedCase<NeuralTTSError>([&] { r.validate(); }), NeuralTTSError::invalidText);
  // The text has to be valid again, or the full-size manifest below could not pass.
  r.text = "Hi";
  r.signedManifestJSON.assign(2'097'152, 'm');
  EXPECT_EQ(testing::raisedCase<NeuralTTSError>([&] { r.validate(); }), std::nullopt);
  r.signedManifestJSON.push_back('m');
  EXPECT_EQ(testing::raisedCase<NeuralTTSError>([&] { r.validate(); }), NeuralTTSError::invalidManifest);
  // The manifest is checked before the speed, so an oversized one left in place would mask
  // invalidSpeed.
  r.signedManifestJSON = "m";
  r.speed = NAN;
  EXPECT_EQ(testing::raisedCase<NeuralTTSError>([&] { r.validate(); }), NeuralTTSError::invalidSpeed);
  // encode() does not validate, so the NaN gets as far as the JSON layer, which has no way to
  // write it and throws its own error type.
  EXPECT_THROW(r.encode(), json::JsonError);
}

TEST(XPCNeuralTTSRequestTest, ByteCapAtBoundary) {
  const std::string body = ttsRequestText("t", "bQ==", "Hi", "af_heart", "1");
  // The cap applies to the raw body with its padding: 2,170,880 bytes decode, and 2,170,881 are
  // refused with the same JSON inside.
  EXPECT_EQ(XPCNeuralTTSRequest::decode(testing::paddedTo(body, 2'170'880)).text, "Hi");
  EXPECT_EQ(testing::raisedCase<NeuralTTSError>([&] { XPCNeuralTTSRequest::decode(testing::paddedTo(body, 2'170'881)); }),
            NeuralTTSError::malformedRequest);
}

TEST(XPCNeuralTTSResponseTest, EncodesAndValidates) {
  // All fields are inside their limits, so whatever a row changes is the sole reason for its
  // result.
  XPCNeuralTTSResponse base{"t", "af_heart", 48'044, 1.0, 5, 0.25};
  EXPECT_EQ(base.encode(), R"({"task_id":"t","voice_id":"af_heart","output_bytes":48044,"output_seconds":1.0,)"
                           R"("characters":5,"duration_seconds":0.25})");
  EXPECT_EQ(XPCNeuralTTSResponse::fromJson(json::parse(base.encode())), base);
  // The "very long audio" row keeps 48,044 bytes beside 1e9 seconds and is valid: this contract
  // limits the bytes and asks of the seconds just that they are finite and above zero. The byte
  // and character caps are tested at the limit and one past it, as with 536,870,912 and
  // 536,870,913.
  struct Row {
    const char* name;
    std::function<void(XPCNeuralTTSResponse&)> change;
    bool valid;
  } rows[] = {
      {"minimal", [](auto&) {}, true},
      {"very long audio", [](auto& r) { r.outputSeconds = 1e9; }, true},
      {"bytes at 512 MiB", [](auto& r) { r.outputBytes = 536'870'912; }, true},
      {"bytes over 512 MiB", [](auto& r) { r.outputBytes = 536'870'913; }, false},
      {"bytes zero", [](auto& r) { r.outputBytes = 0; }, false},
      {"seconds zero", [](auto& r) { r.outputSeconds = 0; }, false},
      {"seconds infinite", [](auto& r) { r.outputSeconds = INFINITY; }, false},
      {"characters 65536", [](auto& r) { r.characters = 65'536; }, true},
      {"characters 0", [](auto& r) { r.characters = 0; }, false},
      {"characters 65537", [](auto& r) { r.characters = 65'537; }, false},
      {"duration negative", [](auto& r) { r.durationSeconds = -1; }, false},
      {"voice with dash", [](auto& r) { r.voiceID = "af-heart"; }, false},
      {"bad task id", [](auto& r) { r.taskID = "t.1"; }, false},
  };
  for (const auto& row : rows) {
    // Copying base per row keeps the changes from adding up.
    XPCNeuralTTSResponse response = base;
    row.change(response);
    // A response has one error case for whatever is wrong, so the valid flag is enough to derive
    // the expectation.
    EXPECT_EQ(testing::raisedCase<NeuralTTSError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(NeuralTTSError::malformedResponse))
        << row.name;
  }
}

TEST(XPCNeuralTTSContractErrorTest, Messages) {
  // Listed in the order the enumerators are declared. The texts repeat limits as words, so a
  // changed cap needs its message changed here and in errorDescription().
  testing::expectErrorMessages<NeuralTTSError>({
      "Neural TTS XPC request is malformed",
      "Neural TTS XPC request has an invalid task id",
      "Neural TTS XPC request requires a bounded signed model manifest",
      "Neural TTS text is empty or exceeds 64 KiB",
      "Neural TTS voice id is invalid",
      "Neural TTS speed must be between 0.5 and 2.0",
      "Neural TTS output exceeds the 512 MiB worker limit",
      "Neural TTS worker returned an invalid response",
  });
}

}  // namespace neural_tts_contract_test
}  // namespace tolvane
