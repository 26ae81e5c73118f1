// Test only: a tiny multilingual Whisper snapshot in the real file layout
// ("config.json", "model.safetensors" with the snapshot's weight names and
// [out, kernel, in] convolutions, "multilingual.tiktoken" with 50,257 ranks),
// random weights from a seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "packages/whisper/whisper_model.h"

namespace tolvane::whisper::test_model {

struct TinyWhisperOptions {
  WhisperDimensions dims{80, 1'500, 16, 2, 1, 51'865, 128, 16, 2, 1};
  std::uint64_t seed = 1;
  float weightScale = 0.3f;
  // Written as float16 (as the snapshot stores them) when true.
  bool float16 = false;
  std::string weightsName = "model.safetensors";
  // 8: every linear and embedding weight whose input width is a multiple of
  // 64 stored as the snapshot stores it (8-bit codes packed into uint32
  // words, float scales and biases per group of 64), with "quantization" in
  // config.json.
  int quantizeBits = 0;
  // With quantizeBits: the same model with the dequantised values as plain
  // float32 weights, written to this folder too.
  std::filesystem::path dequantizedTwin;
};

// Writes the three files into `directory` (created when missing).
void writeTinyWhisper(const std::filesystem::path& directory, const TinyWhisperOptions& options = {});

// The rank file alone: 256 single bytes, then letter pairs and triples with
// and without a leading space, 50,257 ranks in all.
std::string tinyRankFile();

}  // namespace tolvane::whisper::test_model
