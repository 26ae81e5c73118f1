// The preset record of a diffusion model: repository and pinned revision,
// catalogue id, the files of its diffusers snapshot, and the generation
// parameters that suit it; and the catalogue of the four presets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exec/clock.h"

namespace tolvane::sabledraw {

enum class FileKey {
  unetConfig,
  unetWeights,
  textEncoderConfig,
  textEncoderWeights,
  textEncoderConfig2,
  textEncoderWeights2,
  vaeConfig,
  vaeWeights,
  diffusionConfig,
  tokenizerVocabulary,
  tokenizerMerges,
  tokenizerVocabulary2,
  tokenizerMerges2,
};

using FileMap = std::map<FileKey, std::string>;

// The one-encoder layout (9 files) and the two-encoder layout (13 files).
const FileMap& singleEncoderFiles();
const FileMap& sdxlFiles();

enum class DType { float16, float32 };

struct LoadConfiguration {
  bool float16 = true;
  bool quantize = false;
  DType dType() const { return float16 ? DType::float16 : DType::float32; }
};

struct EvaluateParameters {
  float cfgWeight = 0;
  int steps = 0;
  int imageCount = 1;
  int decodingBatchSize = 1;
  std::vector<int> latentSize{64, 64};  // height, width of the latent grid
  std::uint64_t seed = 0;
  std::string prompt;
  std::string negativePrompt;
};

// Whole milliseconds since 2001-01-01 00:00:00 UTC: the seed of parameters
// made without one.
std::uint64_t clockSeed(exec::WallTime now);

struct StableDiffusionConfiguration {
  std::string id;         // repository on the model hub
  std::string revision;   // pinned commit: 40 lower-case hexadecimal digits
  std::string catalogId;  // the short id callers name
  int minMemoryGB = 0;    // carried, never checked
  int nativeSize = 0;     // edge of the square image the model was trained for
  FileMap files;
  // Default generation parameters.
  float cfgWeight = 0;
  int steps = 0;
  std::vector<int> latentSize{64, 64};
  bool twoEncoders = false;

  // Fresh parameters, seeded from `now`.
  EvaluateParameters defaultParameters(exec::WallTime now) const;
  // Every path of `files`.
  std::vector<std::string> requiredFiles() const;

  static const StableDiffusionConfiguration& presetSDTurbo();
  static const StableDiffusionConfiguration& presetSDXLTurbo();
  static const StableDiffusionConfiguration& presetSegmindVega();
  static const StableDiffusionConfiguration& presetSSD1B();
  // sd-turbo, segmind-vega, ssd-1b, sdxl-turbo.
  static const std::vector<StableDiffusionConfiguration>& catalog();
  // By catalogue id, else by repository id; white space around the query and
  // letter case do not matter. Nothing for an unknown name.
  static const StableDiffusionConfiguration* named(std::string_view query);
};

}  // namespace tolvane::sabledraw
