#include "app/Execution/diarization_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using E = XPCDiarizationContractError;

std::string_view errorDomain(XPCDiarizationContractError) noexcept { return "XPCDiarizationContractError"; }

std::string_view errorDescription(XPCDiarizationContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "Diarization XPC request is malformed";
    case E::invalidTaskID: return "Diarization XPC request has an invalid task id";
    case E::invalidManifest: return "Diarization XPC request requires a bounded signed model manifest";
    case E::invalidInput: return "Diarization XPC request has an unsupported audio format";
    case E::invalidSpeakerCount: return "Diarization speaker count must be between 1 and 64";
    case E::inputTooLarge: return "input_rejected: diarization input exceeds the 500 MiB worker limit";
    case E::resultTooLarge: return "Diarization worker result exceeds the 4 MiB limit";
    case E::malformedResponse: return "Diarization worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kKeys[] = {"task_id", "signed_manifest_json", "file_extension"};
constexpr std::string_view kOptionalKeys[] = {"number_of_speakers"};
}  // namespace

XPCDiarizationRequest XPCDiarizationRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCDiarizationRequest>(data, kAudioRequestMaxBytes, {kKeys, kOptionalKeys},
                                                        E::malformedRequest);
}

void XPCDiarizationRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(E::invalidTaskID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(E::invalidManifest);
  if (!isSupportedAudioExtension(fileExtension)) raise(E::invalidInput);
  if (numberOfSpeakers && (*numberOfSpeakers < 1 || *numberOfSpeakers > 64)) raise(E::invalidSpeakerCount);
}

Json XPCDiarizationRequest::toJson() const {
  Json o{{"task_id", taskID}};
  contracts::putBytes(o, "signed_manifest_json", signedManifestJSON);
  o["file_extension"] = fileExtension;
  contracts::putOptional(o, "number_of_speakers", numberOfSpeakers);
  return o;
}

XPCDiarizationRequest XPCDiarizationRequest::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), contracts::requireBytes(o, "signed_manifest_json"),
          json::requireString(o, "file_extension"), json::optionalInt<std::int64_t>(o, "number_of_speakers")};
}

void XPCDiarizationResponse::validate() const {
  if (!contracts::isTaskID(taskID) || !contracts::isValidInlineResult(inlineResultJSON, kAudioResultMaxBytes) ||
      !contracts::isFiniteNonNegative(durationSeconds) || !contracts::isFinitePositive(audioSeconds))
    raise(E::malformedResponse);
}

Json XPCDiarizationResponse::toJson() const {
  return Json{{"task_id", taskID},
              {"inline_result_json", inlineResultJSON},
              {"duration_seconds", durationSeconds},
              {"audio_seconds", audioSeconds}};
}

XPCDiarizationResponse XPCDiarizationResponse::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), json::requireString(o, "inline_result_json"),
          json::requireDouble(o, "duration_seconds"), json::requireDouble(o, "audio_seconds")};
}

}  // namespace tolvane
