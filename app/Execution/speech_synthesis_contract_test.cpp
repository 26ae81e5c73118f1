/*
 * Checks the speech-synthesis contract from both sides: exact JSON text for encoding, and tables
 * of good and bad input for decoding and validation. Requests are mostly written as raw JSON, so
 * that shape errors and field errors can be told apart, while length limits are tested on values
 * built directly. Responses are checked by editing copies of one valid value. Several rows sit
 * just on or just past a limit.
 */
#include "app/Execution/speech_synthesis_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace speech_synthesis_contract_test {

using SpeechSynthesisError = XPCSpeechSynthesisContractError;

// The arguments are pasted in without escaping, so text must already be valid inside a JSON
// string. The rate is raw JSON too, which lets a row pass a quoted number, and extra goes in
// before the closing brace.
std::string synthesisRequestText(const std::string& taskID, const std::string& text, const std::string& voice,
                        const std::string& rate, const std::string& extra = "") {
  return "{\"task_id\":\"" + taskID + "\",\"text\":\"" + text + "\",\"voice_id\":\"" + voice + "\",\"rate\":" + rate +
         extra + "}";
}

// Takes a string as its unit, since the characters repeated below need several bytes each.
std::string repeated(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(XPCSpeechSynthesisRequestTest, RoundTrip) {
  XPCSpeechSynthesisRequest r{"t", "Hello", "com.example.voice", 0.5};
  EXPECT_EQ(r.encode(), R"({"task_id":"t","text":"Hello","voice_id":"com.example.voice","rate":0.5})");
  EXPECT_EQ(XPCSpeechSynthesisRequest::decode(r.encode()), r);
  // JSON has no form for NaN, so encoding throws the JSON library's own error. A contract error
  // would come only from validation.
  r.rate = NAN;
  EXPECT_THROW(r.encode(), json::JsonError);
}

TEST(XPCSpeechSynthesisRequestTest, DecodeRules) {
  // At 128 characters this id has the greatest length allowed, and the row that adds one letter to
  // it fails.
  const std::string longTask(128, 'a');
  // An expected value of nullopt means that the request is accepted. A missing voice_id is
  // malformed, but an empty one is valid. The t.1 row has four bad fields and still expects the
  // task id error. Escapes such as \\n reach the parser as JSON escapes and become control
  // characters in the voice. U+00A0 lies just past the refused range and passes.
  struct Row {
    std::string data;
    std::optional<SpeechSynthesisError> expected;
  } rows[] = {
      {synthesisRequestText("t", "Hi", "", "0.5", R"(,"x":1)"), SpeechSynthesisError::malformedRequest},
      {R"({"task_id":"t","text":"Hi","rate":0.5})", SpeechSynthesisError::malformedRequest},
      {synthesisRequestText("t", "Hi", "", "\"0.5\""), SpeechSynthesisError::malformedRequest},
      {"\"text\"", SpeechSynthesisError::malformedRequest},
      {synthesisRequestText(longTask, "Hi", "", "0.5"), std::nullopt},
      {synthesisRequestText(longTask + "a", "Hi", "", "0.5"), SpeechSynthesisError::invalidTaskID},
      {synthesisRequestText("t.1", "", "\\n", "9"), SpeechSynthesisError::invalidTaskID},
      {synthesisRequestText("t", "", "", "0.5"), SpeechSynthesisError::invalidInput},
      {synthesisRequestText("t", "   ", "", "0.5"), std::nullopt},
      {synthesisRequestText("t", "Hi", "", "0.5"), std::nullopt},
      {synthesisRequestText("t", "Hi", "Samantha (Enhanced) ~!", "0.5"), std::nullopt},
      {synthesisRequestText("t", "Hi", "a\\tb", "0.5"), SpeechSynthesisError::invalidInput},
      {synthesisRequestText("t", "Hi", "a\\nb", "0.5"), SpeechSynthesisError::invalidInput},
      {synthesisRequestText("t", "Hi", "a\\u0085b", "0.5"), SpeechSynthesisError::invalidInput},
      {synthesisRequestText("t", "Hi", "a\\u007fb", "0.5"), SpeechSynthesisError::invalidInput},
      {synthesisRequestText("t", "Hi", "a\\u2028b", "0.5"), SpeechSynthesisError::invalidInput},
      {synthesisRequestText("t", "Hi", "a\\u2029b", "0.5"), SpeechSynthesisError::invalidInput},
      {synthesisRequestText("t", "Hi", "a\\u00a0b", "0.5"), std::nullopt},
      {synthesisRequestText("t", "Hi", "", "0.1"), std::nullopt},
      {synthesisRequestText("t", "Hi", "", "0.6"), std::nullopt},
      {synthesisRequestText("t", "Hi", "", "0.09"), SpeechSynthesisError::invalidInput},
      {synthesisRequestText("t", "Hi", "", "0.61"), SpeechSynthesisError::invalidInput},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<SpeechSynthesisError>([&] { XPCSpeechSynthesisRequest::decode(row.data); }), row.expected)
        << row.data;
  }
}

TEST(XPCSpeechSynthesisRequestTest, CountsUserPerceivedCharacters) {
  // "e" with a combining acute: one character, three bytes.
  XPCSpeechSynthesisRequest r{"t", repeated("e\u0301", 4'000), repeated("\U0001F44D\U0001F3FD", 255), 0.3};
  // Both fields are exactly full: 4,000 characters take 12,000 bytes of text, and each of the 255
  // emoji is a base plus a skin tone, 8 bytes counted as one character.
  EXPECT_EQ(testing::raisedCase<SpeechSynthesisError>([&] { r.validate(); }), std::nullopt);
  // The 256th character breaks the voice limit.
  r.voiceID += "x";
  EXPECT_EQ(testing::raisedCase<SpeechSynthesisError>([&] { r.validate(); }), SpeechSynthesisError::invalidInput);
  // The voice is emptied before the text is made too long, so the next error can come only from
  // the text. The later steps likewise repair one field before breaking another.
  r.voiceID.clear();
  r.text += "a";
  EXPECT_EQ(testing::raisedCase<SpeechSynthesisError>([&] { r.validate(); }), SpeechSynthesisError::invalidInput);
  r.text = "Hi";
  // NaN fails every ordered comparison, so it lies in no range.
  r.rate = NAN;
  EXPECT_EQ(testing::raisedCase<SpeechSynthesisError>([&] { r.validate(); }), SpeechSynthesisError::invalidInput);
  r.rate = 0.3;
  // A lone lead byte counts as short enough, so it is the scalar check that refuses it.
  r.voiceID = "\xC2";  // ill-formed UTF-8
  EXPECT_EQ(testing::raisedCase<SpeechSynthesisError>([&] { r.validate(); }), SpeechSynthesisError::invalidInput);
}

TEST(XPCSpeechSynthesisRequestTest, ByteCapAtBoundary) {
  const std::string body = synthesisRequestText("t", "Hi", "", "0.5");
  // Trailing spaces count towards the cap, although they add nothing to the decoded request.
  EXPECT_EQ(XPCSpeechSynthesisRequest::decode(testing::paddedTo(body, 131'072)).text, "Hi");
  EXPECT_EQ(testing::raisedCase<SpeechSynthesisError>([&] { XPCSpeechSynthesisRequest::decode(testing::paddedTo(body, 131'073)); }),
            SpeechSynthesisError::malformedRequest);
}

TEST(XPCSpeechSynthesisResponseTest, EncodesAndValidates) {
  XPCSpeechSynthesisResponse base{"t", R"({"audio":"UklGRg=="})", 0.5, 2};
  // The result document is a string inside the JSON, so its quotes come out escaped.
  EXPECT_EQ(base.encode(), R"({"task_id":"t","inline_result_json":"{\"audio\":\"UklGRg==\"}",)"
                           R"("duration_seconds":0.5,"character_count":2})");
  EXPECT_EQ(XPCSpeechSynthesisResponse::fromJson(json::parse(base.encode())), base);
  // Each row names one change to a valid response. The row at 20 MiB is a run of letters, so the
  // result need not parse as JSON.
  struct Row {
    const char* name;
    std::function<void(XPCSpeechSynthesisResponse&)> change;
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"result at 20 MiB", [](auto& r) { r.inlineResultJSON.assign(20'971'520, 'x'); }, true},
      {"result over 20 MiB", [](auto& r) { r.inlineResultJSON.assign(20'971'521, 'x'); }, false},
      {"empty result", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"duration -0", [](auto& r) { r.durationSeconds = -0.0; }, true},
      {"duration negative", [](auto& r) { r.durationSeconds = -0.5; }, false},
      {"duration NaN", [](auto& r) { r.durationSeconds = NAN; }, false},
      {"count 4000", [](auto& r) { r.characterCount = 4'000; }, true},
      {"count 0", [](auto& r) { r.characterCount = 0; }, false},
      {"count 4001", [](auto& r) { r.characterCount = 4'001; }, false},
      {"bad task id", [](auto& r) { r.taskID = "t.1"; }, false},
  };
  for (const auto& row : rows) {
    // The copy keeps base valid for the rows that follow.
    XPCSpeechSynthesisResponse response = base;
    row.change(response);
    EXPECT_EQ(testing::raisedCase<SpeechSynthesisError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(SpeechSynthesisError::malformedResponse))
        << row.name;
  }
}

TEST(XPCSpeechSynthesisContractErrorTest, Messages) {
  // The messages stand in the order of the enumerators and carry no case names, so a new case
  // needs its text at the matching place.
  testing::expectErrorMessages<SpeechSynthesisError>({
      "speech-synthesis XPC request is malformed",
      "speech-synthesis XPC request has an invalid task id",
      "speech-synthesis XPC request has invalid text or voice options",
      "speech-synthesis result exceeds the bounded worker response",
      "speech-synthesis worker returned an invalid response",
  });
}

}  // namespace speech_synthesis_contract_test
}  // namespace tolvane
