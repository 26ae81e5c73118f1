/*
 * Converts transcode job requests and responses to and from JSON and enforces their limits on
 * codec, bit rate and output size. One mapping lambda per record serves both toJson and fromJson,
 * which keeps the two directions in step. A request enters through decode, which applies a byte
 * cap as well as the field rules, and a response is checked through validate. The bit rate is
 * mandatory in a request but may be missing from a "prores" response.
 */
#include "app/Execution/video_transcode_contract.h"

namespace tolvane {

using VTTranscodeError = XPCVTTranscodeContractError;

std::string_view errorDomain(XPCVTTranscodeContractError) noexcept { return "XPCVTTranscodeContractError"; }

std::string_view errorDescription(XPCVTTranscodeContractError e) noexcept {
  switch (e) {
    case VTTranscodeError::malformedRequest: return "VideoToolbox transcode XPC request is malformed";
    case VTTranscodeError::invalidTaskID: return "VideoToolbox transcode XPC request has an invalid task id";
    case VTTranscodeError::invalidInput: return "VideoToolbox transcode XPC request has invalid input";
    case VTTranscodeError::inputTooLarge: return "input_rejected: Video input exceeds the 2 GiB worker limit";
    case VTTranscodeError::outputTooLarge: return "result_rejected: Video output exceeds the 4 GiB worker limit";
    case VTTranscodeError::malformedResponse: return "VideoToolbox transcode worker returned an invalid response";
    case VTTranscodeError::unavailableHardware: return "VideoToolbox hardware encoder is unavailable";
    case VTTranscodeError::executionFailed: return "VideoToolbox transcode worker failed";
  }
  // Only a value outside the enumerators gets here, and it yields an empty description.
  return {};
}

namespace {
// The match is exact, so "H264" is refused.
bool isCodec(std::string_view codec) { return codec == "h264" || codec == "hevc" || codec == "prores"; }
// Both ends are included: 250 and 100,000 pass, 249 and 100,001 fail.
bool isBitrate(std::int64_t kbps) {
  return kbps >= XPCVTTranscodeRequest::kMinBitrateKbps && kbps <= XPCVTTranscodeRequest::kMaxBitrateKbps;
}

// The bit rate is required for every codec, "prores" included; leaving it out is malformedRequest
// rather than invalidInput.
constexpr auto mapVTTranscodeRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("codec", r.codec);
  io.required("bitrate_kbps", r.bitrateKbps);
};

constexpr auto mapVTTranscodeResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("codec", r.codec);
  // An empty bit rate is left out of the output altogether, and on reading, a missing key and an
  // explicit null both give an empty optional.
  io.optional("bitrate_kbps", r.bitrateKbps);
  io.required("output_bytes", r.outputBytes);
  io.required("output_seconds", r.outputSeconds);
  io.required("duration_seconds", r.durationSeconds);
};
}  // namespace

XPCVTTranscodeRequest XPCVTTranscodeRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCVTTranscodeRequest>(data, kMaxRequestBytes, mapVTTranscodeRequest,
                                                        VTTranscodeError::malformedRequest);
}

void XPCVTTranscodeRequest::validate() const {
  if (!contracts::isTaskID(taskID)) contracts::raise(VTTranscodeError::invalidTaskID);
  // The bit rate range applies whatever the codec, so "prores" at 249 is refused too.
  if (!isCodec(codec) || !isBitrate(bitrateKbps)) contracts::raise(VTTranscodeError::invalidInput);
}

contracts::Json XPCVTTranscodeRequest::toJson() const { return record_mapping::encode(*this, mapVTTranscodeRequest); }

XPCVTTranscodeRequest XPCVTTranscodeRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCVTTranscodeRequest>(object, mapVTTranscodeRequest);
}

void XPCVTTranscodeResponse::validate() const {
  // A bit rate that is present must be in range for any codec; one that is absent is accepted only
  // for "prores". Testing for presence first also keeps the dereference from touching an empty
  // optional. An output of 0 bytes is refused, while one of exactly kMaxOutputBytes passes.
  bool valid = contracts::isTaskID(taskID) && isCodec(codec) &&
               (bitrateKbps ? isBitrate(*bitrateKbps) : codec == "prores") && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && contracts::isFiniteNonNegative(outputSeconds) &&
               contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) contracts::raise(VTTranscodeError::malformedResponse);
}

contracts::Json XPCVTTranscodeResponse::toJson() const { return record_mapping::encode(*this, mapVTTranscodeResponse); }

XPCVTTranscodeResponse XPCVTTranscodeResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCVTTranscodeResponse>(object, mapVTTranscodeResponse);
}

}  // namespace tolvane
