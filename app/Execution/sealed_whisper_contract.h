// Sealed Whisper transcription ("whisper_ane", bundle "TVWSP001") and subtitles
// ("whisper_subtitle", bundle "TVWSS001"): one audio file behind a small JSON
// header, mapped to the plain Whisper requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/Execution/sealed_audio_bundle.h"
#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/whisper_contract.h"

namespace tolvane {

// The order is visible outside: a failure is compared by domain and position, malformedRequest
// being 0 and invalidInput 2. Add new enumerators at the end.
enum class SealedXPCWhisperError { malformedRequest, manifestMismatch, invalidInput, malformedResponse };
std::string_view errorDescription(SealedXPCWhisperError e) noexcept;
std::string_view errorDomain(SealedXPCWhisperError) noexcept;

// Repeats the enumerators as a type of its own, so the error domain tells which kind of job
// failed.
enum class SealedXPCWhisperSubtitleError { malformedRequest, manifestMismatch, invalidInput, malformedResponse };
std::string_view errorDescription(SealedXPCWhisperSubtitleError e) noexcept;
std::string_view errorDomain(SealedXPCWhisperSubtitleError) noexcept;

// The byte cap applies to the encoded request, in which base64 turns 3 bytes into 4. A model
// manifest of 1,700,000 bytes becomes 2,266,668 characters and is over the cap by itself.
inline constexpr sealed::RequestRules kSealedWhisperRequestRules{.modelManifest = true, .requestMaxBytes = 2'170'880};
using SealedXPCWhisperRequest = sealed::Request<SealedXPCWhisperError, kSealedWhisperRequestRules>;
using SealedXPCWhisperSubtitleRequest = sealed::Request<SealedXPCWhisperSubtitleError, kSealedWhisperRequestRules>;

using SealedXPCWhisperResponse = sealed::AudioModelResponse;
using SealedXPCWhisperSubtitleResponse = SealedXPCWhisperResponse;

// The transcription header: "audio_bytes", "model_id", "file_extension"
// (plus "format" for subtitles), as the coordinator writes it.
std::string sealedWhisperHeader(const sealed::AudioHeader& header, bool subtitle);

// Holds the plain request and the path of the extracted audio in `file`. The file stays on disk
// when this value goes away, so the caller has to delete it.
template <class Plain>
using SealedUnpacked = sealed::UnpackedAudio<Plain>;

struct SealedWhisperBundle {
  // Differs from the subtitle magic in one letter, which is enough for each kind to refuse the
  // other's bundles.
  static constexpr std::string_view kMagic = "TVWSP001";
  static constexpr std::string_view kFilePrefix = "tv-sealed-whisper";
  static const sealed::ManifestRules kManifest;

  // Raises invalidInput; file-system errors pass through. No file is left on failure.
  static SealedUnpacked<XPCWhisperRequest> unpack(const std::filesystem::path& plaintext, const std::string& taskID,
                                                  std::string_view expectedModelID,
                                                  const std::string& signedModelManifestJSON,
                                                  const std::filesystem::path& directory);
};

struct SealedWhisperSubtitleBundle {
  static constexpr std::string_view kMagic = "TVWSS001";
  // Begins with the whole transcription prefix, so a search for "tv-sealed-whisper" finds the
  // files of both kinds.
  static constexpr std::string_view kFilePrefix = "tv-sealed-whisper-subtitle";
  static const sealed::ManifestRules kManifest;

  // Works like the transcription unpack but raises in the subtitle domain, and the header must
  // also carry a supported lower-case format: "srt" passes and "SRT" does not.
  static SealedUnpacked<XPCWhisperSubtitleRequest> unpack(const std::filesystem::path& plaintext,
                                                          const std::string& taskID, std::string_view expectedModelID,
                                                          const std::string& signedModelManifestJSON,
                                                          const std::filesystem::path& directory);
};

}  // namespace tolvane
