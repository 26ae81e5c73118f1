// Diffusion image generation job ("sd_mlx", "mlx_image"): a prompt and a
// negative prompt turned into one PNG, which travels back as a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/generation_contract_shapes.h"
#include "app/Execution/job_kinds.h"

namespace tolvane {

enum class XPCImageGenerationContractError {
  malformedRequest,
  invalidTaskID,
  invalidRuntime,
  invalidModel,
  invalidManifest,
  invalidPrompt,
  invalidControls,
  outputTooLarge,
  malformedResponse,
  // Raised by the service before any model is loaded; last, so the cases
  // above keep their numbers.
  insufficientMemory,
};
std::string_view errorDescription(XPCImageGenerationContractError e) noexcept;
std::string_view errorDomain(XPCImageGenerationContractError) noexcept;

// Rules of the diffusion kind, shared by its request and response.
struct ImageGenerationContractTraits {
  using Error = XPCImageGenerationContractError;
  static constexpr std::int64_t maxSteps = 50;
  static constexpr std::int64_t maxOutputBytes = 104'857'600;  // 100 MiB

  static bool acceptsRuntime(std::string_view runtimeID) noexcept;  // "mlx_image" or "sd_mlx"
  static bool acceptsModel(std::string_view modelID) noexcept;
  static bool acceptsRepo(std::string_view repo) noexcept;
  static bool acceptsRevision(std::string_view revision) noexcept;
  // Each side 256 to 1024 and a multiple of 64; no rule on their product.
  static bool acceptsSize(std::int64_t width, std::int64_t height) noexcept;
};

struct XPCImageGenerationRequest {
  static constexpr std::size_t kMaxRequestBytes = 2'260'992;
  static constexpr std::size_t kMaxPromptBytes = 65'536;

  std::string taskID;
  std::string runtimeID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes; base64 on the wire
  std::string prompt;
  std::string negativePrompt;  // may be empty
  std::int64_t steps = 0;
  std::uint64_t seed = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  static XPCImageGenerationRequest decode(std::string_view data);
  void validate() const;
  contracts::Json toJson() const;
  static XPCImageGenerationRequest fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const XPCImageGenerationRequest&, const XPCImageGenerationRequest&) = default;
};

using XPCImageGenerationResponse = generation::GeneratedImageResponse<ImageGenerationContractTraits>;

// The plain method with its records.
inline constexpr Selector<XPCImageGenerationRequest, XPCImageGenerationResponse> kImageGenerationMethod{job_kinds::kImageGeneration.plain};

}  // namespace tolvane
