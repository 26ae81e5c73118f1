/*
 * Exercises both readers with literal JSON. The strict reader is checked for the values it yields
 * and then for the error case of its refusals, which decodeFault() turns into a comparable value.
 * The lenient reader is checked for its fallbacks, its clamping and the exact text of its
 * refusals.
 */
#include "app/Runners/speech_runner_inputs.h"

#include <gtest/gtest.h>

#include "app/Execution/mlx_speech_contract.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace speech_runner_inputs_test {

using SpeechError = XPCMLXSpeechContractError;

// Returns nothing when the data is accepted. An error of another type, such as the JSON reader's,
// is not caught here and would fail the calling test.
std::optional<SpeechError> decodeFault(const std::string& data) {
  try {
    MLXSpeechInput::decode(data);
  } catch (const contracts::KindContractError<SpeechError>& error) {
    return error.errorCase();
  }
  return std::nullopt;
}

TEST(MLXSpeechInputTest, DecodesTheFourKeysDirectlyOrInsideAPayload) {
  const MLXSpeechInput direct =
      MLXSpeechInput::decode(R"({"model":"kokoro-82m-mlx","text":" Hello ","voice_id":"af_heart","speed":1.5})");
  EXPECT_EQ(direct.text, " Hello ");  // the worker trims for itself
  EXPECT_EQ(direct.voiceID, "af_heart");
  EXPECT_DOUBLE_EQ(direct.speed, 1.5);
  // "other" would be refused inside the object being read, but here it sits beside the payload and
  // is not looked at. Leaving out "speed" keeps the default of 1.0.
  const MLXSpeechInput nested = MLXSpeechInput::decode(
      R"({"other":1,"payload":{"model":"kokoro-82m-mlx","text":"Hi","voice_id":"af_heart"}})");
  EXPECT_EQ(nested.text, "Hi");
  EXPECT_DOUBLE_EQ(nested.speed, 1.0);
}

TEST(MLXSpeechInputTest, RefusesEachFaultWithItsCase) {
  // The model, text and voice members with both braces take 59 bytes, so 28,613 spaces bring the
  // request to exactly 28,672, the largest size accepted.
  const std::string pad(28'672 - 59, ' ');
  // At 4,097 bytes the text is well within the request cap, so the refusal has to come from the
  // text rule.
  const std::string text4097(4'097, 'a');
  const struct {
    const char* name;
    std::string data;
    std::optional<SpeechError> fault;
  } cases[] = {
      {"not an object", R"(["kokoro-82m-mlx"])", SpeechError::malformedRequest},
      {"an extra key", R"({"model":"kokoro-82m-mlx","text":"a","voice_id":"af_heart","lang":"en"})",
       SpeechError::malformedRequest},
      {"another model", R"({"model":"kokoro-82m-ane","text":"a","voice_id":"af_heart"})", SpeechError::malformedRequest},
      {"no model", R"({"text":"a","voice_id":"af_heart"})", SpeechError::malformedRequest},
      {"text not a string", R"({"model":"kokoro-82m-mlx","text":3,"voice_id":"af_heart"})",
       SpeechError::malformedRequest},
      {"no voice", R"({"model":"kokoro-82m-mlx","text":"a"})", SpeechError::malformedRequest},
      {"speed true", R"({"model":"kokoro-82m-mlx","text":"a","voice_id":"af_heart","speed":true})",
       SpeechError::invalidSpeed},
      {"speed null", R"({"model":"kokoro-82m-mlx","text":"a","voice_id":"af_heart","speed":null})",
       SpeechError::invalidSpeed},
      {"speed 2.01", R"({"model":"kokoro-82m-mlx","text":"a","voice_id":"af_heart","speed":2.01})",
       SpeechError::invalidSpeed},
      {"speed 0.5", R"({"model":"kokoro-82m-mlx","text":"a","voice_id":"af_heart","speed":0.5})", std::nullopt},
      {"blank text", R"({"model":"kokoro-82m-mlx","text":" \n ","voice_id":"af_heart"})", SpeechError::invalidText},
      {"4,097 bytes of text", R"({"model":"kokoro-82m-mlx","voice_id":"af_heart","text":")" + text4097 + "\"}",
       SpeechError::invalidText},
      {"another voice", R"({"model":"kokoro-82m-mlx","text":"a","voice_id":"am_adam"})", SpeechError::invalidVoice},
      {"28,672 bytes", R"({"model":"kokoro-82m-mlx","text":"a","voice_id":"af_heart")" + pad + "}", std::nullopt},
      {"28,673 bytes", R"({"model":"kokoro-82m-mlx","text":"a","voice_id":"af_heart")" + pad + " }",
       SpeechError::malformedRequest},
  };
  for (const auto& c : cases) {
    // Guards the count of 59: if the fixed members change length, the test stops here instead of
    // silently trying another size.
    if (std::string(c.name) == "28,672 bytes") ASSERT_EQ(c.data.size(), 28'672u);
    EXPECT_EQ(decodeFault(c.data), c.fault) << c.name;
  }
  // Calls decode() directly because this error comes from the parser and carries no contract case.
  EXPECT_ANY_THROW(MLXSpeechInput::decode("{not json"));
}

TEST(NeuralTTSInputsTest, ReadsStringsObjectsAndPayloads) {
  TaskAssignment task;
  task.inlineInputJSON = R"("  Hello  ")";
  NeuralTTSRunner::Inputs inputs = NeuralTTSRunner::parseInputs(task);
  EXPECT_EQ(inputs.text, "Hello");
  EXPECT_FALSE(inputs.voiceID);
  EXPECT_FLOAT_EQ(inputs.speed, 1.0f);

  // The payload's text wins over the outer "text", and its speed of 3 is clamped to 2.0.
  task.inlineInputJSON = R"({"text":"outer","payload":{"text":"Hi there","voice_id":"af_x","speed":3}})";
  inputs = NeuralTTSRunner::parseInputs(task);
  EXPECT_EQ(inputs.text, "Hi there");
  EXPECT_EQ(inputs.voiceID, "af_x");
  EXPECT_FLOAT_EQ(inputs.speed, 2.0f);

  task.inlineInputJSON = R"({"input":"From input","speed":0.1})";
  inputs = NeuralTTSRunner::parseInputs(task);
  EXPECT_EQ(inputs.text, "From input");
  EXPECT_FLOAT_EQ(inputs.speed, 0.5f);
}

TEST(NeuralTTSInputsTest, RefusesMissingAndUnrecognisedInput) {
  // Each call builds a fresh task, so no input carries over. "accepted" is the result when nothing
  // is thrown.
  const auto detail = [](std::optional<std::string> inline_) {
    TaskAssignment task;
    task.inlineInputJSON = std::move(inline_);
    try {
      NeuralTTSRunner::parseInputs(task);
    } catch (const RunnerError& error) {
      return error.detail();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(detail(std::nullopt), "input_rejected: neural_tts requires inline_input_json");
  // This and the next input are valid JSON, so they are refused for their parsed type, not by the
  // parse failure that shares the message.
  EXPECT_EQ(detail("[1]"), "input_rejected: neural_tts: unrecognized input shape");
  EXPECT_EQ(detail("42"), "input_rejected: neural_tts: unrecognized input shape");
}

}  // namespace speech_runner_inputs_test
}  // namespace tolvane
