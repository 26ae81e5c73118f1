// A tiny snapshot of a diffusion model in the diffusers layout, written by
// tests: random weights of a fixed draw in the published file types (UNet
// and text encoders in float16, the autoencoder in float32), configuration
// files, a small CLIP vocabulary and merges. The single-encoder form fits the
// sd-turbo preset, the two-encoder form the SDXL presets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::sabledraw::fixtures {

using Shape = std::vector<std::int64_t>;
using Tensors = std::map<std::string, Shape>;

inline constexpr std::int64_t kClipWidth = 32;
inline constexpr std::int64_t kClipPositions = 16;

// IEEE half precision, round to nearest even.
std::uint16_t halfBits(float value);
std::vector<std::string> vocabularyTokens();
// The tensors of a CLIP text encoder of kClipWidth, with an optional
// projection.
Tensors clipTensors(std::int64_t vocabulary, std::optional<std::int64_t> projection, int layers = 2);

struct TinySnapshot {
  bool twoEncoders = false;
  Tensors unet, vae, clip1, clip2;
  std::map<std::string, std::string> configs;
  std::map<std::string, std::vector<float>> overrides;  // tensor values by name
  std::uint32_t seed = 0;                               // added to each file's own draw

  explicit TinySnapshot(bool two);
  static void writeWeights(const std::filesystem::path& file, const Tensors& tensors, bool half,
                           const std::map<std::string, std::vector<float>>& overrides, std::uint32_t seed);
  void write(const std::filesystem::path& root) const;
  // The paths write() creates, relative to the root, sorted.
  std::vector<std::string> files() const;
};

// LibTorch and OpenBLAS on one thread in this process, so that a reference
// computed here sums in the same order as a service told OMP_NUM_THREADS=1.
void useOneComputeThread();

}  // namespace tolvane::sabledraw::fixtures
