#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/core/dtype.h"
#include "engine/testing/safetensors_writer.h"

namespace nerrin::testing {

// An MLX affine-quantized matrix as it is stored: codes packed LSB-first into
// 32-bit words (row after row), one scale and one bias per group.
struct AffineWeights {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  int bits = 4;
  int group_size = 64;
  DType scale_dtype = DType::BF16;
  std::vector<std::uint32_t> words;
  std::vector<std::uint16_t> scales;
  std::vector<std::uint16_t> biases;
};

// An MXFP4 matrix: E2M1 codes, eight to a word, one E8M0 scale per 32 inputs.
struct Mxfp4Weights {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> scales;
};

// Packs rows x cols codes (each below 2^bits) as a bit stream per row.
std::vector<std::uint32_t> pack_affine_codes(std::span<const std::uint32_t> codes, std::int64_t rows, std::int64_t cols,
                                             int bits);
// Builds a matrix from explicit codes and per-group scales and biases
// (rows x cols/group_size each), rounded to the scale dtype.
AffineWeights affine_from_codes(std::span<const std::uint32_t> codes, std::int64_t rows, std::int64_t cols, int bits,
                                int group_size, std::span<const float> scales, std::span<const float> biases,
                                DType scale_dtype = DType::BF16);
// Quantizes float weights group by group (min/max range, bias = minimum).
AffineWeights quantize_affine(std::span<const float> weights, std::int64_t rows, std::int64_t cols, int bits,
                              int group_size, DType scale_dtype = DType::BF16);

std::vector<std::uint32_t> pack_mxfp4_codes(std::span<const std::uint8_t> codes, std::int64_t rows, std::int64_t cols);
Mxfp4Weights quantize_mxfp4(std::span<const float> weights, std::int64_t rows, std::int64_t cols);

// Adds prefix.weight (U32 words), prefix.scales and, for affine, prefix.biases.
void add_affine(SafetensorsWriter& writer, const std::string& prefix, const AffineWeights& matrix);
void add_mxfp4(SafetensorsWriter& writer, const std::string& prefix, const Mxfp4Weights& matrix);
// Stacks experts of equal shape: prefix + suffix is [E, rows, words],
// prefix.scales (and prefix.biases) [E, rows, groups].
void add_affine_experts(SafetensorsWriter& writer, const std::string& prefix, const std::string& suffix,
                        std::span<const AffineWeights> experts);
void add_mxfp4_experts(SafetensorsWriter& writer, const std::string& prefix, const std::string& suffix,
                       std::span<const Mxfp4Weights> experts);

// Deterministic uniform values in [low, high).
std::vector<float> random_floats(std::size_t count, std::uint32_t seed, float low = -1.0f, float high = 1.0f);

}  // namespace nerrin::testing
