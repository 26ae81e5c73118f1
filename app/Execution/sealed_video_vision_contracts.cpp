/*
 * Defines the sealed contracts of three video analysis jobs: optical flow, scene classification
 * and trajectories. Each unpack passes its magic, key map and a callback to sealed::unpackVideo,
 * which supplies the decoded VideoHeader; the callback picks the fields its job needs and builds
 * the plain request. The header functions encode with the same maps, so both directions agree on
 * the keys. Two response types are mapped to and from JSON in the same two-way manner, and each
 * bundle has manifest rules that differ in workload and output limit.
 */
#include "app/Execution/sealed_video_vision_contracts.h"

#include <span>

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

// Chosen by the argument's type; the value plays no part.
std::string_view errorDomain(SealedXPCVisionOpticalFlowContractError) noexcept {
  return "SealedXPCVisionOpticalFlowContractError";
}
std::string_view errorDescription(SealedXPCVisionOpticalFlowContractError e) noexcept {
  using Case = SealedXPCVisionOpticalFlowContractError;
  // Without a default label, a compiler that checks switches over enums can report a new case that
  // has no text yet.
  switch (e) {
    case Case::malformedRequest: return "Sealed optical flow request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the optical flow job";
    case Case::invalidInput: return "Sealed optical flow input is invalid";
    case Case::malformedResponse: return "Sealed optical flow response is malformed";
    case Case::outputTooLarge: return "Sealed optical flow output is too large";
  }
  // An empty view is returned for a value outside the enumerators.
  return {};
}
std::string_view errorDomain(SealedXPCVisionSceneContractError) noexcept { return "SealedXPCVisionSceneContractError"; }
std::string_view errorDescription(SealedXPCVisionSceneContractError e) noexcept {
  using Case = SealedXPCVisionSceneContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed scene classification request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the scene classification job";
    case Case::invalidInput: return "Sealed scene classification input is invalid";
    case Case::malformedResponse: return "Sealed scene classification response is malformed";
    case Case::outputTooLarge: return "Sealed scene classification output is too large";
  }
  return {};
}
std::string_view errorDomain(SealedXPCVisionTrajectoryContractError) noexcept {
  return "SealedXPCVisionTrajectoryContractError";
}
std::string_view errorDescription(SealedXPCVisionTrajectoryContractError e) noexcept {
  using Case = SealedXPCVisionTrajectoryContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed trajectory request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the trajectory job";
    case Case::invalidInput: return "Sealed trajectory input is invalid";
    case Case::malformedResponse: return "Sealed trajectory response is malformed";
    case Case::outputTooLarge: return "Sealed trajectory output is too large";
  }
  return {};
}

namespace {

// The three workload lists have static storage, so the spans made from them for the manifest rules
// do not dangle.
constexpr std::string_view kOpticalFlowWorkloads[] = {"vision_optical_flow"};
constexpr std::string_view kSceneWorkloads[] = {"vision_scene"};
constexpr std::string_view kTrajectoryWorkloads[] = {"vision_trajectory"};

// The two keys common to the three headers. The maps below call it first, so a change here alters
// the format of all three bundles.
constexpr auto mapVideoHead = [](auto& io, auto& r) {
  io.required("video_bytes", r.videoBytes);
  io.required("file_extension", r.fileExtension);
};
// VideoHeader is shared by several jobs, and the map decides which of its fields are read. Here
// those are the sample interval and the grid size; a field without a key stays out of the written
// header too.
constexpr auto mapOpticalFlowHeader = [](auto& io, auto& r) {
  mapVideoHead(io, r);
  io.required("sample_interval_seconds", r.sampleIntervalSeconds);
  io.required("grid_size", r.gridSize);
};
constexpr auto mapSceneHeader = [](auto& io, auto& r) {
  mapVideoHead(io, r);
  io.required("sample_interval_seconds", r.sampleIntervalSeconds);
};
// The only map here without a sample interval; it takes a trajectory length and a minimum
// confidence instead.
constexpr auto mapTrajectoryHeader = [](auto& io, auto& r) {
  mapVideoHead(io, r);
  io.required("trajectory_length", r.trajectoryLength);
  io.required("minimum_confidence", r.minimumConfidence);
};

// Differs from the scene map below in the last key alone: frames_analyzed here, sampled_frames
// there. The two are not interchangeable, because each key is required.
constexpr auto mapFramesResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("video_seconds", r.videoSeconds);
  io.required("frames_analyzed", r.framesAnalyzed);
};
constexpr auto mapSceneResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("video_seconds", r.videoSeconds);
  io.required("sampled_frames", r.sampledFrames);
};

// The input limit is fixed at 2 GiB plus 131,072 bytes for these jobs; callers choose just the
// workloads and the output limit.
sealed::ManifestRules videoRules(std::span<const std::string_view> workloads, std::int64_t outputMaximum) {
  return sealed::fileKindRules(workloads, {.inputCiphertextMax = 2'147'614'720, .outputMaximumMax = outputMaximum});
}

}  // namespace

// Encoding and decoding go through one map, so a field added to the struct must also be added to
// mapFramesResponse to survive a round trip.
Json SealedXPCVideoFramesResponse::toJson() const { return record_mapping::encode(*this, mapFramesResponse); }
SealedXPCVideoFramesResponse SealedXPCVideoFramesResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCVideoFramesResponse>(object, mapFramesResponse);
}
Json SealedXPCVisionSceneResponse::toJson() const { return record_mapping::encode(*this, mapSceneResponse); }
SealedXPCVisionSceneResponse SealedXPCVisionSceneResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCVisionSceneResponse>(object, mapSceneResponse);
}

// The function behind these three constants is not constexpr, so they may be filled in during
// program start. Static initialisers in other source files should not depend on them.
const sealed::ManifestRules SealedVisionOpticalFlowBundle::kManifest = videoRules(kOpticalFlowWorkloads, 20'975'616);
// Scene results get a much smaller limit than the other two: 2 MiB plus 128 bytes, 2,097,152 + 128
// = 2,097,280.
const sealed::ManifestRules SealedVisionSceneBundle::kManifest = videoRules(kSceneWorkloads, 2'097'280);
const sealed::ManifestRules SealedVisionTrajectoryBundle::kManifest = videoRules(kTrajectoryWorkloads, 20'975'616);

sealed::UnpackedFile<XPCVisionOpticalFlowRequest> SealedVisionOpticalFlowBundle::unpack(const fs::path& plaintext,
                                                                                        const std::string& taskID,
                                                                                        const fs::path& directory) {
  using Error = SealedXPCVisionOpticalFlowContractError;
  // The first template argument is the request type to build, the second the enum from which
  // errors are raised, so a failure carries this job's domain.
  return sealed::unpackVideo<XPCVisionOpticalFlowRequest, Error>(
      plaintext, kMagic, mapOpticalFlowHeader, directory, kFilePrefix, [&](const sealed::VideoHeader& h) {
        // Checks the grid size alone; the callback passes the sample interval on without looking
        // at it.
        sealed::requirePositive<Error>(h.gridSize);
        // The values are given by position, so their order has to follow the request type's own.
        return XPCVisionOpticalFlowRequest{taskID, h.fileExtension, h.sampleIntervalSeconds, h.gridSize};
      });
}

sealed::UnpackedFile<XPCVisionSceneRequest> SealedVisionSceneBundle::unpack(const fs::path& plaintext,
                                                                            const std::string& taskID,
                                                                            const fs::path& directory) {
  // The callback has no check of its own, as the scene header carries no count or size beyond the
  // video's length. The sample interval goes into the request as decoded.
  return sealed::unpackVideo<XPCVisionSceneRequest, SealedXPCVisionSceneContractError>(
      plaintext, kMagic, mapSceneHeader, directory, kFilePrefix, [&](const sealed::VideoHeader& h) {
        return XPCVisionSceneRequest{taskID, h.fileExtension, h.sampleIntervalSeconds};
      });
}

sealed::UnpackedFile<XPCVisionTrajectoryRequest> SealedVisionTrajectoryBundle::unpack(const fs::path& plaintext,
                                                                                      const std::string& taskID,
                                                                                      const fs::path& directory) {
  using Error = SealedXPCVisionTrajectoryContractError;
  return sealed::unpackVideo<XPCVisionTrajectoryRequest, Error>(
      plaintext, kMagic, mapTrajectoryHeader, directory, kFilePrefix, [&](const sealed::VideoHeader& h) {
        // A trajectory length of zero or below is refused before a request is built; the minimum
        // confidence is not examined in this callback.
        sealed::requirePositive<Error>(h.trajectoryLength);
        return XPCVisionTrajectoryRequest{taskID, h.fileExtension, h.trajectoryLength, h.minimumConfidence};
      });
}

// Produces the JSON text that unpack expects at the head of the bundle, without the magic or the
// video. The values are not checked, so a grid size of 0 would be written here and refused on
// unpacking.
std::string SealedVisionOpticalFlowBundle::header(const sealed::VideoHeader& header) {
  return contracts::encodeJson(record_mapping::encode(header, mapOpticalFlowHeader));
}
std::string SealedVisionSceneBundle::header(const sealed::VideoHeader& header) {
  return contracts::encodeJson(record_mapping::encode(header, mapSceneHeader));
}
// Sample interval and grid size are left out even if the caller has set them, because
// mapTrajectoryHeader has no keys for them.
std::string SealedVisionTrajectoryBundle::header(const sealed::VideoHeader& header) {
  return contracts::encodeJson(record_mapping::encode(header, mapTrajectoryHeader));
}

}  // namespace tolvane
