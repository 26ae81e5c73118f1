// Video generation job ("mlx_video"): a prompt, a negative prompt and an
// optional source image turned into a short MP4, which travels back as a
// file; JPEG keyframes for the output safety scan come back inline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/generation_contract_shapes.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

enum class XPCVideoGenerationContractError {
  malformedRequest,
  invalidTaskID,
  invalidRuntime,
  invalidModel,
  invalidManifest,
  invalidPrompt,
  invalidControls,
  invalidSourceImage,
  insufficientMemory,
  outputTooLarge,
  keyframesUnavailable,
  malformedResponse,
};
std::string_view errorDescription(XPCVideoGenerationContractError e) noexcept;
std::string_view errorDomain(XPCVideoGenerationContractError) noexcept;

inline constexpr std::string_view kVideoGenerationRuntimeID = "mlx_video";
// The one model this workload runs, and the one snapshot of it this build
// accepts; the app's runner and the service's worker both hold the pin.
inline constexpr std::string_view kWanModelID = "wan2.2-ti2v-5b";
inline constexpr std::string_view kWanModelRepo = "Wan-AI/Wan2.2-TI2V-5B-Diffusers";
inline constexpr std::string_view kWanPinnedRevision = "597e961110b8a962bd7c13e027b5577353010d1b";
inline constexpr std::string_view kWanFramework = "WanVideo";

struct XPCVideoGenerationRequest {
  static constexpr std::size_t kMaxRequestBytes = 24'565'077;
  static constexpr std::size_t kMaxPromptBytes = 16'384;
  static constexpr std::size_t kMaxSourceImageBytes = 16'777'216;  // 16 MiB
  static constexpr std::int64_t kMaxSteps = 50;
  static constexpr std::int64_t kMaxPixels = 901'120;  // 1280 x 704

  std::string taskID;
  std::string runtimeID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes; base64 on the wire
  std::string prompt;
  std::string negativePrompt;  // may be empty
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frames = 0;
  std::int64_t steps = 0;
  double guidanceScale = 0;
  std::uint64_t seed = 0;
  std::optional<std::string> sourceImage;  // encoded image bytes; absent for text-to-video

  // Sides 256 to 1280 in steps of 32, at most kMaxPixels in all, and 5 to 121
  // frames with frames - 1 divisible by 4.
  static bool validGeometry(std::int64_t width, std::int64_t height, std::int64_t frames) noexcept;

  static XPCVideoGenerationRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCVideoGenerationRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVideoGenerationRequest&, const XPCVideoGenerationRequest&) = default;
};

struct XPCVideoGenerationResponse {
  static constexpr std::int64_t kFramesPerSecond = 24;
  static constexpr std::int64_t kMaxOutputBytes = 536'870'912;  // 512 MiB
  static constexpr std::size_t kMaxKeyframes = 8;
  static constexpr std::size_t kMaxKeyframeBytes = 147'456;  // all keyframes together, 144 KiB

  std::string taskID;
  std::string runtimeID;
  std::string modelID;
  std::string modelRepo;
  std::string modelRevision;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frames = 0;
  std::int64_t fps = 0;
  std::int64_t steps = 0;
  std::uint64_t seed = 0;
  bool imageConditioned = false;
  std::int64_t outputBytes = 0;
  std::string outputSHA256;                 // lower-case hex of the MP4's digest
  std::vector<std::string> keyframesJPEG;  // bytes of each JPEG; base64 on the wire
  double durationSeconds = 0;

  void validate() const;
  contracts::Json toJson() const;
  static XPCVideoGenerationResponse fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCVideoGenerationResponse&, const XPCVideoGenerationResponse&) = default;
};

// The plain method with its records.
inline constexpr Selector<XPCVideoGenerationRequest, XPCVideoGenerationResponse> kVideoGenerationMethod{job_kinds::kVideoGeneration.plain};

}  // namespace tolvane
