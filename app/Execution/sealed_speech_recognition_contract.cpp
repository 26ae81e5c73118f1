/*
 * Defines how three kinds of sealed audio job, Parakeet, speech transcription and diarization, are
 * read from and described to a worker. Each kind has one mapping that lists its header fields, and
 * both header and unpack use it, so writer and reader follow the same list. The unpack methods
 * hand their mapping, magic and directory to sealed::unpackAudio, together with a callback that
 * turns the decoded header into the plain request. The manifest rules state separately which
 * workloads, sizes and models a job may name.
 */
#include "app/Execution/sealed_speech_recognition_contract.h"

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

std::string_view errorDomain(SealedXPCParakeetASRError) noexcept { return "SealedXPCParakeetASRError"; }
std::string_view errorDescription(SealedXPCParakeetASRError e) noexcept {
  using E = SealedXPCParakeetASRError;
  switch (e) {
    case E::malformedRequest: return "Sealed Parakeet request is malformed";
    case E::manifestMismatch: return "Sealed execution manifest does not match the Parakeet job";
    case E::invalidInput: return "Sealed Parakeet input is invalid";
    case E::executionTimedOut: return "Sealed Parakeet execution timed out";
    case E::malformedResponse: return "Sealed Parakeet response is malformed";
  }
  // Only a value outside the enumerators gets here; the same holds for the two other descriptions
  // below.
  return {};
}
std::string_view errorDomain(SealedXPCSpeechTranscribeError) noexcept { return "SealedXPCSpeechTranscribeError"; }
std::string_view errorDescription(SealedXPCSpeechTranscribeError e) noexcept {
  using E = SealedXPCSpeechTranscribeError;
  switch (e) {
    case E::malformedRequest: return "Sealed speech transcription request is malformed";
    case E::manifestMismatch: return "Sealed execution manifest does not match the speech transcription job";
    case E::invalidInput: return "Sealed speech transcription input is invalid";
    case E::malformedResponse: return "Sealed speech transcription response is malformed";
  }
  return {};
}

std::string_view errorDomain(SealedXPCDiarizationError) noexcept { return "SealedXPCDiarizationError"; }
std::string_view errorDescription(SealedXPCDiarizationError e) noexcept {
  using E = SealedXPCDiarizationError;
  switch (e) {
    case E::malformedRequest: return "Sealed diarization request is malformed";
    case E::manifestMismatch: return "Sealed execution manifest does not match the diarization job";
    case E::invalidInput: return "Sealed diarization input is invalid";
    case E::malformedResponse: return "Sealed diarization response is malformed";
  }
  return {};
}

namespace {

constexpr std::string_view kDiarizationWorkloads[] = {"pyannote_diarize"};
// io and r are generic so that one field list serves encoding and decoding. Renaming a key here
// changes both directions at once, and bundles written with the old key would no longer match.
constexpr auto mapDiarizationHeader = [](auto& io, auto& r) {
  sealed::mapModelAudioHeader(io, r);
  io.optional("number_of_speakers", r.numberOfSpeakers);
};

constexpr std::string_view kParakeetWorkloads[] = {"parakeet_asr"};
constexpr std::string_view kTranscribeWorkloads[] = {"speech_transcribe"};

// Gives the rules for Parakeet a plain function over the model ID; the list of supported models
// stays with XPCParakeetASRRequest.
bool isParakeetModel(std::string_view modelID) { return XPCParakeetASRRequest::isSupportedModel(modelID); }

constexpr auto mapParakeetHeader = [](auto& io, auto& r) {
  sealed::mapModelAudioHeader(io, r);
  io.optional("language", r.language);
};
// Unlike the two other headers, this one starts from mapAudioBytes and not from
// mapModelAudioHeader. The file extension therefore has to be listed here, and the locale is
// required, not optional.
constexpr auto mapTranscribeHeader = [](auto& io, auto& r) {
  sealed::mapAudioBytes(io, r);
  io.required("locale_id", r.localeID);
  io.required("file_extension", r.fileExtension);
};
// Shared by toJson and fromJson of AudioResponse, so all the fields named here must be present for
// a response to be read back.
constexpr auto mapTranscribeResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("audio_seconds", r.audioSeconds);
};

}  // namespace

// Of the three kinds, only this one sets model and modelFits, so its model ID is tested against
// the supported list as part of the manifest rules.
const sealed::ManifestRules SealedParakeetASRBundle::kManifest =
    sealed::fileKindRules(kParakeetWorkloads, {.inputCiphertextMax = sealed::kAudioCiphertextMax,
        .outputMaximumMax = 4'194'320,
        .model = true,
        .modelFits = isParakeetModel});

// The output ceiling is 4'194'432 here and 4'194'320 for the two other kinds, so the rules cannot
// simply be shared.
const sealed::ManifestRules SealedSpeechTranscribeBundle::kManifest =
    sealed::fileKindRules(kTranscribeWorkloads, {.inputCiphertextMax = sealed::kAudioCiphertextMax, .outputMaximumMax = 4'194'432});

Json sealed::AudioResponse::toJson() const { return record_mapping::encode(*this, mapTranscribeResponse); }
sealed::AudioResponse sealed::AudioResponse::fromJson(const Json& object) {
  return record_mapping::decode<sealed::AudioResponse>(object, mapTranscribeResponse);
}

sealed::UnpackedAudio<XPCParakeetASRRequest> SealedParakeetASRBundle::unpack(const fs::path& plaintext,
                                                                             const std::string& taskID,
                                                                             std::string_view expectedModelID,
                                                                             const std::string& signedModelManifestJSON,
                                                                             const fs::path& directory) {
  // The callback receives the decoded header and the raw JSON. The raw form is needed because it
  // still shows whether a key was present and what type it had.
  return sealed::unpackAudio<XPCParakeetASRRequest, SealedXPCParakeetASRError>(
      plaintext, kMagic, mapParakeetHeader, expectedModelID, directory, kFilePrefix,
      [&](const sealed::AudioHeader& h, const Json& raw) {
        // A present "language" must be a string; null is not "absent" here.
        if (raw.contains("language") && !raw["language"].is_string())
          contracts::raise(SealedXPCParakeetASRError::invalidInput);
        XPCParakeetASRRequest plain;
        // The task ID and the signed model manifest come from the caller, not from the bundle;
        // only the model ID, extension and language are taken from the header.
        plain.taskID = taskID;
        plain.modelID = h.modelID;
        plain.signedManifestJSON = signedModelManifestJSON;
        plain.fileExtension = h.fileExtension;
        plain.language = h.language;
        return plain;
      });
}

sealed::UnpackedAudio<XPCSpeechTranscribeRequest> SealedSpeechTranscribeBundle::unpack(const fs::path& plaintext,
                                                                                       const std::string& taskID,
                                                                                       const fs::path& directory) {
  // nullopt stands where the two other kinds pass an expected model, since this header names none.
  return sealed::unpackAudio<XPCSpeechTranscribeRequest, SealedXPCSpeechTranscribeError>(
      plaintext, kMagic, mapTranscribeHeader, std::nullopt, directory, kFilePrefix,
      [&](const sealed::AudioHeader& h, const Json&) {
        // The values are positional, so their order must follow the members of
        // XPCSpeechTranscribeRequest. Adding or moving a member there means changing this line.
        return XPCSpeechTranscribeRequest{taskID, h.localeID, h.fileExtension};
      });
}

// Encodes with the mapping that unpack decodes with, so a header made here carries the keys the
// reader looks for.
std::string SealedParakeetASRBundle::header(const sealed::AudioHeader& header) {
  return contracts::encodeJson(record_mapping::encode(header, mapParakeetHeader));
}
std::string SealedSpeechTranscribeBundle::header(const sealed::AudioHeader& header) {
  return contracts::encodeJson(record_mapping::encode(header, mapTranscribeHeader));
}

const sealed::ManifestRules SealedDiarizationBundle::kManifest =
    sealed::fileKindRules(kDiarizationWorkloads, {.inputCiphertextMax = sealed::kAudioCiphertextMax, .outputMaximumMax = 4'194'320});

sealed::UnpackedAudio<XPCDiarizationRequest> SealedDiarizationBundle::unpack(const fs::path& plaintext,
                                                                             const std::string& taskID,
                                                                             const std::string& signedModelManifestJSON,
                                                                             const fs::path& directory) {
  // The expected model is the constant kModelID, whereas a Parakeet caller supplies its own.
  return sealed::unpackAudio<XPCDiarizationRequest, SealedXPCDiarizationError>(
      plaintext, kMagic, mapDiarizationHeader, kModelID, directory, kFilePrefix,
      [&](const sealed::AudioHeader& h, const Json& raw) {
        // An absent key is accepted, but a present one must be an integer in the JSON itself:
        // null, "2" and 2.0 are all refused. This is stricter than the PDF document sizes, where
        // 10.0 counts as 10. No range is checked at this point.
        if (raw.contains("number_of_speakers") && !raw["number_of_speakers"].is_number_integer())
          contracts::raise(SealedXPCDiarizationError::invalidInput);
        // Positional as well: the manifest comes second and the speaker count last, and the count
        // is passed on as decoded when the key was left out.
        return XPCDiarizationRequest{taskID, signedModelManifestJSON, h.fileExtension, h.numberOfSpeakers};
      });
}

std::string SealedDiarizationBundle::header(const sealed::AudioHeader& header) {
  return contracts::encodeJson(record_mapping::encode(header, mapDiarizationHeader));
}

}  // namespace tolvane
