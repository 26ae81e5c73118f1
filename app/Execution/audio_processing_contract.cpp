#include "app/Execution/audio_processing_contract.h"

namespace tolvane {

using E = XPCAudioDSPContractError;

std::string_view errorDomain(XPCAudioDSPContractError) noexcept { return "XPCAudioDSPContractError"; }

std::string_view errorDescription(XPCAudioDSPContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "Audio DSP XPC request is malformed";
    case E::invalidInput: return "Audio DSP XPC request has invalid input";
    case E::inputTooLarge: return "input_rejected: audio input exceeds the 512 MiB worker limit";
    case E::outputTooLarge: return "result_rejected: audio output exceeds the 512 MiB worker limit";
    case E::malformedResponse: return "Audio DSP worker returned an invalid response";
    case E::executionFailed: return "Audio DSP worker failed";
  }
  return {};
}

namespace {

constexpr std::string_view kNormalizeKeys[] = {"task_id", "target_lufs", "true_peak_db"};
constexpr std::string_view kDenoiseKeys[] = {"task_id", "strength"};

bool isTargetLufs(double v) { return contracts::isInClosedRange(v, -36, -8); }
bool isStrength(double v) { return contracts::isInClosedRange(v, 0.1, 3.0); }
bool isFiniteValue(const std::optional<double>& v) { return v && contracts::isFinite(*v); }

bool normalizeFiguresValid(const XPCAudioDSPResponse& r) {
  return isFiniteValue(r.inputLufs) && isFiniteValue(r.outputLufs) && isFiniteValue(r.gainAppliedDb) &&
         r.peakLimited.has_value() && r.targetLufs && isTargetLufs(*r.targetLufs) && !r.noiseFloorDb && !r.strength;
}

bool denoiseFiguresValid(const XPCAudioDSPResponse& r) {
  return isFiniteValue(r.noiseFloorDb) && r.strength && isStrength(*r.strength) && !r.inputLufs && !r.outputLufs &&
         !r.gainAppliedDb && !r.peakLimited && !r.targetLufs;
}

}  // namespace

XPCAudioNormalizeRequest XPCAudioNormalizeRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCAudioNormalizeRequest>(data, kMaxRequestBytes, {kNormalizeKeys},
                                                           E::malformedRequest);
}

void XPCAudioNormalizeRequest::validate() const {
  if (!contracts::isTaskID(taskID) || !isTargetLufs(targetLufs) || !contracts::isInClosedRange(truePeakDb, -6, 0))
    contracts::raise(E::invalidInput);
}

contracts::Json XPCAudioNormalizeRequest::toJson() const {
  return {{"task_id", taskID}, {"target_lufs", targetLufs}, {"true_peak_db", truePeakDb}};
}

XPCAudioNormalizeRequest XPCAudioNormalizeRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireDouble(object, "target_lufs"),
          json::requireDouble(object, "true_peak_db")};
}

XPCAudioDenoiseRequest XPCAudioDenoiseRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCAudioDenoiseRequest>(data, kMaxRequestBytes, {kDenoiseKeys}, E::malformedRequest);
}

void XPCAudioDenoiseRequest::validate() const {
  if (!contracts::isTaskID(taskID) || !isStrength(strength)) contracts::raise(E::invalidInput);
}

contracts::Json XPCAudioDenoiseRequest::toJson() const { return {{"task_id", taskID}, {"strength", strength}}; }

XPCAudioDenoiseRequest XPCAudioDenoiseRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireDouble(object, "strength")};
}

void XPCAudioDSPResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) &&
               (operation == kAudioNormalizeOperation || operation == kAudioDenoiseOperation) && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && contracts::isFiniteNonNegative(durationSeconds) &&
               contracts::isFiniteNonNegative(audioSeconds) && audioSeconds <= kMaxAudioSeconds &&
               (operation == kAudioNormalizeOperation ? normalizeFiguresValid(*this) : denoiseFiguresValid(*this));
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCAudioDSPResponse::toJson() const {
  contracts::Json object = {{"task_id", taskID},
                            {"operation", operation},
                            {"output_bytes", outputBytes},
                            {"duration_seconds", durationSeconds},
                            {"audio_seconds", audioSeconds}};
  contracts::putOptional(object, "input_lufs", inputLufs);
  contracts::putOptional(object, "output_lufs", outputLufs);
  contracts::putOptional(object, "gain_applied_db", gainAppliedDb);
  contracts::putOptional(object, "peak_limited", peakLimited);
  contracts::putOptional(object, "target_lufs", targetLufs);
  contracts::putOptional(object, "noise_floor_db", noiseFloorDb);
  contracts::putOptional(object, "strength", strength);
  return object;
}

XPCAudioDSPResponse XPCAudioDSPResponse::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"),
          json::requireString(object, "operation"),
          json::requireInt<std::int64_t>(object, "output_bytes"),
          json::requireDouble(object, "duration_seconds"),
          json::requireDouble(object, "audio_seconds"),
          json::optionalDouble(object, "input_lufs"),
          json::optionalDouble(object, "output_lufs"),
          json::optionalDouble(object, "gain_applied_db"),
          json::optionalBool(object, "peak_limited"),
          json::optionalDouble(object, "target_lufs"),
          json::optionalDouble(object, "noise_floor_db"),
          json::optionalDouble(object, "strength")};
}

}  // namespace tolvane
