// Sealed video analysis: optical flow ("vision_optical_flow", bundle
// "TVVOF001"), scene classification ("vision_scene", "TVVSC001") and
// trajectories ("vision_trajectory", "TVVTR001"). Each bundle carries one
// video behind a JSON header; the result is the worker's JSON, sealed as a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/Execution/sealed_audio_bundle.h"
#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/video_analysis_contract.h"

namespace tolvane {

// Order matters: the tests identify a failure by this type's name and the case's number counted
// from 0, so invalidInput has to stay 2 here and in the scene and trajectory enums. Inserting a
// case before it would shift the number.
enum class SealedXPCVisionOpticalFlowContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  malformedResponse,
  outputTooLarge,
};
std::string_view errorDescription(SealedXPCVisionOpticalFlowContractError e) noexcept;
std::string_view errorDomain(SealedXPCVisionOpticalFlowContractError) noexcept;

enum class SealedXPCVisionSceneContractError { malformedRequest, manifestMismatch, invalidInput, malformedResponse, outputTooLarge };
std::string_view errorDescription(SealedXPCVisionSceneContractError e) noexcept;
std::string_view errorDomain(SealedXPCVisionSceneContractError) noexcept;

// Besides invalidInput as 2, the tests pin outputTooLarge as 4 for this kind, so a new case
// belongs at the end.
enum class SealedXPCVisionTrajectoryContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  malformedResponse,
  outputTooLarge,
};
std::string_view errorDescription(SealedXPCVisionTrajectoryContractError e) noexcept;
std::string_view errorDomain(SealedXPCVisionTrajectoryContractError) noexcept;

using SealedXPCVisionOpticalFlowRequest = sealed::Request<SealedXPCVisionOpticalFlowContractError, sealed::RequestRules{}>;
using SealedXPCVisionSceneRequest = sealed::Request<SealedXPCVisionSceneContractError, sealed::RequestRules{}>;
using SealedXPCVisionTrajectoryRequest = sealed::Request<SealedXPCVisionTrajectoryContractError, sealed::RequestRules{}>;

// Optical flow and trajectories report the frames they analysed.
struct SealedXPCVideoFramesResponse {
  // The tests fill this record by position, so swapping the two double fields would still compile
  // and exchange their values unnoticed.
  std::string taskID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  double videoSeconds = 0;
  std::int64_t framesAnalyzed = 0;

  contracts::Json toJson() const;
  // Optical flow and trajectories alias this one type, so overloads cannot tell their responses
  // apart; the caller has to know which job the JSON came from.
  static SealedXPCVideoFramesResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCVideoFramesResponse&, const SealedXPCVideoFramesResponse&) = default;
};
using SealedXPCVisionOpticalFlowResponse = SealedXPCVideoFramesResponse;
using SealedXPCVisionTrajectoryResponse = SealedXPCVideoFramesResponse;

// Kept apart from the frames response because its count is called sampledFrames and travels under
// the key "sampled_frames".
struct SealedXPCVisionSceneResponse {
  std::string taskID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  double videoSeconds = 0;
  std::int64_t sampledFrames = 0;

  contracts::Json toJson() const;
  static SealedXPCVisionSceneResponse fromJson(const contracts::Json& object);
  // Member by member, with doubles compared exactly; the round-trip tests therefore need toJson
  // and fromJson to lose no precision.
  friend bool operator==(const SealedXPCVisionSceneResponse&, const SealedXPCVisionSceneResponse&) = default;
};

namespace sealed {
// Inclusive: a header of 4,096 bytes is read and one of 4,097 is refused.
inline constexpr std::uint32_t kVideoHeaderMaxBytes = 4'096;
// Exactly 2^31, one more than a signed 32-bit integer can hold, so video lengths need the 64-bit
// type used here.
inline constexpr std::uint64_t kVideoMaxBytes = 2'147'483'648;

// Every key a video header may carry; a kind's mapping names its own.
struct VideoHeader {
  // Counts the payload that follows the header. It must match exactly: with 4 declared, payloads
  // of 3 and of 5 bytes are both refused.
  std::uint64_t videoBytes = 0;
  std::string fileExtension;
  double sampleIntervalSeconds = 0;
  std::int64_t gridSize = 0;
  std::int64_t trajectoryLength = 0;
  double minimumConfidence = 0;
  std::int64_t thumbnailCount = 0;
  std::string codec;
  std::int64_t bitrateKbps = 0;
};

// The reader of a one-video bundle: container, header keys and the video's
// length, the kind's `build(header)`, the plain request's validate(), then the
// video copied to "<prefix>-<UUID>.<file_extension>".
template <class Plain, class Error, class Mapping, class Build>
UnpackedFile<Plain> unpackVideo(const std::filesystem::path& plaintext, std::string_view magic, const Mapping& mapping,
                                const std::filesystem::path& directory, std::string_view prefix, const Build& build) {
  // The member pointer tells the generic reader which header field holds the payload length. The
  // lambda drops the raw JSON argument, so `build` sees the decoded VideoHeader alone and cannot
  // depend on keys the mapping does not name.
  return unpackOneFile<Plain, Error, VideoHeader>(plaintext, {magic, kVideoHeaderMaxBytes, kVideoMaxBytes}, mapping,
                                                  &VideoHeader::videoBytes, directory, prefix,
                                                  [&](const VideoHeader& h, const contracts::Json&) { return build(h); });
}

// The reader's own rule for counts, before the plain request's range: at least 1.
template <class Error>
void requirePositive(std::int64_t count) {
  // Zero and negative counts raise, 1 passes. Error is a template parameter so that the failure
  // carries the kind's own type; that enum must have an invalidInput case.
  if (count < 1) contracts::raise(Error::invalidInput);
}
}  // namespace sealed

struct SealedVisionOpticalFlowBundle {
  // Eight bytes, followed in the bundle by a four-byte header length, so the smallest prefix is 12
  // bytes. Another kind's magic is refused even when the header would fit.
  static constexpr std::string_view kMagic = "TVVOF001";
  static constexpr std::string_view kFilePrefix = "tv-sealed-vision-optical-flow";
  // 20 MiB of plain JSON, inclusive. The manifest's output maximum limits ciphertext instead, and
  // may therefore be larger than this.
  static constexpr std::size_t kResultMaxBytes = 20'971'520;
  static const sealed::ManifestRules kManifest;

  // Raises invalidInput; no file is left behind on failure.
  static sealed::UnpackedFile<XPCVisionOpticalFlowRequest> unpack(const std::filesystem::path& plaintext,
                                                                  const std::string& taskID,
                                                                  const std::filesystem::path& directory);
  // The writing side of unpack: its result goes between the length field and the video, so it has
  // to produce the same keys that unpack accepts.
  static std::string header(const sealed::VideoHeader& header);
};

struct SealedVisionSceneBundle {
  static constexpr std::string_view kMagic = "TVVSC001";
  static constexpr std::string_view kFilePrefix = "tv-sealed-vision-scene";
  // 2 MiB, a tenth of the other two kinds' limit; a manifest that fits them can be too large for a
  // scene job.
  static constexpr std::size_t kResultMaxBytes = 2'097'152;
  static const sealed::ManifestRules kManifest;

  // The interval range differs from optical flow's: 0.5 and 30 pass here while 0.25 is refused,
  // although optical flow takes 0.25.
  static sealed::UnpackedFile<XPCVisionSceneRequest> unpack(const std::filesystem::path& plaintext,
                                                            const std::string& taskID,
                                                            const std::filesystem::path& directory);
  static std::string header(const sealed::VideoHeader& header);
};

struct SealedVisionTrajectoryBundle {
  static constexpr std::string_view kMagic = "TVVTR001";
  static constexpr std::string_view kFilePrefix = "tv-sealed-vision-trajectory";
  static constexpr std::size_t kResultMaxBytes = 20'971'520;
  static const sealed::ManifestRules kManifest;

  // Takes a trajectory length and a minimum confidence in place of an interval. Confidence 0 and 1
  // both pass, 1.01 does not; lengths 10 and 50 pass, 4 does not.
  static sealed::UnpackedFile<XPCVisionTrajectoryRequest> unpack(const std::filesystem::path& plaintext,
                                                                 const std::string& taskID,
                                                                 const std::filesystem::path& directory);
  static std::string header(const sealed::VideoHeader& header);
};

}  // namespace tolvane
