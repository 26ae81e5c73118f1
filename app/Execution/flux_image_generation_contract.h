// FLUX.2 image generation job ("mlx_image_gen"): a prompt turned into one PNG
// by the pinned FLUX.2 klein 4B snapshot; the PNG travels back as a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/generation_contract_shapes.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

enum class XPCMLXImageGenerationContractError {
  malformedRequest,
  invalidTaskID,
  invalidRuntime,
  invalidModel,
  invalidManifest,
  invalidPrompt,
  invalidControls,
  insufficientMemory,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(XPCMLXImageGenerationContractError e) noexcept;
std::string_view errorDomain(XPCMLXImageGenerationContractError) noexcept;

inline constexpr std::string_view kFlux2RuntimeID = "mlx_image_gen";
inline constexpr std::string_view kFlux2ModelID = "flux2-klein-4b";
inline constexpr std::string_view kFlux2ModelRepo = "black-forest-labs/FLUX.2-klein-4B";
// The one snapshot of kFlux2ModelRepo this build runs; the worker and the
// served-catalogue pins use this same constant.
inline constexpr std::string_view kFlux2PinnedRevision = "7c3e91d4a0b25f68e1d9c4b7a3f0e286d5c1b9a4";

// Rules of the FLUX.2 kind, shared by its request and response.
struct MLXImageGenerationContractTraits {
  using Error = XPCMLXImageGenerationContractError;
  static constexpr std::int64_t maxSteps = 8;
  static constexpr std::int64_t maxOutputBytes = 33'554'432;  // 32 MiB
  static constexpr std::int64_t maxPixels = 1'048'576;       // 1024 x 1024

  static bool acceptsRuntime(std::string_view runtimeID) noexcept { return runtimeID == kFlux2RuntimeID; }
  static bool acceptsModel(std::string_view modelID) noexcept { return modelID == kFlux2ModelID; }
  static bool acceptsRepo(std::string_view repo) noexcept { return repo == kFlux2ModelRepo; }
  static bool acceptsRevision(std::string_view revision) noexcept { return revision == kFlux2PinnedRevision; }
  // Each side 256 to 1024 and a multiple of 16, and at most maxPixels in all.
  static bool acceptsSize(std::int64_t width, std::int64_t height) noexcept;
};

struct XPCMLXImageGenerationRequest {
  static constexpr std::size_t kMaxRequestBytes = 2'162'688;
  static constexpr std::size_t kMaxPromptBytes = 16'384;

  std::string taskID;
  std::string runtimeID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes; base64 on the wire
  std::string prompt;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t steps = 0;
  std::uint64_t seed = 0;

  static XPCMLXImageGenerationRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCMLXImageGenerationRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCMLXImageGenerationRequest&, const XPCMLXImageGenerationRequest&) = default;
};

using XPCMLXImageGenerationResponse = generation::GeneratedImageResponse<MLXImageGenerationContractTraits>;

// The plain method with its records.
inline constexpr Selector<XPCMLXImageGenerationRequest, XPCMLXImageGenerationResponse> kMLXImageGenerationMethod{job_kinds::kMLXImageGeneration.plain};

}  // namespace tolvane
