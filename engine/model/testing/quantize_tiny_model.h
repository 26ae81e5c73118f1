#pragma once

// Stores the matrices of a tiny model in a quantized form (MLX affine codes
// or MXFP4), as a quantized checkpoint holds them, and marks the model's
// configuration accordingly.

#include "engine/model/testing/tiny_model_tensors.h"

namespace nerrin::testing {

struct QuantizeOptions {
  int bits = 4;
  int group_size = 32;
  bool mxfp4 = false;  // 4 bits, groups of 32, E8M0 scales
};

// Every ".weight" tensor of two or more dimensions whose last dimension
// holds whole groups is replaced by its codes, scales (and biases for
// affine); leading dimensions (stacked experts) are kept. Others stay F32.
void quantize_matrices(TinyModel& model, const QuantizeOptions& options);

}  // namespace nerrin::testing
