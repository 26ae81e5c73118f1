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
constexpr std::size_t kLanguageMaxBytes = 16;
}  // namespace

bool XPCParakeetASRRequest::isSupportedModel(std::string_view modelID) {
  return std::find(std::begin(supportedModelIDs), std::end(supportedModelIDs), modelID) != std::end(supportedModelIDs);
}

namespace {
constexpr auto mapParakeetASRRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("file_extension", r.fileExtension);
  io.optional("language", r.language);
};

constexpr auto mapParakeetASRResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("audio_seconds", r.audioSeconds);
};
}  // namespace

XPCParakeetASRRequest XPCParakeetASRRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCParakeetASRRequest>(data, kAudioRequestMaxBytes, mapParakeetASRRequest,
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

Json XPCParakeetASRRequest::toJson() const { return record_mapping::encode(*this, mapParakeetASRRequest); }

XPCParakeetASRRequest XPCParakeetASRRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCParakeetASRRequest>(object, mapParakeetASRRequest);
}

void XPCParakeetASRResponse::validate() const {
  if (!contracts::isTaskID(taskID) || !XPCParakeetASRRequest::isSupportedModel(modelID) ||
      !contracts::isValidInlineResult(inlineResultJSON, kAudioResultMaxBytes) ||
      !contracts::isFiniteNonNegative(durationSeconds) || !contracts::isFiniteNonNegative(audioSeconds))
    raise(E::malformedResponse);
}

Json XPCParakeetASRResponse::toJson() const { return record_mapping::encode(*this, mapParakeetASRResponse); }

XPCParakeetASRResponse XPCParakeetASRResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCParakeetASRResponse>(object, mapParakeetASRResponse);
}

}  // namespace tolvane
