/*
 * Holds the JSON mapping and value checks for the audio normalize and denoise requests and for the
 * response they share. One mapping per record lists its keys and serves both directions, so
 * encoding and decoding cannot drift apart. The static decode() functions take raw request text
 * with a byte cap, while fromJson() starts from an already parsed object. Value rules live in
 * validate(), which raises an AudioDSPError instead of returning a result.
 */
#include "app/Execution/audio_processing_contract.h"

namespace tolvane {

using AudioDSPError = XPCAudioDSPContractError;

std::string_view errorDomain(XPCAudioDSPContractError) noexcept { return "XPCAudioDSPContractError"; }

// The switch has no default, which lets the compiler warn when a new error lacks a text. The empty
// view after it covers a value outside the enum.
std::string_view errorDescription(XPCAudioDSPContractError e) noexcept {
  switch (e) {
    case AudioDSPError::malformedRequest: return "Audio DSP XPC request is malformed";
    case AudioDSPError::invalidInput: return "Audio DSP XPC request has invalid input";
    case AudioDSPError::inputTooLarge: return "input_rejected: audio input exceeds the 512 MiB worker limit";
    case AudioDSPError::outputTooLarge: return "result_rejected: audio output exceeds the 512 MiB worker limit";
    case AudioDSPError::malformedResponse: return "Audio DSP worker returned an invalid response";
    case AudioDSPError::executionFailed: return "Audio DSP worker failed";
  }
  return {};
}

namespace {

// Used for both the request's target and the one echoed in the response, so the two sides keep the
// same limits.
bool isTargetLufs(double v) { return contracts::isInClosedRange(v, -36, -8); }
bool isStrength(double v) { return contracts::isInClosedRange(v, 0.1, 3.0); }
// An absent value fails as well, which makes this a check for presence and finiteness in one.
bool isFiniteValue(const std::optional<double>& v) { return v && contracts::isFinite(*v); }

// A normalize response must carry its own five figures and neither of the denoise ones. For
// peakLimited the test is presence, so a reported false is valid.
bool normalizeFiguresValid(const XPCAudioDSPResponse& r) {
  return isFiniteValue(r.inputLufs) && isFiniteValue(r.outputLufs) && isFiniteValue(r.gainAppliedDb) &&
         r.peakLimited.has_value() && r.targetLufs && isTargetLufs(*r.targetLufs) && !r.noiseFloorDb && !r.strength;
}

// The mirror image of the normalize check: a noise floor of -60 with strength 1.0 passes, but
// adding a target_lufs makes the response invalid. A new figure must be added to both checks to
// keep the two sets exclusive.
bool denoiseFiguresValid(const XPCAudioDSPResponse& r) {
  return isFiniteValue(r.noiseFloorDb) && r.strength && isStrength(*r.strength) && !r.inputLufs && !r.outputLufs &&
         !r.gainAppliedDb && !r.peakLimited && !r.targetLufs;
}

// The parameters are generic so that the same lambda accepts a const record when encoding and a
// mutable one when decoding.
constexpr auto mapAudioNormalizeRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("target_lufs", r.targetLufs);
  io.required("true_peak_db", r.truePeakDb);
};

constexpr auto mapAudioDenoiseRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("strength", r.strength);
};

// The first five keys belong to both operations. The others are optional here because the mapping
// does not know which operation applies; validate() later demands the right set.
constexpr auto mapAudioDSPResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("operation", r.operation);
  io.required("output_bytes", r.outputBytes);
  io.required("duration_seconds", r.durationSeconds);
  io.required("audio_seconds", r.audioSeconds);
  io.optional("input_lufs", r.inputLufs);
  io.optional("output_lufs", r.outputLufs);
  io.optional("gain_applied_db", r.gainAppliedDb);
  io.optional("peak_limited", r.peakLimited);
  io.optional("target_lufs", r.targetLufs);
  io.optional("noise_floor_db", r.noiseFloorDb);
  io.optional("strength", r.strength);
};
}  // namespace

// Text that does not decode is reported as malformedRequest, while values outside their limits
// raise invalidInput in validate(), so a caller can tell the two apart.
XPCAudioNormalizeRequest XPCAudioNormalizeRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCAudioNormalizeRequest>(data, kMaxRequestBytes, mapAudioNormalizeRequest,
                                                           AudioDSPError::malformedRequest);
}

void XPCAudioNormalizeRequest::validate() const {
  if (!contracts::isTaskID(taskID) || !isTargetLufs(targetLufs) || !contracts::isInClosedRange(truePeakDb, -6, 0))
    contracts::raise(AudioDSPError::invalidInput);
}

contracts::Json XPCAudioNormalizeRequest::toJson() const {
  return record_mapping::encode(*this, mapAudioNormalizeRequest);
}

XPCAudioNormalizeRequest XPCAudioNormalizeRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCAudioNormalizeRequest>(object, mapAudioNormalizeRequest);
}

XPCAudioDenoiseRequest XPCAudioDenoiseRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCAudioDenoiseRequest>(data, kMaxRequestBytes, mapAudioDenoiseRequest,
                                                         AudioDSPError::malformedRequest);
}

// Strength has the same limits here as in denoiseFiguresValid(), so a strength accepted in a
// request can be echoed in the response.
void XPCAudioDenoiseRequest::validate() const {
  if (!contracts::isTaskID(taskID) || !isStrength(strength)) contracts::raise(AudioDSPError::invalidInput);
}

contracts::Json XPCAudioDenoiseRequest::toJson() const { return record_mapping::encode(*this, mapAudioDenoiseRequest); }

XPCAudioDenoiseRequest XPCAudioDenoiseRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCAudioDenoiseRequest>(object, mapAudioDenoiseRequest);
}

void XPCAudioDSPResponse::validate() const {
  // The operation is tested before the choice at the end, and && stops at the first failure, so an
  // unknown operation never reaches the denoise check. An output of 0 bytes is invalid, but
  // durations of 0 seconds are allowed.
  bool valid = contracts::isTaskID(taskID) &&
               (operation == kAudioNormalizeOperation || operation == kAudioDenoiseOperation) && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && contracts::isFiniteNonNegative(durationSeconds) &&
               contracts::isFiniteNonNegative(audioSeconds) && audioSeconds <= kMaxAudioSeconds &&
               (operation == kAudioNormalizeOperation ? normalizeFiguresValid(*this) : denoiseFiguresValid(*this));
  // All failures share one error, since a bad response points to the worker and not to the
  // caller's input.
  if (!valid) contracts::raise(AudioDSPError::malformedResponse);
}

contracts::Json XPCAudioDSPResponse::toJson() const { return record_mapping::encode(*this, mapAudioDSPResponse); }

XPCAudioDSPResponse XPCAudioDSPResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCAudioDSPResponse>(object, mapAudioDSPResponse);
}

}  // namespace tolvane
