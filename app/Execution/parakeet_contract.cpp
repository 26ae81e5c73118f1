#include "app/Execution/parakeet_contract.h"

#include <algorithm>

namespace tolvane {

using contracts::Json;
using contracts::raise;
using E = XPCParakeetASRContractError;

std::string_view errorDomain(XPCParakeetASRContractError) noexcept { return "XPCParakeetASRContractError"; }

std::string_view errorDescription(XPCParakeetASRContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "Parakeet ASR XPC request is malformed";
    case E::invalidTaskID: return "Parakeet ASR XPC request has an invalid task id";
    case E::invalidModel: return "Parakeet ASR XPC request names an unsupported model";
    case E::invalidManifest: return "Parakeet ASR XPC request requires a bounded signed model manifest";
    case E::invalidInput: return "Parakeet ASR XPC request has an unsupported audio format";
    case E::invalidLanguage: return "Parakeet ASR XPC request has an invalid language hint";
    case E::inputTooLarge: return "input_rejected: Parakeet ASR input exceeds the 500 MiB worker limit";
    case E::resultTooLarge: return "Parakeet ASR worker result exceeds the 4 MiB limit";
    case E::executionTimedOut: return "provider_timeout: Parakeet ASR isolated execution exceeded its bounded deadline";
    case E::malformedResponse: return "Parakeet ASR worker returned an invalid response";
  }
  return {};
}

namespace {
constexpr std::string_view kKeys[] = {"task_id", "model_id", "signed_manifest_json", "file_extension"};
constexpr std::string_view kOptionalKeys[] = {"language"};
constexpr std::size_t kLanguageMaxBytes = 16;
}  // namespace

bool XPCParakeetASRRequest::isSupportedModel(std::string_view modelID) {
  return std::find(std::begin(supportedModelIDs), std::end(supportedModelIDs), modelID) != std::end(supportedModelIDs);
}

XPCParakeetASRRequest XPCParakeetASRRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCParakeetASRRequest>(data, kAudioRequestMaxBytes, {kKeys, kOptionalKeys},
                                                        E::malformedRequest);
}

void XPCParakeetASRRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(E::invalidTaskID);
  if (!isSupportedModel(modelID)) raise(E::invalidModel);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(E::invalidManifest);
  if (!isSupportedAudioExtension(fileExtension)) raise(E::invalidInput);
  if (language && (!contracts::isLanguageTag(*language, 1) || language->size() > kLanguageMaxBytes))
    raise(E::invalidLanguage);
}

Json XPCParakeetASRRequest::toJson() const {
  Json o{{"task_id", taskID}, {"model_id", modelID}};
  contracts::putBytes(o, "signed_manifest_json", signedManifestJSON);
  o["file_extension"] = fileExtension;
  contracts::putOptional(o, "language", language);
  return o;
}

XPCParakeetASRRequest XPCParakeetASRRequest::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), json::requireString(o, "model_id"),
          contracts::requireBytes(o, "signed_manifest_json"), json::requireString(o, "file_extension"),
          json::optionalString(o, "language")};
}

void XPCParakeetASRResponse::validate() const {
  if (!contracts::isTaskID(taskID) || !XPCParakeetASRRequest::isSupportedModel(modelID) ||
      !contracts::isValidInlineResult(inlineResultJSON, kAudioResultMaxBytes) ||
      !contracts::isFiniteNonNegative(durationSeconds) || !contracts::isFiniteNonNegative(audioSeconds))
    raise(E::malformedResponse);
}

Json XPCParakeetASRResponse::toJson() const {
  return Json{{"task_id", taskID},
              {"model_id", modelID},
              {"inline_result_json", inlineResultJSON},
              {"duration_seconds", durationSeconds},
              {"audio_seconds", audioSeconds}};
}

XPCParakeetASRResponse XPCParakeetASRResponse::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), json::requireString(o, "model_id"),
          json::requireString(o, "inline_result_json"), json::requireDouble(o, "duration_seconds"),
          json::requireDouble(o, "audio_seconds")};
}

}  // namespace tolvane
