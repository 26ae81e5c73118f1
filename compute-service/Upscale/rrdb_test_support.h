// RRDB checkpoints written by tests (random weights in the real layout and
// names) and the network computed again in double precision with plain
// loops, without the array library, as the reference its output is held to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tolvane::upscale::testing {

struct Shapes {
  int features = 8;  // feature width
  int growth = 4;    // growth width of the dense blocks
  int blocks = 2;    // trunk blocks
};

// The checkpoint as named arrays: weights uniform in +-scale / sqrt(fan in), biases small.
struct Checkpoint {
  struct Layer {
    int out = 0, in = 0;
    std::vector<double> weight;  // (out, 3, 3, in), channels-last
    std::vector<double> bias;    // (out)
  };
  std::vector<std::pair<std::string, Layer>> layers;
  const Layer& layer(const std::string& name) const;
};

Checkpoint makeCheckpoint(const Shapes& shapes, std::uint32_t seed);
// Written as float32 safetensors; returns the file.
std::filesystem::path writeCheckpoint(const Checkpoint& checkpoint, const std::filesystem::path& file);

// RGB 0..1 (height x width x 3) in, the network's output (4h x 4w x 3) out.
std::vector<double> referenceForward(const Checkpoint& checkpoint, const std::vector<double>& rgb, int height,
                                     int width);

}  // namespace tolvane::upscale::testing
