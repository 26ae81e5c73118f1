/*
 * Turns float matrices into packed low-bit weights and adds them to a safetensors writer. Both
 * quantizers pick a scale per group, choose codes against that scale, and hand row-major codes to
 * a packer that fills 32-bit words from the low bits up. Affine scales and biases are kept as
 * 16-bit patterns, while the other format keeps one exponent byte per 32 values. The expert
 * variants take the shape from the first matrix and join the bytes of the matrices in order.
 */
#include "engine/testing/quant_packing.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "engine/core/half.h"

namespace nerrin::testing {
namespace {

// Puts the 16-bit pattern of value in stored and returns the float that this pattern decodes to,
// so that callers can compute with exactly what a reader of the file gets.
float round_to(DType dtype, float value, std::uint16_t& stored) {
  if (dtype == DType::BF16) {
    stored = float_to_bf16(value);
    return bf16_to_float(stored);
  }
  if (dtype == DType::F16) {
    stored = float_to_f16(value);
    return f16_to_float(stored);
  }
  throw std::invalid_argument("scales must be BF16 or F16");
}

constexpr float kE2M1[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};

// Returns the index of the closest magnitude, with bit 3 as the sign. The strict comparison keeps
// the lower index on a tie, so 2.5 gives 4 (2.0), and magnitudes above 6 give 7. A negative value
// that rounds to zero gets code 0, not 8.
std::uint8_t nearest_e2m1(float value) {
  float magnitude = std::fabs(value);
  int best = 0;
  for (int i = 1; i < 8; ++i) {
    if (std::fabs(kE2M1[i] - magnitude) < std::fabs(kE2M1[best] - magnitude)) best = i;
  }
  return static_cast<std::uint8_t>(best | (std::signbit(value) && best != 0 ? 8 : 0));
}

// Joins one vector member of the experts in span order, which makes the expert the leading
// dimension of the stacked tensor.
template <typename T>
std::string stacked(std::span<const T> experts, auto member) {
  std::string bytes;
  for (const T& expert : experts) bytes += raw_bytes((expert.*member));
  return bytes;
}

}  // namespace

std::vector<std::uint32_t> pack_affine_codes(std::span<const std::uint32_t> codes, std::int64_t rows, std::int64_t cols,
                                             int bits) {
  // Rows never share a word: at 3 bits, 32 columns fill 96 bits, exactly 3 words.
  if (cols * bits % 32 != 0) throw std::invalid_argument("a row must fill whole words");
  std::int64_t words_per_row = cols * bits / 32;
  std::vector<std::uint32_t> words(static_cast<std::size_t>(rows * words_per_row), 0);
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t k = 0; k < cols; ++k) {
      // Codes are not masked, so one of 2^bits or more would set bits of its neighbour.
      std::uint64_t code = codes[static_cast<std::size_t>(r * cols + k)];
      std::int64_t bit = k * bits;
      std::uint32_t* row = words.data() + r * words_per_row;
      // The 64-bit shift keeps the bits that pass the end of the word. At 3 bits, code 5 at k = 10
      // starts at bit 30: its low bits 01 go to word 0 as 0x40000000 and its top bit to word 1 as
      // 1.
      std::uint64_t shifted = code << (bit % 32);
      row[bit / 32] |= static_cast<std::uint32_t>(shifted);
      if (bit % 32 + bits > 32) row[bit / 32 + 1] |= static_cast<std::uint32_t>(shifted >> 32);
    }
  }
  return words;
}

AffineWeights affine_from_codes(std::span<const std::uint32_t> codes, std::int64_t rows, std::int64_t cols, int bits,
                                int group_size, std::span<const float> scales, std::span<const float> biases,
                                DType scale_dtype) {
  AffineWeights m;
  m.rows = rows;
  m.cols = cols;
  m.bits = bits;
  m.group_size = group_size;
  m.scale_dtype = scale_dtype;
  m.words = pack_affine_codes(codes, rows, cols, bits);
  // biases is read with the index of scales, so it needs at least as many entries.
  for (std::size_t i = 0; i < scales.size(); ++i) {
    std::uint16_t s = 0, b = 0;
    round_to(scale_dtype, scales[i], s);
    round_to(scale_dtype, biases[i], b);
    m.scales.push_back(s);
    m.biases.push_back(b);
  }
  return m;
}

AffineWeights quantize_affine(std::span<const float> weights, std::int64_t rows, std::int64_t cols, int bits,
                              int group_size, DType scale_dtype) {
  // cols should be a multiple of group_size: leftover columns would keep code 0 and have no scale.
  const std::int64_t groups = cols / group_size;
  const float top = static_cast<float>((1u << bits) - 1);
  std::vector<std::uint32_t> codes(static_cast<std::size_t>(rows * cols), 0);
  std::vector<float> scales, biases;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t g = 0; g < groups; ++g) {
      const float* w = weights.data() + r * cols + g * group_size;
      auto [lo, hi] = std::minmax_element(w, w + group_size);
      // Codes are chosen against the stored (rounded) scale and bias.
      std::uint16_t unused = 0;
      float scale = round_to(scale_dtype, (*hi - *lo) / top, unused);
      float bias = round_to(scale_dtype, *lo, unused);
      scales.push_back(scale);
      biases.push_back(bias);
      for (int k = 0; k < group_size; ++k) {
        // A constant group has scale 0; its codes stay 0 and the bias alone carries the value.
        // Otherwise, weights from -1 to 14 at 4 bits give scale 1 and bias -1, so 3.2 becomes code
        // 4.
        float q = scale > 0 ? std::nearbyint((w[k] - bias) / scale) : 0.0f;
        // Rounding of the scale and bias can push q slightly outside 0..top, and the clamp keeps
        // the code within its bit width.
        codes[static_cast<std::size_t>(r * cols + g * group_size + k)] = static_cast<std::uint32_t>(std::clamp(q, 0.0f, top));
      }
    }
  }
  return affine_from_codes(codes, rows, cols, bits, group_size, scales, biases, scale_dtype);
}

std::vector<std::uint32_t> pack_mxfp4_codes(std::span<const std::uint8_t> codes, std::int64_t rows, std::int64_t cols) {
  if (cols % 8 != 0) throw std::invalid_argument("a row must fill whole words");
  std::vector<std::uint32_t> words(static_cast<std::size_t>(rows * cols / 8), 0);
  for (std::int64_t i = 0; i < rows * cols; ++i) {
    // The index runs on across rows, which works because a row fills whole words. Code 9 goes to
    // word 1, shifted by 4.
    words[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint32_t>(codes[static_cast<std::size_t>(i)] & 15) << (4 * (i % 8));
  }
  return words;
}

Mxfp4Weights quantize_mxfp4(std::span<const float> weights, std::int64_t rows, std::int64_t cols) {
  const std::int64_t groups = cols / 32;
  Mxfp4Weights m;
  m.rows = rows;
  m.cols = cols;
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(rows * cols), 0);
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t g = 0; g < groups; ++g) {
      const float* w = weights.data() + r * cols + g * 32;
      float amax = 0;
      for (int k = 0; k < 32; ++k) amax = std::max(amax, std::fabs(w[k]));
      // Picks the smallest power of two that brings the largest magnitude down to 6, the top of
      // the table, and adds 127. For amax 10, log2(10 / 6) is about 0.74, so the exponent is 128
      // and the scale 2. A group of zeros gets 127, a scale of 1.
      int exponent = amax > 0 ? static_cast<int>(std::ceil(std::log2(amax / 6.0f))) + 127 : 127;
      // Within 1 to 254 the scale stays a normal, finite float.
      exponent = std::clamp(exponent, 1, 254);
      m.scales.push_back(static_cast<std::uint8_t>(exponent));
      float scale = std::ldexp(1.0f, exponent - 127);
      for (int k = 0; k < 32; ++k) codes[static_cast<std::size_t>(r * cols + g * 32 + k)] = nearest_e2m1(w[k] / scale);
    }
  }
  m.words = pack_mxfp4_codes(codes, rows, cols);
  return m;
}

void add_affine(SafetensorsWriter& writer, const std::string& prefix, const AffineWeights& m) {
  std::int64_t groups = m.cols / m.group_size;
  // The second dimension counts 32-bit words, not columns: 64 columns at 4 bits give 8.
  writer.add(prefix + ".weight", DType::U32, {m.rows, m.cols * m.bits / 32}, raw_bytes(m.words));
  writer.add(prefix + ".scales", m.scale_dtype, {m.rows, groups}, raw_bytes(m.scales));
  writer.add(prefix + ".biases", m.scale_dtype, {m.rows, groups}, raw_bytes(m.biases));
}

void add_mxfp4(SafetensorsWriter& writer, const std::string& prefix, const Mxfp4Weights& m) {
  writer.add(prefix + ".weight", DType::U32, {m.rows, m.cols / 8}, raw_bytes(m.words));
  writer.add(prefix + ".scales", DType::U8, {m.rows, m.cols / 32}, raw_bytes(m.scales));
}

void add_affine_experts(SafetensorsWriter& writer, const std::string& prefix, const std::string& suffix,
                        std::span<const AffineWeights> experts) {
  // Needs at least one expert. The others must match its shape and group size, or the joined bytes
  // would not fit the declared shape.
  const AffineWeights& first = experts.front();
  auto count = static_cast<std::int64_t>(experts.size());
  std::int64_t groups = first.cols / first.group_size;
  writer.add(prefix + suffix, DType::U32, {count, first.rows, first.cols * first.bits / 32},
             stacked(experts, &AffineWeights::words));
  writer.add(prefix + ".scales", first.scale_dtype, {count, first.rows, groups}, stacked(experts, &AffineWeights::scales));
  writer.add(prefix + ".biases", first.scale_dtype, {count, first.rows, groups}, stacked(experts, &AffineWeights::biases));
}

void add_mxfp4_experts(SafetensorsWriter& writer, const std::string& prefix, const std::string& suffix,
                       std::span<const Mxfp4Weights> experts) {
  const Mxfp4Weights& first = experts.front();
  auto count = static_cast<std::int64_t>(experts.size());
  writer.add(prefix + suffix, DType::U32, {count, first.rows, first.cols / 8}, stacked(experts, &Mxfp4Weights::words));
  writer.add(prefix + ".scales", DType::U8, {count, first.rows, first.cols / 32}, stacked(experts, &Mxfp4Weights::scales));
}

std::vector<float> random_floats(std::size_t count, std::uint32_t seed, float low, float high) {
  // Seeding on each call makes equal arguments give equal values. The standard fixes the engine's
  // sequence but not the distribution's mapping, so values can differ between standard libraries.
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> distribution(low, high);
  std::vector<float> values(count);
  for (float& v : values) v = distribution(engine);
  return values;
}

}  // namespace nerrin::testing
