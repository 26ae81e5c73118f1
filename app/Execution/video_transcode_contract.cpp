#include "app/Execution/video_transcode_contract.h"

namespace tolvane {

using E = XPCVTTranscodeContractError;

std::string_view errorDomain(XPCVTTranscodeContractError) noexcept { return "XPCVTTranscodeContractError"; }

std::string_view errorDescription(XPCVTTranscodeContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "VideoToolbox transcode XPC request is malformed";
    case E::invalidTaskID: return "VideoToolbox transcode XPC request has an invalid task id";
    case E::invalidInput: return "VideoToolbox transcode XPC request has invalid input";
    case E::inputTooLarge: return "input_rejected: Video input exceeds the 2 GiB worker limit";
    case E::outputTooLarge: return "result_rejected: Video output exceeds the 4 GiB worker limit";
    case E::malformedResponse: return "VideoToolbox transcode worker returned an invalid response";
    case E::unavailableHardware: return "VideoToolbox hardware encoder is unavailable";
    case E::executionFailed: return "VideoToolbox transcode worker failed";
  }
  return {};
}

namespace {
constexpr std::string_view kRequestKeys[] = {"task_id", "codec", "bitrate_kbps"};

bool isCodec(std::string_view codec) { return codec == "h264" || codec == "hevc" || codec == "prores"; }
bool isBitrate(std::int64_t kbps) {
  return kbps >= XPCVTTranscodeRequest::kMinBitrateKbps && kbps <= XPCVTTranscodeRequest::kMaxBitrateKbps;
}
}  // namespace

XPCVTTranscodeRequest XPCVTTranscodeRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCVTTranscodeRequest>(data, kMaxRequestBytes, {kRequestKeys}, E::malformedRequest);
}

void XPCVTTranscodeRequest::validate() const {
  if (!contracts::isTaskID(taskID)) contracts::raise(E::invalidTaskID);
  if (!isCodec(codec) || !isBitrate(bitrateKbps)) contracts::raise(E::invalidInput);
}

contracts::Json XPCVTTranscodeRequest::toJson() const {
  return {{"task_id", taskID}, {"codec", codec}, {"bitrate_kbps", bitrateKbps}};
}

XPCVTTranscodeRequest XPCVTTranscodeRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "codec"),
          json::requireInt<std::int64_t>(object, "bitrate_kbps")};
}

void XPCVTTranscodeResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && isCodec(codec) &&
               (bitrateKbps ? isBitrate(*bitrateKbps) : codec == "prores") && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && contracts::isFiniteNonNegative(outputSeconds) &&
               contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCVTTranscodeResponse::toJson() const {
  contracts::Json object = {{"task_id", taskID}, {"codec", codec}};
  contracts::putOptional(object, "bitrate_kbps", bitrateKbps);
  object["output_bytes"] = outputBytes;
  object["output_seconds"] = outputSeconds;
  object["duration_seconds"] = durationSeconds;
  return object;
}

XPCVTTranscodeResponse XPCVTTranscodeResponse::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"),
          json::requireString(object, "codec"),
          json::optionalInt<std::int64_t>(object, "bitrate_kbps"),
          json::requireInt<std::int64_t>(object, "output_bytes"),
          json::requireDouble(object, "output_seconds"),
          json::requireDouble(object, "duration_seconds")};
}

}  // namespace tolvane
