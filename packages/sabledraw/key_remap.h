// Checkpoint tensor names of a diffusers snapshot mapped to the parameter
// paths of our networks, with the reshape each tensor needs on the way. The
// mapping is decided here on names and shapes alone, so it is cheap to test;
// the loader applies the reshapes to the arrays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::sabledraw {

using Shape = std::vector<std::int64_t>;

enum class TensorReshape {
  none,
  // Drop every axis of length 1 (1x1 convolutions held as linear layers).
  squeeze,
  // Output, input, height, width -> output, height, width, input (channels-last
  // convolution kernels).
  kernelToChannelsLast,
  // The first or the second half along axis 0 (the gated feed-forward input
  // projection split into its two linear layers).
  firstHalf,
  secondHalf,
};

struct RemappedTensor {
  std::string path;
  TensorReshape reshape = TensorReshape::none;
  Shape shape;  // the shape after the reshape
};

// One pair, or two for the split of a feed-forward projection.
std::vector<RemappedTensor> unetRemap(const std::string& key, const Shape& shape);
std::vector<RemappedTensor> vaeRemap(const std::string& key, const Shape& shape);
// Nothing for the position-id buffer, which is no parameter.
std::vector<RemappedTensor> clipRemap(const std::string& key, const Shape& shape);

}  // namespace tolvane::sabledraw
