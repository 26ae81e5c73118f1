/*
 * Defines the checks, error texts and JSON form of the speech request and response. One mapping
 * per record serves both toJson() and fromJson(), so a field added there is written and read
 * alike. The validate() methods raise a case of the contract error: the request names the rule
 * that failed, while the response reports a single case for any bad field.
 */
#include "app/Execution/mlx_speech_contract.h"

#include <cmath>

namespace tolvane {

using contracts::Json;
using contracts::raise;
using MLXSpeechError = XPCMLXSpeechContractError;

std::string_view errorDomain(XPCMLXSpeechContractError) noexcept { return "XPCMLXSpeechContractError"; }

std::string_view errorDescription(XPCMLXSpeechContractError e) noexcept {
  switch (e) {
    case MLXSpeechError::malformedRequest: return "MLX speech XPC request is malformed";
    case MLXSpeechError::invalidTaskID: return "MLX speech XPC request has an invalid task id";
    case MLXSpeechError::invalidManifest: return "MLX speech XPC request requires a bounded signed model manifest";
    case MLXSpeechError::invalidText: return "MLX speech text is empty or exceeds 4 KiB";
    case MLXSpeechError::invalidVoice: return "MLX speech voice id is invalid";
    case MLXSpeechError::invalidSpeed: return "MLX speech speed must be between 0.5 and 2.0";
    case MLXSpeechError::outputTooLarge: return "MLX speech output exceeds the 120-second worker limit";
    case MLXSpeechError::malformedResponse: return "MLX speech worker returned an invalid response";
  }
  // Reached only for a value outside the enumerators, such as a cast integer, and gives an empty
  // text.
  return {};
}

namespace {
// Both parameters are generic because encoding passes a const record and decoding fills a new one.
constexpr auto mapMLXSpeechRequest = [](auto& io, auto& r) {
  contracts::mapSpokenText(io, r);
  io.optional("resident_idle_seconds", r.residentIdleSeconds);
};

constexpr auto mapMLXSpeechResponse = [](auto& io, auto& r) {
  contracts::mapSpokenAudio(io, r);
  io.optional("resident_hit", r.residentHit);
};
}  // namespace

XPCMLXSpeechRequest XPCMLXSpeechRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCMLXSpeechRequest>(data, kMaxRequestBytes, mapMLXSpeechRequest, MLXSpeechError::malformedRequest);
}

// The first failing check decides the error, so a request with both a bad task id and a bad speed
// reports the task id. An idle time out of bounds has no case of its own and counts as malformed.
void XPCMLXSpeechRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(MLXSpeechError::invalidTaskID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(MLXSpeechError::invalidManifest);
  if (!contracts::isValidResidentIdleSeconds(residentIdleSeconds)) raise(MLXSpeechError::malformedRequest);
  // size() counts bytes, not characters, so text outside ASCII reaches the limit with fewer
  // characters.
  if (contracts::isBlank(text) || text.size() > kMaxTextBytes) raise(MLXSpeechError::invalidText);
  if (voiceID != kVoiceID) raise(MLXSpeechError::invalidVoice);
  if (!contracts::isInClosedRange(speed, kMinSpeed, kMaxSpeed)) raise(MLXSpeechError::invalidSpeed);
}

Json XPCMLXSpeechRequest::toJson() const { return record_mapping::encode(*this, mapMLXSpeechRequest); }

XPCMLXSpeechRequest XPCMLXSpeechRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCMLXSpeechRequest>(object, mapMLXSpeechRequest);
}

// Two bytes per sample after the header, with the sample count rounded to the nearest whole: a
// product of 2.5 samples becomes 3 and adds 6 bytes.
std::int64_t XPCMLXSpeechResponse::wavBytes(double seconds) noexcept {
  return kWavHeaderBytes + 2 * std::llround(seconds * static_cast<double>(kSampleRate));
}

// The byte count must equal the one derived from the duration, so a length off by a single sample
// is refused.
void XPCMLXSpeechResponse::validate() const {
  // Seconds are bounded before wavBytes() so the rounding cannot overflow.
  bool valid = contracts::isTaskID(taskID) && voiceID == XPCMLXSpeechRequest::kVoiceID && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && contracts::isFinitePositive(outputSeconds) &&
               outputSeconds <= kMaxOutputSeconds && outputBytes == wavBytes(outputSeconds) && characters >= 1 &&
               characters <= kMaxCharacters && contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) raise(MLXSpeechError::malformedResponse);
}

Json XPCMLXSpeechResponse::toJson() const { return record_mapping::encode(*this, mapMLXSpeechResponse); }

XPCMLXSpeechResponse XPCMLXSpeechResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCMLXSpeechResponse>(object, mapMLXSpeechResponse);
}

}  // namespace tolvane
