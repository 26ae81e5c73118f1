#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compute-service/Nerrin/nerrin_library.h"

namespace tolvane::compute {

// A decoded request image: `width` x `height` is its extent (which may be
// fractional when the decoder reports it so); the pixels are
// pixelWidth x pixelHeight straight-alpha RGBA8, sRGB, top row first.
struct NerrinImage {
  double width = 0;
  double height = 0;
  std::int32_t pixelWidth = 0;
  std::int32_t pixelHeight = 0;
  std::vector<std::uint8_t> rgba;
};

struct NerrinImageInput {
  NerrinImage image;
  std::optional<std::int64_t> maxPixels;  // absent: the default budget
};

// The model identity the engine is asked to serve.
struct NerrinModelPolicy {
  std::string revision;
  std::string artifactSha256;  // lower-case hex, sent as "sha256:<hex>"
  std::string adapterId;
  bool mlxChatPolicy = false;
};

// RGB8 attachment: width x height x 3 bytes, no alpha.
struct NerrinRaster {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

inline constexpr std::int32_t kNerrinMaxImageTokens = 720;
inline constexpr std::int64_t kNerrinDefaultMaxPixels = 1792LL * 1792;
inline constexpr std::int64_t kNerrinHardMaxPixels = 5'592'405;  // 16,777,215 bytes of RGB

// Asks the live service for the target geometry, checks the budgets and
// renders the image on the CPU to exactly that size over white. Throws
// PilotError(refused) on every failure.
NerrinRaster rasterizeForNerrin(const NerrinImageInput& input, const std::string& modelId,
                                const NerrinModelPolicy& policy, const std::string& digest,
                                const NerrinLibrary& library, NerrinService* service);

// The rendering step alone: the whole source scaled to width x height,
// composited over opaque white, alpha dropped.
std::vector<std::uint8_t> renderRgbOverWhite(const NerrinImage& image, std::int32_t width, std::int32_t height);

}  // namespace tolvane::compute
