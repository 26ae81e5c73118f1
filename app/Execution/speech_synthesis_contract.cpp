/*
 * Turns speech-synthesis requests and responses into JSON and back, and enforces their limits. One
 * field mapping per record drives both directions. A request arriving as bytes passes the size cap
 * and strict decoding and is then validated, so a caller gets either a usable request or one
 * contract error. Responses have only a conversion from parsed JSON here, and their validate call
 * reports any breach as malformedResponse.
 */
#include "app/Execution/speech_synthesis_contract.h"

#include <unicode/utf8.h>

#include "platform/unicode/unicode.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using SpeechSynthesisError = XPCSpeechSynthesisContractError;

// The argument has no name because only its type matters: it selects this overload.
std::string_view errorDomain(XPCSpeechSynthesisContractError) noexcept { return "XPCSpeechSynthesisContractError"; }

std::string_view errorDescription(XPCSpeechSynthesisContractError e) noexcept {
  switch (e) {
    case SpeechSynthesisError::malformedRequest: return "speech-synthesis XPC request is malformed";
    case SpeechSynthesisError::invalidTaskID: return "speech-synthesis XPC request has an invalid task id";
    case SpeechSynthesisError::invalidInput: return "speech-synthesis XPC request has invalid text or voice options";
    case SpeechSynthesisError::outputTooLarge: return "speech-synthesis result exceeds the bounded worker response";
    case SpeechSynthesisError::malformedResponse: return "speech-synthesis worker returned an invalid response";
  }
  // Reached only if the value matches no enumerator, in which case the text is empty.
  return {};
}

namespace {
// No C0/C1 control and no line or paragraph separator; ill-formed UTF-8 fails
// too, since it could not name a voice.
bool hasOnlyPrintableScalars(std::string_view text) {
  // The ICU macro below works with signed 32-bit offsets, hence the conversion.
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // The macro moves i past the whole sequence and sets c to a negative number if it is
    // ill-formed.
    U8_NEXT(text.data(), i, length, c);
    // The first comparison therefore catches ill-formed input as well as C0 controls. An empty
    // string never gets here and passes.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
  }
  return true;
}

// Encoding and decoding share this mapping, so the names and order of the keys cannot drift apart.
constexpr auto mapSpeechSynthesisRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("text", r.text);
  io.required("voice_id", r.voiceID);
  io.required("rate", r.rate);
};

constexpr auto mapSpeechSynthesisResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("character_count", r.characterCount);
};
}  // namespace

XPCSpeechSynthesisRequest XPCSpeechSynthesisRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCSpeechSynthesisRequest>(data, kMaxRequestBytes, mapSpeechSynthesisRequest,
                                                            SpeechSynthesisError::malformedRequest);
}

void XPCSpeechSynthesisRequest::validate() const {
  // The task id is checked first and has its own error. A request with several faults reports this
  // one.
  if (!contracts::isTaskID(taskID)) raise(SpeechSynthesisError::invalidTaskID);
  // Lengths count graphemes, not bytes. The voice may be empty but the text may not.
  bool valid = !text.empty() && unicode::graphemeCount(text) <= kMaxTextCharacters &&
               unicode::graphemeCount(voiceID) <= kMaxVoiceCharacters && hasOnlyPrintableScalars(voiceID) &&
               contracts::isInClosedRange(rate, 0.1, 0.6);
  if (!valid) raise(SpeechSynthesisError::invalidInput);
}

Json XPCSpeechSynthesisRequest::toJson() const { return record_mapping::encode(*this, mapSpeechSynthesisRequest); }

XPCSpeechSynthesisRequest XPCSpeechSynthesisRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCSpeechSynthesisRequest>(object, mapSpeechSynthesisRequest);
}

void XPCSpeechSynthesisResponse::validate() const {
  // The count starts at 1 because a valid request never has empty text.
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds) && characterCount >= 1 &&
               characterCount <= kMaxCharacters;
  if (!valid) raise(SpeechSynthesisError::malformedResponse);
}

Json XPCSpeechSynthesisResponse::toJson() const { return record_mapping::encode(*this, mapSpeechSynthesisResponse); }

XPCSpeechSynthesisResponse XPCSpeechSynthesisResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCSpeechSynthesisResponse>(object, mapSpeechSynthesisResponse);
}

}  // namespace tolvane
