// What the speech runners read from an assignment before anything else runs:
// the array-library request ("kokoro_tts": model, text, voice and speed in a
// small JSON object, checked with the contract's rules) and the neural
// request ("neural_tts": a bare JSON string, or an object's text, voice and
// speed).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/task_assignment.h"

namespace tolvane {

struct MLXSpeechInput {
  static constexpr std::size_t kMaxBytes = 28'672;

  std::string text;
  std::string voiceID;
  double speed = 1.0;

  // An object, or its "payload" object when it has one, holding only "model"
  // (exactly "kokoro-82m-mlx"), "text", "voice_id" and an optional numeric
  // "speed"; then the contract's text, voice and speed rules. Throws
  // XPCMLXSpeechContractError (malformedRequest, invalidText, invalidVoice,
  // invalidSpeed) or the JSON reader's error for undecodable bytes.
  static MLXSpeechInput decode(std::string_view data);
};

namespace NeuralTTSRunner {

struct Inputs {
  std::string text;  // trimmed
  std::optional<std::string> voiceID;
  float speed = 1.0f;  // clamped to 0.5...2.0
};

// The task's inline JSON: a string is the text; an object (its "payload"
// object when it has one) gives "text", else "input", "voice_id" and
// "speed". RunnerError executionFailed "input_rejected: neural_tts requires
// inline_input_json" without inline input, "input_rejected: neural_tts:
// unrecognized input shape" for anything else.
Inputs parseInputs(const TaskAssignment& task);

}  // namespace NeuralTTSRunner
}  // namespace tolvane
