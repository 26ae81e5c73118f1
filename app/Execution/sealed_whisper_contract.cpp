#include "app/Execution/sealed_whisper_contract.h"

#include "app/Execution/sealed_bundle.h"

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

constexpr std::string_view kWhisperWorkloads[] = {"whisper_ane"};
constexpr std::string_view kSubtitleWorkloads[] = {"whisper_subtitle"};

bool isWhisperModel(std::string_view modelID) { return XPCWhisperRequest::isSupportedModel(modelID); }

constexpr auto mapResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("audio_seconds", r.audioSeconds);
};

constexpr auto mapHeader = [](auto& io, auto& r) {
  io.required("audio_bytes", r.audioBytes);
  io.required("model_id", r.modelID);
  io.required("file_extension", r.fileExtension);
};
constexpr auto mapSubtitleHeader = [](auto& io, auto& r) {
  mapHeader(io, r);
  io.required("format", r.format);
};

sealed::ManifestRules whisperRules(std::span<const std::string_view> workloads) {
  return {
      .workloadIDs = workloads,
      .model = true,
      .modelFits = isWhisperModel,
      .transport = sealed::kSealedFile,
      .inputCiphertextMax = 524'419'072,
      .inputChunkBytes = 4'194'304,
      .outputMaximumMax = 4'194'320,
      .outputChunkBytes = 4'194'304,
      .taskIDFits = contracts::isTaskID,
  };
}

// Steps shared by both kinds: container, header, model, audio range, exact
// size, the plain request's own checks, then the audio copied out.
template <class Plain, class Error, class Mapping, class Build>
SealedUnpacked<Plain> unpackAudio(const fs::path& plaintext, std::string_view magic, const Mapping& mapping,
                                  std::string_view expectedModelID, const fs::path& directory,
                                  std::string_view prefix, const Build& build) {
  constexpr auto invalid = Error::invalidInput;
  std::optional<sealed::InputBundle> bundle;
  SealedWhisperHeader header;
  sealed::reportingBundleFaults(invalid, [&] {
    bundle.emplace(sealed::InputBundle::open(plaintext, {magic, kSealedAudioHeaderMaxBytes, kSealedAudioMaxBytes}));
    static const record_mapping::KeySet keys = record_mapping::keysOf<SealedWhisperHeader>(mapping);
    bundle->requireHeaderKeys(keys);
    header = record_mapping::decode<SealedWhisperHeader>(bundle->header(), mapping);
  });
  if (header.modelID != expectedModelID || header.audioBytes < 1 || header.audioBytes > kSealedAudioMaxBytes)
    raise(invalid);
  const std::uint64_t declared[] = {header.audioBytes};
  sealed::reportingBundleFaults(invalid, [&] { bundle->requirePayloads(declared); });
  Plain request = build(header);
  try {
    request.validate();
  } catch (const contracts::ContractError&) {
    raise(invalid);
  }
  const fs::path audio = sealed::reportingBundleFaults(invalid, [&] {
    return bundle->extractNext(header.audioBytes, directory, prefix, "." + header.fileExtension);
  });
  bundle->keep();
  return {std::move(request), audio};
}

}  // namespace

std::string SealedWhisperHeader::encode(bool subtitle) const {
  return contracts::encodeJson(subtitle ? record_mapping::encode(*this, mapSubtitleHeader)
                                        : record_mapping::encode(*this, mapHeader));
}

Json SealedXPCWhisperResponse::toJson() const { return record_mapping::encode(*this, mapResponse); }
SealedXPCWhisperResponse SealedXPCWhisperResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCWhisperResponse>(object, mapResponse);
}

const sealed::ManifestRules SealedWhisperBundle::kManifest = whisperRules(kWhisperWorkloads);
const sealed::ManifestRules SealedWhisperSubtitleBundle::kManifest = whisperRules(kSubtitleWorkloads);

SealedUnpacked<XPCWhisperRequest> SealedWhisperBundle::unpack(const fs::path& plaintext, const std::string& taskID,
                                                              std::string_view expectedModelID,
                                                              const std::string& signedModelManifestJSON,
                                                              const fs::path& directory) {
  return unpackAudio<XPCWhisperRequest, SealedXPCWhisperError>(
      plaintext, kMagic, mapHeader, expectedModelID, directory, kFilePrefix, [&](const SealedWhisperHeader& h) {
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
  return unpackAudio<XPCWhisperSubtitleRequest, SealedXPCWhisperSubtitleError>(
      plaintext, kMagic, mapSubtitleHeader, expectedModelID, directory, kFilePrefix,
      [&](const SealedWhisperHeader& h) {
        XPCWhisperSubtitleRequest plain;
        plain.taskID = taskID;
        plain.modelID = h.modelID;
        plain.signedManifestJSON = signedModelManifestJSON;
        plain.fileExtension = h.fileExtension;
        plain.format = h.format;
        return plain;
      });
}

}  // namespace tolvane
