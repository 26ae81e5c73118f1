// The four configuration files of a diffusers-layout snapshot: the UNet, the
// CLIP text encoders, the autoencoder and the noise schedule. Each decoder
// takes the file's parsed JSON object and returns the record or throws the
// JSON layer's error (json::JsonError) naming the offending key; no partly
// filled record results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane::sabledraw {

struct UNetConfiguration {
  std::int64_t inputChannels = 0;
  std::int64_t outputChannels = 0;
  std::int64_t convolutionInKernel = 3;
  std::int64_t convolutionOutKernel = 3;
  std::vector<std::int64_t> blockOutChannels;
  std::vector<std::int64_t> layersPerBlock;
  std::int64_t midBlockLayers = 2;
  std::vector<std::int64_t> transformerLayersPerBlock;
  // Attention heads of each block's transformers (the file calls it a
  // head dimension).
  std::vector<std::int64_t> numHeads;
  std::vector<std::int64_t> crossAttentionDimension;
  std::int64_t normNumGroups = 0;
  std::vector<std::string> downBlockTypes;
  // Reversed from the file: the first up block is the file's last entry.
  std::vector<std::string> upBlockTypes;
  std::optional<std::string> additionEmbedType;
  std::optional<std::int64_t> additionTimeEmbedDimension;
  std::optional<std::int64_t> projectionClassEmbeddingsInputDimension;

  static UNetConfiguration decode(const json::Json& object);
};

enum class ClipActivation { fast, gelu };  // "quick_gelu", "gelu"

struct CLIPTextModelConfiguration {
  std::int64_t numLayers = 0;
  std::int64_t modelDimensions = 0;
  std::int64_t numHeads = 0;
  // Rows of the position table: the longest token sequence the encoder takes.
  std::int64_t maxLength = 0;
  std::int64_t vocabularySize = 0;
  std::optional<std::int64_t> projectionDimensions;
  ClipActivation hiddenActivation = ClipActivation::fast;

  static CLIPTextModelConfiguration decode(const json::Json& object);
};

struct AutoencoderConfiguration {
  std::int64_t inputChannels = 0;
  std::int64_t outputChannels = 0;
  std::int64_t latentChannelsIn = 0;
  std::vector<std::int64_t> blockOutChannels;
  std::int64_t layersPerBlock = 0;
  std::int64_t normNumGroups = 0;
  float scalingFactor = 0.18215f;

  static AutoencoderConfiguration decode(const json::Json& object);
};

enum class BetaSchedule { linear, scaledLinear };  // "linear", "scaled_linear"

struct DiffusionConfiguration {
  BetaSchedule betaSchedule = BetaSchedule::linear;
  float betaStart = 0;
  float betaEnd = 0;
  std::int64_t trainSteps = 0;

  static DiffusionConfiguration decode(const json::Json& object);
};

}  // namespace tolvane::sabledraw
