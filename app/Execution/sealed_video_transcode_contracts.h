// Sealed video thumbnails ("av_thumbnail", bundle "TVVAT001") and transcoding
// ("vt_transcode", bundle "TVVTT001", output bundle "TVVTO001"): one video
// behind a JSON header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/Execution/sealed_video_vision_contracts.h"
#include "app/Execution/video_thumbnail_contract.h"
#include "app/Execution/video_transcode_contract.h"

namespace tolvane {

// The order of the cases matters, because the tests compare them by number counted from 0:
// invalidInput is 2 and outputTooLarge is 4. Inserting a case in the middle shifts the later ones.
enum class SealedXPCAVThumbnailContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  malformedResponse,
  outputTooLarge,
};
std::string_view errorDescription(SealedXPCAVThumbnailContractError e) noexcept;
std::string_view errorDomain(SealedXPCAVThumbnailContractError) noexcept;

// invalidOutput takes number 3 here, so malformedResponse is 4 and outputTooLarge is 5, one higher
// than in the thumbnail enum. A number has meaning only together with its domain.
enum class SealedXPCVTTranscodeContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  invalidOutput,
  malformedResponse,
  outputTooLarge,
};
std::string_view errorDescription(SealedXPCVTTranscodeContractError e) noexcept;
std::string_view errorDomain(SealedXPCVTTranscodeContractError) noexcept;

using SealedXPCAVThumbnailRequest = sealed::Request<SealedXPCAVThumbnailContractError, sealed::RequestRules{}>;
using SealedXPCVTTranscodeRequest = sealed::Request<SealedXPCVTTranscodeContractError, sealed::RequestRules{}>;

// Refers to the output through a descriptor and does not hold the thumbnails themselves. toJson
// and fromJson share one key map, so a new field needs an entry there or it is lost on the round
// trip.
struct SealedXPCAVThumbnailResponse {
  std::string taskID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t thumbnailCount = 0;

  contracts::Json toJson() const;
  static SealedXPCAVThumbnailResponse fromJson(const contracts::Json& object);
  // Compares member by member, with the duration compared exactly; a NaN duration would make a
  // response unequal to itself.
  friend bool operator==(const SealedXPCAVThumbnailResponse&, const SealedXPCAVThumbnailResponse&) = default;
};

using SealedXPCVTTranscodeResponse = sealed::FileResponse;

struct SealedAVThumbnailBundle {
  static constexpr std::string_view kMagic = "TVVAT001";
  static constexpr std::string_view kFilePrefix = "tv-sealed-av-thumbnail";
  // 20 MiB. A result of exactly one byte more is refused with outputTooLarge.
  static constexpr std::size_t kResultMaxBytes = 20'971'520;
  // Set in the .cpp by a function that is not constexpr, so static initialisers in other source
  // files should not read it.
  static const sealed::ManifestRules kManifest;

  // Raises invalidInput; no file is left behind on failure.
  static sealed::UnpackedFile<XPCAVThumbnailRequest> unpack(const std::filesystem::path& plaintext,
                                                            const std::string& taskID,
                                                            const std::filesystem::path& directory);
  static std::string header(const sealed::VideoHeader& header);
};

struct SealedVTTranscodeInputBundle {
  static constexpr std::string_view kMagic = "TVVTT001";
  // The unpacked file's name starts with this prefix followed by a hyphen.
  static constexpr std::string_view kFilePrefix = "tv-sealed-vt-input";
  static const sealed::ManifestRules kManifest;

  // "file_extension" exactly "mov", "mp4" or "m4v". Raises invalidInput.
  static sealed::UnpackedFile<XPCVTTranscodeRequest> unpack(const std::filesystem::path& plaintext,
                                                            const std::string& taskID,
                                                            const std::filesystem::path& directory);
  // The inverse of unpack for the JSON header alone; the video bytes are not part of the string.
  static std::string header(const sealed::VideoHeader& header);
};

struct SealedVTTranscodeOutputBundle {
  static constexpr std::string_view kMagic = "TVVTO001";
  // Limits the JSON text by its length in bytes, so whitespace counts too.
  static constexpr std::size_t kResultMaxBytes = 4'096;
  // 4 GiB, which is one more than the largest 32-bit unsigned value, so sizes compared with it
  // need a 64-bit type.
  static constexpr std::uint64_t kVideoMaxBytes = 4'294'967'296;

  // The result document as the handler writes it (sorted keys; no bitrate for ProRes).
  static std::string resultDocument(std::string_view codec, std::uint64_t outputBytes, double outputDurationSeconds,
                                    std::int64_t bitrateKbps);
  // Checks the video and the document, then writes the bundle; raises invalidOutput.
  static void pack(std::string_view resultJSON, const std::filesystem::path& video,
                   const std::filesystem::path& destination);
};

}  // namespace tolvane
