#include "app/Execution/neural_tts_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using E = XPCNeuralTTSContractError;

std::string_view errorDomain(XPCNeuralTTSContractError) noexcept { return "XPCNeuralTTSContractError"; }

std::string_view errorDescription(XPCNeuralTTSContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "Neural TTS XPC request is malformed";
    case E::invalidTaskID: return "Neural TTS XPC request has an invalid task id";
    case E::invalidManifest: return "Neural TTS XPC request requires a bounded signed model manifest";
    case E::invalidText: return "Neural TTS text is empty or exceeds 64 KiB";
    case E::invalidVoice: return "Neural TTS voice id is invalid";
    case E::invalidSpeed: return "Neural TTS speed must be between 0.5 and 2.0";
    case E::outputTooLarge: return "Neural TTS output exceeds the 512 MiB worker limit";
    case E::malformedResponse: return "Neural TTS worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kRequestKeys[] = {"task_id", "signed_manifest_json", "text", "voice_id", "speed"};
constexpr contracts::AsciiClass kVoiceClass("A-Za-z0-9_");
}  // namespace

bool XPCNeuralTTSRequest::isVoiceID(std::string_view voiceID) noexcept {
  return contracts::matchesRun(voiceID, kVoiceClass, 1, 64);
}

XPCNeuralTTSRequest XPCNeuralTTSRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCNeuralTTSRequest>(data, kMaxRequestBytes, {kRequestKeys}, E::malformedRequest);
}

void XPCNeuralTTSRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(E::invalidTaskID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(E::invalidManifest);
  if (contracts::isBlank(text) || text.size() > kMaxTextBytes) raise(E::invalidText);
  if (!isVoiceID(voiceID)) raise(E::invalidVoice);
  if (!contracts::isInClosedRange(speed, 0.5, 2.0)) raise(E::invalidSpeed);
}

Json XPCNeuralTTSRequest::toJson() const {
  Json o{{"task_id", taskID}};
  contracts::putBytes(o, "signed_manifest_json", signedManifestJSON);
  o["text"] = text;
  o["voice_id"] = voiceID;
  o["speed"] = speed;
  return o;
}

XPCNeuralTTSRequest XPCNeuralTTSRequest::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), contracts::requireBytes(o, "signed_manifest_json"),
          json::requireString(o, "text"), json::requireString(o, "voice_id"), json::requireDouble(o, "speed")};
}

void XPCNeuralTTSResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && XPCNeuralTTSRequest::isVoiceID(voiceID) && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && contracts::isFinitePositive(outputSeconds) && characters >= 1 &&
               characters <= kMaxCharacters && contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) raise(E::malformedResponse);
}

Json XPCNeuralTTSResponse::toJson() const {
  return {{"task_id", taskID},
          {"voice_id", voiceID},
          {"output_bytes", outputBytes},
          {"output_seconds", outputSeconds},
          {"characters", characters},
          {"duration_seconds", durationSeconds}};
}

XPCNeuralTTSResponse XPCNeuralTTSResponse::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"),         json::requireString(o, "voice_id"),
          json::requireInt<std::int64_t>(o, "output_bytes"), json::requireDouble(o, "output_seconds"),
          json::requireInt<std::int64_t>(o, "characters"),   json::requireDouble(o, "duration_seconds")};
}

}  // namespace tolvane
