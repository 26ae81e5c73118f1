/*
 * Implements the checks and the JSON form of the neural speech request and response. decode() is
 * the strict way in for request bytes: it applies the size cap and the mapping, then the field
 * rules of validate(). fromJson() just maps an already parsed object and calls no validate()
 * itself. Both records share the voice id rule, and their key mappings come from the common
 * contract code.
 */
#include "app/Execution/neural_tts_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using NeuralTTSError = XPCNeuralTTSContractError;

std::string_view errorDomain(XPCNeuralTTSContractError) noexcept { return "XPCNeuralTTSContractError"; }

std::string_view errorDescription(XPCNeuralTTSContractError e) noexcept {
  switch (e) {
    case NeuralTTSError::malformedRequest: return "Neural TTS XPC request is malformed";
    case NeuralTTSError::invalidTaskID: return "Neural TTS XPC request has an invalid task id";
    case NeuralTTSError::invalidManifest: return "Neural TTS XPC request requires a bounded signed model manifest";
    case NeuralTTSError::invalidText: return "Neural TTS text is empty or exceeds 64 KiB";
    case NeuralTTSError::invalidVoice: return "Neural TTS voice id is invalid";
    case NeuralTTSError::invalidSpeed: return "Neural TTS speed must be between 0.5 and 2.0";
    case NeuralTTSError::outputTooLarge: return "Neural TTS output exceeds the 512 MiB worker limit";
    case NeuralTTSError::malformedResponse: return "Neural TTS worker returned an invalid response";
  }
  return {};
}

namespace {
// The hyphen is not in the class, so "af_heart" matches and "af-heart" does not.
constexpr contracts::AsciiClass kVoiceClass("A-Za-z0-9_");
}  // namespace

bool XPCNeuralTTSRequest::isVoiceID(std::string_view voiceID) noexcept {
  // The whole id has to match, with 1 to 64 characters, so an empty id or one ending in a line
  // break fails.
  return contracts::matchesRun(voiceID, kVoiceClass, 1, 64);
}

namespace {
// These are shared mappings, so an edit to them in contracts changes this job's wire form too.
constexpr auto mapNeuralTTSRequest = contracts::mapSpokenText;
constexpr auto mapNeuralTTSResponse = contracts::mapSpokenAudio;
}  // namespace

XPCNeuralTTSRequest XPCNeuralTTSRequest::decode(std::string_view data) {
  // An oversized body, broken JSON, an unknown key and a wrong type all surface as
  // malformedRequest; a field that breaks a rule keeps its own error.
  return contracts::decodeStrict<XPCNeuralTTSRequest>(data, kMaxRequestBytes, mapNeuralTTSRequest, NeuralTTSError::malformedRequest);
}

void XPCNeuralTTSRequest::validate() const {
  // The first failing check decides the error, so a request with task id "t.1" and voice
  // "bad-voice" reports invalidTaskID.
  if (!contracts::isTaskID(taskID)) raise(NeuralTTSError::invalidTaskID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(NeuralTTSError::invalidManifest);
  // size() counts bytes, including any surrounding whitespace.
  if (contracts::isBlank(text) || text.size() > kMaxTextBytes) raise(NeuralTTSError::invalidText);
  if (!isVoiceID(voiceID)) raise(NeuralTTSError::invalidVoice);
  if (!contracts::isInClosedRange(speed, 0.5, 2.0)) raise(NeuralTTSError::invalidSpeed);
}

Json XPCNeuralTTSRequest::toJson() const { return record_mapping::encode(*this, mapNeuralTTSRequest); }

XPCNeuralTTSRequest XPCNeuralTTSRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCNeuralTTSRequest>(object, mapNeuralTTSRequest);
}

void XPCNeuralTTSResponse::validate() const {
  // Nothing here ties the byte count to the seconds: 48,044 bytes with 1e9 seconds is valid. Zero
  // bytes, seconds or characters are refused, while a duration of zero passes.
  bool valid = contracts::isTaskID(taskID) && XPCNeuralTTSRequest::isVoiceID(voiceID) && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && contracts::isFinitePositive(outputSeconds) && characters >= 1 &&
               characters <= kMaxCharacters && contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) raise(NeuralTTSError::malformedResponse);
}

Json XPCNeuralTTSResponse::toJson() const { return record_mapping::encode(*this, mapNeuralTTSResponse); }

XPCNeuralTTSResponse XPCNeuralTTSResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCNeuralTTSResponse>(object, mapNeuralTTSResponse);
}

}  // namespace tolvane
