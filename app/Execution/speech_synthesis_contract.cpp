#include "app/Execution/speech_synthesis_contract.h"

#include <unicode/utf8.h>

#include "platform/unicode/unicode.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using E = XPCSpeechSynthesisContractError;

std::string_view errorDomain(XPCSpeechSynthesisContractError) noexcept { return "XPCSpeechSynthesisContractError"; }

std::string_view errorDescription(XPCSpeechSynthesisContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "speech-synthesis XPC request is malformed";
    case E::invalidTaskID: return "speech-synthesis XPC request has an invalid task id";
    case E::invalidInput: return "speech-synthesis XPC request has invalid text or voice options";
    case E::outputTooLarge: return "speech-synthesis result exceeds the bounded worker response";
    case E::malformedResponse: return "speech-synthesis worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kRequestKeys[] = {"task_id", "text", "voice_id", "rate"};

// No C0/C1 control and no line or paragraph separator; ill-formed UTF-8 fails
// too, since it could not name a voice.
bool hasOnlyPrintableScalars(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
  }
  return true;
}
}  // namespace

XPCSpeechSynthesisRequest XPCSpeechSynthesisRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCSpeechSynthesisRequest>(data, kMaxRequestBytes, {kRequestKeys},
                                                            E::malformedRequest);
}

void XPCSpeechSynthesisRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(E::invalidTaskID);
  bool valid = !text.empty() && unicode::graphemeCount(text) <= kMaxTextCharacters &&
               unicode::graphemeCount(voiceID) <= kMaxVoiceCharacters && hasOnlyPrintableScalars(voiceID) &&
               contracts::isInClosedRange(rate, 0.1, 0.6);
  if (!valid) raise(E::invalidInput);
}

Json XPCSpeechSynthesisRequest::toJson() const {
  return {{"task_id", taskID}, {"text", text}, {"voice_id", voiceID}, {"rate", rate}};
}

XPCSpeechSynthesisRequest XPCSpeechSynthesisRequest::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), json::requireString(o, "text"), json::requireString(o, "voice_id"),
          json::requireDouble(o, "rate")};
}

void XPCSpeechSynthesisResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && characterCount >= 1 &&
               characterCount <= kMaxCharacters;
  if (!valid) raise(E::malformedResponse);
}

Json XPCSpeechSynthesisResponse::toJson() const {
  return {{"task_id", taskID},
          {"inline_result_json", inlineResultJSON},
          {"duration_seconds", durationSeconds},
          {"character_count", characterCount}};
}

XPCSpeechSynthesisResponse XPCSpeechSynthesisResponse::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), json::requireString(o, "inline_result_json"),
          json::requireDouble(o, "duration_seconds"), json::requireInt<std::int64_t>(o, "character_count")};
}

}  // namespace tolvane
