/*
 * Turns the JSON that comes with a speech task into typed values, through two readers that differ
 * in strictness. The first refuses unknown keys and a mistyped speed, then has the contract judge
 * the values. The second ignores what it does not know and falls back to defaults. Both read a
 * "payload" object when there is one.
 */
#include "app/Runners/speech_runner_inputs.h"

#include <algorithm>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/mlx_speech_contract.h"
#include "app/Runners/runner_error.h"
#include "platform/json/strict_json.h"

namespace tolvane {

MLXSpeechInput MLXSpeechInput::decode(std::string_view data) {
  using Error = XPCMLXSpeechContractError;
  // Checked before parsing, so an oversized request costs no parse.
  if (data.size() > kMaxBytes) contracts::raise(Error::malformedRequest);
  const json::Json parsed = json::parse(data);
  if (!parsed.is_object()) contracts::raise(Error::malformedRequest);
  const auto payload = parsed.find("payload");
  // Keys beside a payload object are not examined. A payload of another type leaves the outer
  // object in use, where "payload" is then refused as an unknown key.
  const json::Json& object = payload != parsed.end() && payload->is_object() ? *payload : parsed;
  for (const auto& [key, value] : object.items()) {
    if (key != "model" && key != "text" && key != "voice_id" && key != "speed") contracts::raise(Error::malformedRequest);
  }
  const auto text = [&](const char* key) -> std::string {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) contracts::raise(Error::malformedRequest);
    return it->get<std::string>();
  };
  if (text("model") != "kokoro-82m-mlx") contracts::raise(Error::malformedRequest);
  MLXSpeechInput input;
  input.text = text("text");
  input.voiceID = text("voice_id");
  if (const auto speed = object.find("speed"); speed != object.end()) {
    if (!speed->is_number()) contracts::raise(Error::invalidSpeed);  // booleans and null too
    input.speed = speed->get<double>();
  }
  // The task ID and the one-byte manifest are constants, so only the text, voice and speed vary
  // between calls to validate().
  XPCMLXSpeechRequest probe;
  probe.taskID = "input_validation";
  probe.signedManifestJSON = std::string(1, '\x01');
  probe.text = input.text;
  probe.voiceID = input.voiceID;
  probe.speed = input.speed;
  probe.validate();
  return input;
}

namespace NeuralTTSRunner {

Inputs parseInputs(const TaskAssignment& task) {
  if (!task.inlineInputJSON) throw RunnerError::executionFailed("input_rejected: neural_tts requires inline_input_json");
  json::Json parsed;
  try {
    parsed = json::parse(*task.inlineInputJSON);
  } catch (const std::exception&) {
    throw RunnerError::executionFailed("input_rejected: neural_tts: unrecognized input shape");
  }
  Inputs inputs;
  if (parsed.is_string()) {
    inputs.text = contracts::trimmed(parsed.get<std::string>());
    return inputs;
  }
  if (!parsed.is_object()) throw RunnerError::executionFailed("input_rejected: neural_tts: unrecognized input shape");
  const auto payload = parsed.find("payload");
  const json::Json& object = payload != parsed.end() && payload->is_object() ? *payload : parsed;
  const auto string = [&](const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing or non-string "text" falls through to "input": {"text":5,"input":"Hi"} gives "Hi".
  // With neither key the text is empty, which is not an error here.
  inputs.text = contracts::trimmed(string("text").value_or(string("input").value_or("")));
  inputs.voiceID = string("voice_id");
  // A speed that is not a number is ignored and stays 1.0; 3 becomes 2.0 and 0.1 becomes 0.5.
  if (const auto speed = object.find("speed"); speed != object.end() && speed->is_number())
    inputs.speed = static_cast<float>(std::clamp(speed->get<double>(), 0.5, 2.0));
  return inputs;
}

}  // namespace NeuralTTSRunner
}  // namespace tolvane
