#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/checkpoint.h"
#include "engine/core/dtype.h"
#include "engine/core/json.h"

namespace nerrin {

// One weight matrix as stored in a mapped checkpoint: MLX affine codes
// (2-8 bits, BF16/F16 scales and biases per group), MXFP4 codes (E2M1 with an
// E8M0 scale per 32 inputs) or a dense F32/F16/BF16 matrix. Owns nothing.
struct Linear {
  std::string name;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int32_t group_size = 0;
  std::int32_t bits = 0;  // 0: dense
  std::int32_t mxfp4 = 0;
  const std::uint32_t* codes = nullptr;
  const std::uint16_t* scales = nullptr;
  const std::uint16_t* biases = nullptr;
  const std::uint8_t* mx_scales = nullptr;
  DType scale_dtype = DType::BF16;
  const std::uint8_t* dense = nullptr;
  DType dense_dtype = DType::F32;
  // The 4-bit codes of every whole block of eight rows once more, word by
  // word across the block (interleave_codes), for the few-input products
  // that read eight rows at a time; null where none was made.
  const std::uint32_t* interleaved_codes = nullptr;

  std::uint64_t weight_bytes() const;
};

struct QuantSpec {
  std::int32_t group_size = 0;
  std::int32_t bits = 0;  // 0: not quantized
  bool mxfp4 = false;
};

// The quantization settings of one matrix from a model configuration's
// "quantization" object; `key` is the matrix's module path.
QuantSpec quant_spec_for(const Json& config, const std::string& key);

// Binds prefix.weight (with prefix.scales and prefix.biases when quantized).
Linear bind_linear(const Checkpoint& checkpoint, const Json& config, const std::string& prefix, const std::string& key);

// One record per expert of the stacked 3-D tensor prefix + suffix.
std::vector<Linear> bind_expert_linears(const Checkpoint& checkpoint, const Json& config, const std::string& prefix,
                                        const std::string& key, const std::string& suffix);

// Reads a tensor of exactly `count` F32/F16/BF16 elements into floats.
void load_vector(const Checkpoint& checkpoint, const std::string& name, std::int64_t count, float* out);

// The 4-bit codes of rows [8b, 8b + 8) of every whole block b, word w of
// row 8b + l at [(b * words_per_row + w) * 8 + l] (one load then holds the
// same word of eight rows, with no transposing in registers), each word's
// first four codes in its bytes' low nibbles and its last four in their high
// ones (so the inputs of each nibble half lie side by side).
std::vector<std::uint32_t> interleave_codes(const Linear& m);

float scale_value(const Linear& linear, std::int64_t row, std::int64_t group);
float bias_value(const Linear& linear, std::int64_t row, std::int64_t group);

// A view of rows [first, first + count).
Linear row_slice(const Linear& linear, std::int64_t first, std::int64_t count);

// Writes the `cols` floats of one row; allocates nothing.
void dequantize_row(const Linear& linear, std::int64_t row, float* out);

// E2M1 code value and E8M0 scale of MXFP4.
float mxfp4_value(std::uint32_t code);
float mxfp4_scale(std::uint8_t exponent);

}  // namespace nerrin
