// Video analysis jobs on the vision framework: optical flow
// ("vision_optical_flow"), scene classification over sampled frames
// ("vision_scene") and trajectory detection ("vision_trajectory"). The input
// video travels beside the request as a file handle; the result comes back
// inline. The three kinds share one shape and differ in their parameters,
// frame counts and result caps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

// Inclusive: a request of 4,096 bytes decodes and one of 4,097 is malformed.
inline constexpr std::size_t kVideoAnalysisMaxRequestBytes = 4'096;
// The compute service copies at most this much of the input video.
inline constexpr std::int64_t kVideoAnalysisMaxInputBytes = 2'147'483'648;  // 2 GiB
// Written without a dot, so ".mov" matches none of them.
inline constexpr std::array<std::string_view, 3> kVideoAnalysisExtensions{"m4v", "mov", "mp4"};

// ---- Optical flow

enum class XPCVisionOpticalFlowContractError {
  // The order matters: the tests list the messages in it and count on malformedResponse being 4,
  // in all three enums.
  malformedRequest,
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCVisionOpticalFlowContractError e) noexcept;
std::string_view errorDomain(XPCVisionOpticalFlowContractError) noexcept;

struct XPCVisionOpticalFlowRequest {
  static constexpr auto supportedExtensions = kVideoAnalysisExtensions;

  // At most 128 characters; a dot or a slash is refused, though the upscale contract takes "t.1".
  std::string taskID;
  std::string fileExtension;  // as sent; compared lower-cased
  // The defaults serve records built in code; in JSON every field is required.
  double sampleIntervalSeconds = 1;
  // Valid from 4 to 32; a fraction such as 8.5 already fails in decoding.
  std::int64_t gridSize = 8;

  // The entry point for received bytes: it reads and validates, so a returned request has passed
  // both.
  static XPCVisionOpticalFlowRequest decode(std::string_view data);
  // Raises on the first broken rule and returns nothing, so a normal return means the record is
  // valid.
  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionOpticalFlowRequest fromJson(const contracts::Json& object);
  // Doesn't validate, and throws JsonError if a double is NaN or infinite.
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // Compares the extension as stored, so "MOV" and "mov" make unequal requests although both are
  // accepted.
  friend bool operator==(const XPCVisionOpticalFlowRequest&, const XPCVisionOpticalFlowRequest&) = default;
};

// Has no decode of its own: a reader calls fromJson, which checks shape only, and then validate
// for the limits.
struct XPCVisionOpticalFlowResponse {
  static constexpr std::size_t kMaxResultBytes = 20'971'520;  // 20 MiB
  static constexpr std::int64_t kMaxFrames = 121;

  std::string taskID;
  // JSON carried as text inside the JSON reply. validate wants it non-empty and within the cap,
  // but doesn't require that it parse.
  std::string inlineResultJSON;
  double durationSeconds = 0;
  // Must be finite and above zero, so a default-built response is not valid until filled in.
  double videoSeconds = 0;
  std::int64_t framesAnalyzed = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionOpticalFlowResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVisionOpticalFlowResponse&, const XPCVisionOpticalFlowResponse&) = default;
};

// ---- Scene classification

enum class XPCVisionSceneContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCVisionSceneContractError e) noexcept;
std::string_view errorDomain(XPCVisionSceneContractError) noexcept;

struct XPCVisionSceneRequest {
  static constexpr auto supportedExtensions = kVideoAnalysisExtensions;

  std::string taskID;
  std::string fileExtension;  // as sent; compared lower-cased
  // Valid from 0.5 to 30, both included.
  double sampleIntervalSeconds = 1;

  static XPCVisionSceneRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionSceneRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVisionSceneRequest&, const XPCVisionSceneRequest&) = default;
};

struct XPCVisionSceneResponse {
  // A tenth of the cap for the other two kinds, so a result that fits them can be refused here.
  static constexpr std::size_t kMaxResultBytes = 2'097'152;  // 2 MiB
  static constexpr std::int64_t kMaxFrames = 3'600;

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  double videoSeconds = 0;
  std::int64_t sampledFrames = 0;  // zero allowed

  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionSceneResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVisionSceneResponse&, const XPCVisionSceneResponse&) = default;
};

// ---- Trajectory detection

enum class XPCVisionTrajectoryContractError {
  malformedRequest,
  invalidTaskID,
  invalidInput,
  inputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCVisionTrajectoryContractError e) noexcept;
std::string_view errorDomain(XPCVisionTrajectoryContractError) noexcept;

struct XPCVisionTrajectoryRequest {
  static constexpr auto supportedExtensions = kVideoAnalysisExtensions;

  std::string taskID;
  std::string fileExtension;  // as sent; compared lower-cased
  // Valid from 5 to 50, both included.
  std::int64_t trajectoryLength = 10;
  // Valid from 0 to 1, both included.
  double minimumConfidence = 0.5;

  static XPCVisionTrajectoryRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionTrajectoryRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVisionTrajectoryRequest&, const XPCVisionTrajectoryRequest&) = default;
};

struct XPCVisionTrajectoryResponse {
  static constexpr std::size_t kMaxResultBytes = 20'971'520;  // 20 MiB
  // Inclusive, like the other frame limits; the lowest valid count is 1.
  static constexpr std::int64_t kMaxFrames = 900;

  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  double videoSeconds = 0;
  std::int64_t framesAnalyzed = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCVisionTrajectoryResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVisionTrajectoryResponse&, const XPCVisionTrajectoryResponse&) = default;
};

// Ties the request type to its reply type in one constant, so code given the method can work out
// both from its type.
inline constexpr Selector<XPCVisionOpticalFlowRequest, XPCVisionOpticalFlowResponse> kOpticalFlowMethod{job_kinds::kOpticalFlow.plain};
inline constexpr Selector<XPCVisionTrajectoryRequest, XPCVisionTrajectoryResponse> kTrajectoryMethod{job_kinds::kTrajectory.plain};

}  // namespace tolvane
