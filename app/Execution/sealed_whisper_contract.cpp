/*
 * Ties the two Whisper job kinds to the shared sealed-audio code: it supplies their error texts,
 * manifest rules, JSON key mappings and unpack steps. Both unpack methods hand a magic, a header
 * mapping and a small builder to unpackAudio, which reads the bundle and calls the builder with
 * the parsed header. The kinds differ in workload id, magic, file prefix, error type and the extra
 * "format" key. The same mappings also write the headers, so reading and writing cannot drift
 * apart.
 */
#include "app/Execution/sealed_whisper_contract.h"


namespace tolvane {

using contracts::Json;
using contracts::raise;
namespace fs = std::filesystem;

std::string_view errorDomain(SealedXPCWhisperError) noexcept { return "SealedXPCWhisperError"; }
std::string_view errorDescription(SealedXPCWhisperError e) noexcept {
  using E = SealedXPCWhisperError;
  switch (e) {
    case E::malformedRequest: return "Sealed Whisper request is malformed";
    case E::manifestMismatch: return "Sealed execution manifest does not match the Whisper job";
    case E::invalidInput: return "Sealed Whisper input is invalid";
    case E::malformedResponse: return "Sealed Whisper response is malformed";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new enumerator has no text.
  return {};
}
std::string_view errorDomain(SealedXPCWhisperSubtitleError) noexcept { return "SealedXPCWhisperSubtitleError"; }
std::string_view errorDescription(SealedXPCWhisperSubtitleError e) noexcept {
  using E = SealedXPCWhisperSubtitleError;
  switch (e) {
    case E::malformedRequest: return "Sealed Whisper subtitle request is malformed";
    case E::manifestMismatch: return "Sealed execution manifest does not match the Whisper subtitle job";
    case E::invalidInput: return "Sealed Whisper subtitle input is invalid";
    case E::malformedResponse: return "Sealed Whisper subtitle response is malformed";
  }
  return {};
}

namespace {

// Arrays with static storage, so a span over them stays valid for as long as the program runs.
constexpr std::string_view kWhisperWorkloads[] = {"whisper_ane"};
constexpr std::string_view kSubtitleWorkloads[] = {"whisper_subtitle"};

// Asks the plain request's own model check, so a manifest cannot pass with a model that the plain
// request does not support.
bool isWhisperModel(std::string_view modelID) { return XPCWhisperRequest::isSupportedModel(modelID); }

constexpr auto mapHeader = sealed::mapModelAudioHeader;
// Works for both directions: sealedWhisperHeader writes through it and the subtitle unpack reads
// through it. A key added here becomes required in both.
constexpr auto mapSubtitleHeader = [](auto& io, auto& r) {
  mapHeader(io, r);
  io.required("format", r.format);
};

sealed::ManifestRules whisperRules(std::span<const std::string_view> workloads) {
  return sealed::fileKindRules(workloads, {.inputCiphertextMax = sealed::kAudioCiphertextMax,
      .outputMaximumMax = 4'194'320,
      .model = true,
      .modelFits = isWhisperModel});
}

}  // namespace

// The choice is made between the two encoded results because the mappings have different types.
// With `subtitle` false, a format set in the header is left out.
std::string sealedWhisperHeader(const sealed::AudioHeader& header, bool subtitle) {
  return contracts::encodeJson(subtitle ? record_mapping::encode(header, mapSubtitleHeader)
                                        : record_mapping::encode(header, mapHeader));
}

namespace sealed {
namespace {
// Shared by toJson and fromJson, so a key renamed here changes on both sides at once.
constexpr auto mapAudioModelResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("output_descriptor", r.outputDescriptor);
  mapDurationAndEngine(io, r);
  io.required("audio_seconds", r.audioSeconds);
};
}  // namespace
Json AudioModelResponse::toJson() const { return record_mapping::encode(*this, mapAudioModelResponse); }
AudioModelResponse AudioModelResponse::fromJson(const Json& object) {
  return record_mapping::decode<AudioModelResponse>(object, mapAudioModelResponse);
}
}  // namespace sealed

// Filled by an ordinary function call, so static initialisers in other source files must not rely
// on these rules being ready.
const sealed::ManifestRules SealedWhisperBundle::kManifest = whisperRules(kWhisperWorkloads);
const sealed::ManifestRules SealedWhisperSubtitleBundle::kManifest = whisperRules(kSubtitleWorkloads);

SealedUnpacked<XPCWhisperRequest> SealedWhisperBundle::unpack(const fs::path& plaintext, const std::string& taskID,
                                                              std::string_view expectedModelID,
                                                              const std::string& signedModelManifestJSON,
                                                              const fs::path& directory) {
  // The error type given here decides the domain in which a bad bundle is reported.
  return sealed::unpackAudio<XPCWhisperRequest, SealedXPCWhisperError>(
      plaintext, kMagic, mapHeader, expectedModelID, directory, kFilePrefix, [&](const sealed::AudioHeader& h, const Json&) {
        // The task id and model manifest come from the caller, while the model id and extension
        // come from the bundle's header.
        XPCWhisperRequest plain;
        plain.taskID = taskID;
        plain.modelID = h.modelID;
        plain.signedManifestJSON = signedModelManifestJSON;
        plain.fileExtension = h.fileExtension;
        return plain;
      });
}

SealedUnpacked<XPCWhisperSubtitleRequest> SealedWhisperSubtitleBundle::unpack(
    const fs::path& plaintext, const std::string& taskID, std::string_view expectedModelID,
    const std::string& signedModelManifestJSON, const fs::path& directory) {
  return sealed::unpackAudio<XPCWhisperSubtitleRequest, SealedXPCWhisperSubtitleError>(
      plaintext, kMagic, mapSubtitleHeader, expectedModelID, directory, kFilePrefix,
      [&](const sealed::AudioHeader& h, const Json&) {
        XPCWhisperSubtitleRequest plain;
        plain.taskID = taskID;
        plain.modelID = h.modelID;
        plain.signedManifestJSON = signedModelManifestJSON;
        plain.fileExtension = h.fileExtension;
        // The one field that the transcription request lacks. The header mapping has already
        // required it.
        plain.format = h.format;
        return plain;
      });
}

}  // namespace tolvane
