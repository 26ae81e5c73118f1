/*
 * Binds the weight matrices of a checkpoint to records that point into its data, and reads their
 * rows back as floats. bind_linear and bind_expert_linears look up the weight tensor and pass it
 * to bind_storage, which treats it as quantized when a scales tensor exists, takes the settings
 * from quant_spec_for and has bind_scales check and attach the scales. The readers, such as
 * dequantize_row and scale_value, index those pointers without bounds checks and so rely on the
 * shapes tested while binding. The checkpoint's data must outlive the records and their slices.
 */
#include "engine/core/linear.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/error.h"
#include "engine/core/half.h"

namespace nerrin {
namespace {

// Indexed by the whole 4-bit code, whose top bit is the sign: code 5 is 3 and code 13 is -3.
constexpr float kE2M1[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                             -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// Exact for a bound matrix, because cols was derived from whole words: a row of 6 words holds 64
// codes of 3 bits, and 64 * 3 / 32 is 6 again.
std::int64_t words_per_row(const Linear& linear) { return linear.cols * linear.bits / 32; }
// A dense matrix has group size 0 and gets 0 groups instead of a division by zero. A partial last
// group is dropped: 72 inputs in groups of 64 make one group.
std::int64_t groups_per_row(const Linear& linear) { return linear.group_size > 0 ? linear.cols / linear.group_size : 0; }

float half_value(const std::uint16_t* values, DType dtype, std::int64_t index) {
  return dtype == DType::BF16 ? bf16_to_float(values[index]) : f16_to_float(values[index]);
}

bool is_float_dtype(DType dtype) { return dtype == DType::F32 || dtype == DType::F16 || dtype == DType::BF16; }

// Converts `count` stored floats (F32, F16 or BF16) starting at `data`.
void convert_floats(const std::uint8_t* data, DType dtype, std::int64_t count, float* out) {
  if (dtype == DType::F32) {
    std::memcpy(out, data, static_cast<std::size_t>(count) * sizeof(float));
    return;
  }
  const auto* halves = reinterpret_cast<const std::uint16_t*>(data);
  if (dtype == DType::BF16) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = bf16_to_float(halves[i]);
  } else {
    for (std::int64_t i = 0; i < count; ++i) out[i] = f16_to_float(halves[i]);
  }
}

// The expected shape is rows by whole groups, with the expert count in front for a stacked tensor;
// experts is 0 for a plain matrix. An exact match is required because the readers compute row *
// groups + group with no further check.
void bind_scales(const Checkpoint& checkpoint, const std::string& prefix, std::int64_t experts, Linear& linear) {
  const TensorView& scales = checkpoint.get(prefix + ".scales");
  std::vector<std::int64_t> expected;
  if (experts > 0) expected.push_back(experts);
  expected.push_back(linear.rows);
  expected.push_back(linear.cols / linear.group_size);
  if (scales.shape != expected) fail("nerrin: " + prefix + ": scales shape does not match weight and group size");
  if (linear.mxfp4) {
    if (scales.dtype != DType::U8) fail("nerrin: " + prefix + ": mxfp4 scales must be U8");
    if (checkpoint.find(prefix + ".biases") != nullptr) fail("nerrin: " + prefix + ": mxfp4 has no biases");
    linear.mx_scales = scales.data;
    return;
  }
  const TensorView& biases = checkpoint.get(prefix + ".biases");
  // Both tensors must share one type, since the record keeps a single scale_dtype and bias_value
  // decodes with it too.
  if (scales.dtype != biases.dtype || (scales.dtype != DType::F16 && scales.dtype != DType::BF16)) {
    fail("nerrin: " + prefix + ": scales/biases must be BF16 or F16");
  }
  if (biases.shape != scales.shape) fail("nerrin: " + prefix + ": biases shape mismatch");
  linear.scales = reinterpret_cast<const std::uint16_t*>(scales.data);
  linear.biases = reinterpret_cast<const std::uint16_t*>(biases.data);
  linear.scale_dtype = scales.dtype;
}

// Fills the matrix shape and storage from the weight tensor; `row_dim` is the
// dimension holding the rows (1 for stacked experts), the next one the inputs.
void bind_storage(const Checkpoint& checkpoint, const Json& config, const std::string& prefix, const std::string& key,
                  const TensorView& weight, bool has_scales, std::size_t row_dim, std::int64_t experts, Linear& linear) {
  linear.rows = weight.shape[row_dim];
  std::int64_t width = weight.shape[row_dim + 1];
  if (!has_scales) {
    if (!is_float_dtype(weight.dtype)) fail("nerrin: " + prefix + ": unsupported dense dtype");
    linear.cols = width;
    linear.dense = weight.data;
    linear.dense_dtype = weight.dtype;
    return;
  }
  // The presence of scales and the configuration must agree. A spec of 0 bits fails here, before
  // it could become a divisor below.
  QuantSpec spec = quant_spec_for(config, key);
  if (spec.bits == 0) fail("nerrin: " + prefix + ": has scales but config marks it unquantized");
  if (weight.dtype != DType::U32) fail("nerrin: " + prefix + ": quantized weight must be U32");
  // Codes may straddle words but must end with the row: 3 words hold 32 codes of 3 bits, while 4
  // words are 128 bits, which 3 does not divide.
  if (width * 32 % spec.bits != 0) fail("nerrin: " + prefix + ": weight words do not hold whole codes");
  linear.group_size = spec.group_size;
  linear.bits = spec.bits;
  linear.mxfp4 = spec.mxfp4 ? 1 : 0;
  linear.cols = width * 32 / spec.bits;
  linear.codes = reinterpret_cast<const std::uint32_t*>(weight.data);
  // Comes last because bind_scales reads rows, cols, group_size and mxfp4 from the record.
  bind_scales(checkpoint, prefix, experts, linear);
}

}  // namespace

float mxfp4_value(std::uint32_t code) { return kE2M1[code & 15]; }

float mxfp4_scale(std::uint8_t exponent) {
  // 2^(e-127) is the float whose exponent field is e; e = 0 is 2^-127, a subnormal.
  if (exponent == 0) return std::bit_cast<float>(0x00400000u);
  // The byte lands in the exponent field with sign and fraction zero, so 127 gives 1.0 and 130
  // gives 8.0.
  return std::bit_cast<float>(static_cast<std::uint32_t>(exponent) << 23);
}

// Starts from the settings shared by the whole model and lets an entry under the matrix's own key
// replace them. A result with 0 bits means not quantized, which is also the answer when there is
// no quantization object.
QuantSpec quant_spec_for(const Json& config, const std::string& key) {
  const Json* quantization = config.find("quantization");
  if (quantization == nullptr || quantization->kind != Json::Kind::Object) return {};
  std::int64_t group_size = quantization->int_or("group_size", 64);
  std::int64_t bits = quantization->int_or("bits", 4);
  std::string mode = quantization->string_or("mode", "affine");
  // An entry of false turns quantization off for this matrix. An object replaces all three
  // settings, and a field it leaves out takes the defaults here, not the shared values: under
  // shared 8-bit settings, an entry with just a group size means 4 bits. Other kinds leave the
  // shared settings in force.
  if (const Json* own = quantization->find(key)) {
    if (own->kind == Json::Kind::Bool && !own->boolean) return {};
    if (own->kind == Json::Kind::Object) {
      mode = own->string_or("mode", "affine");
      group_size = own->int_or("group_size", mode == "mxfp4" ? 32 : 64);
      bits = own->int_or("bits", 4);
    }
  }
  if (mode == "mxfp4") {
    if (bits != 4 || group_size != 32) fail("nerrin: mxfp4 needs 4 bits and group size 32 (" + key + ")");
    return {32, 4, true};
  }
  // A group must fill whole 32-bit words, because dequantize_row starts each group at a word
  // boundary: 64 codes of 3 bits take 6 words, but 16 such codes are 48 bits and are refused.
  if (mode == "affine") {
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) {
      fail("nerrin: unsupported bit width " + std::to_string(bits) + " for " + key);
    }
    // The bound keeps group_size * bits from overflowing.
    if (group_size <= 0 || group_size > std::numeric_limits<std::int32_t>::max() || group_size * bits % 32 != 0) {
      fail("nerrin: invalid group size for " + key);
    }
    return {static_cast<std::int32_t>(group_size), static_cast<std::int32_t>(bits), false};
  }
  fail("nerrin: quantization mode '" + mode + "' is not supported yet (" + key + ")");
}

Linear bind_linear(const Checkpoint& checkpoint, const Json& config, const std::string& prefix, const std::string& key) {
  Linear linear;
  linear.name = prefix;
  const TensorView& weight = checkpoint.get(prefix + ".weight");
  bool has_scales = checkpoint.find(prefix + ".scales") != nullptr;
  if (weight.shape.size() != 2) fail("nerrin: " + prefix + ": weight must be 2-D");
  // Rows are dimension 0, and the expert count of 0 keeps an expert dimension out of the expected
  // scales shape.
  bind_storage(checkpoint, config, prefix, key, weight, has_scales, 0, 0, linear);
  return linear;
}

// Binds the stack once, as if it were its first expert, then copies that record and moves each
// copy's pointers forward by whole experts.
std::vector<Linear> bind_expert_linears(const Checkpoint& checkpoint, const Json& config, const std::string& prefix,
                                        const std::string& key, const std::string& suffix) {
  const TensorView& weight = checkpoint.get(prefix + suffix);
  bool has_scales = checkpoint.find(prefix + ".scales") != nullptr;
  if (weight.shape.size() != 3) fail("nerrin: " + prefix + ": expert weights must be 3-D");
  std::int64_t experts = weight.shape[0];
  // Besides leaving nothing to bind, a count of 0 would make bind_scales expect the shape of an
  // unstacked matrix.
  if (experts < 1) fail("nerrin: " + prefix + ": no experts");
  Linear base;
  base.name = prefix;
  bind_storage(checkpoint, config, prefix, key, weight, has_scales, 1, experts, base);

  std::int64_t groups = groups_per_row(base);
  std::vector<Linear> result(static_cast<std::size_t>(experts), base);
  for (std::int64_t i = 0; i < experts; ++i) {
    Linear& expert = result[static_cast<std::size_t>(i)];
    if (base.bits != 0) {
      // Offsets count elements of the pointer's type: 32-bit words for codes, single scales or
      // biases below. With 10 rows of 16 words, expert 2 starts 320 words in.
      expert.codes += i * base.rows * words_per_row(base);
      if (base.mxfp4) {
        expert.mx_scales += i * base.rows * groups;
      } else {
        expert.scales += i * base.rows * groups;
        expert.biases += i * base.rows * groups;
      }
    } else {
      // Dense data is a byte pointer, so the element size has to be multiplied in.
      expert.dense += i * base.rows * base.cols * static_cast<std::int64_t>(dtype_size(base.dense_dtype));
    }
  }
  return result;
}

void load_vector(const Checkpoint& checkpoint, const std::string& name, std::int64_t count, float* out) {
  const TensorView& tensor = checkpoint.get(name);
  if (tensor.numel() != count) fail("nerrin: " + name + ": expected " + std::to_string(count) + " elements");
  // An empty tensor that matches an expected count of 0 is accepted here, whatever its element
  // type, and out is not written.
  if (count <= 0) return;
  if (!is_float_dtype(tensor.dtype)) fail(name + ": unsupported vector dtype");
  convert_floats(tensor.data, tensor.dtype, count, out);
}

float scale_value(const Linear& linear, std::int64_t row, std::int64_t group) {
  return half_value(linear.scales, linear.scale_dtype, row * groups_per_row(linear) + group);
}

float bias_value(const Linear& linear, std::int64_t row, std::int64_t group) {
  return half_value(linear.biases, linear.scale_dtype, row * groups_per_row(linear) + group);
}

// Copies the record and advances its pointers, so no weights are copied and the slice's row 0 is
// row first of the source. An empty slice is refused like one out of range.
Linear row_slice(const Linear& linear, std::int64_t first, std::int64_t count) {
  if (first < 0 || count <= 0 || first + count > linear.rows) fail("nerrin: " + linear.name + ": row slice out of range");
  Linear slice = linear;
  slice.rows = count;
  if (linear.bits != 0) {
    slice.codes += first * words_per_row(linear);
    std::int64_t skipped = first * groups_per_row(linear);
    if (linear.mxfp4) {
      slice.mx_scales += skipped;
    } else {
      slice.scales += skipped;
      slice.biases += skipped;
    }
  } else {
    slice.dense += first * linear.cols * static_cast<std::int64_t>(dtype_size(linear.dense_dtype));
  }
  return slice;
}

// Expands one row by whichever of the three storage forms the record has. The caller provides room
// for cols floats, and row is not checked.
void dequantize_row(const Linear& linear, std::int64_t row, float* out) {
  if (linear.bits == 0) {
    std::int64_t element = static_cast<std::int64_t>(dtype_size(linear.dense_dtype));
    convert_floats(linear.dense + row * linear.cols * element, linear.dense_dtype, linear.cols, out);
    return;
  }
  const std::int64_t groups = groups_per_row(linear);
  const std::int64_t group_size = linear.group_size;
  const std::uint32_t* row_words = linear.codes + row * words_per_row(linear);
  if (linear.mxfp4) {
    for (std::int64_t g = 0; g < groups; ++g) {
      float scale = mxfp4_scale(linear.mx_scales[row * groups + g]);
      // A group of 32 codes at 4 bits is 4 words with the lowest bits first: input 13 is in word 1
      // at bit 20. mxfp4_value masks off the higher codes left by the shift.
      const std::uint32_t* words = row_words + g * 4;
      for (int k = 0; k < 32; ++k) out[g * 32 + k] = scale * mxfp4_value(words[k / 8] >> (4 * (k % 8)));
    }
  } else {
    const int bits = linear.bits;
    const std::uint64_t mask = (1u << bits) - 1;
    for (std::int64_t g = 0; g < groups; ++g) {
      float scale = scale_value(linear, row, g);
      float bias = bias_value(linear, row, g);
      const std::uint32_t* words = row_words + g * group_size * bits / 32;
      // The buffer holds bits not yet used, lowest first, so a code can cross a word boundary.
      // With 3-bit codes, 10 codes leave 2 bits of the first word; the next word is added above
      // them, making 34. At most 7 bits are left at a refill, so 64 bits always suffice.
      std::uint64_t buffer = 0;
      int filled = 0;
      float* group_out = out + g * group_size;
      for (std::int64_t k = 0; k < group_size; ++k) {
        if (filled < bits) {
          buffer |= static_cast<std::uint64_t>(*words++) << filled;
          filled += 32;
        }
        // The fused operation rounds once; a separate multiply and add could differ in the last
        // bit.
        group_out[k] = std::fma(scale, static_cast<float>(buffer & mask), bias);
        buffer >>= bits;
        filled -= bits;
      }
    }
  }
  // Inputs past the last whole group take part in no product.
  for (std::int64_t k = groups * group_size; k < linear.cols; ++k) out[k] = 0.0f;
}

// Expects 4-bit codes, eight to a word, and does not check for them. Rows after the last whole
// block are left out: 20 rows give 2 blocks, and the last 4 rows must be read from the original
// codes.
std::vector<std::uint32_t> interleave_codes(const Linear& m) {
  const std::int64_t words = m.cols / 8, blocks = m.rows / 8;
  std::vector<std::uint32_t> out(static_cast<std::size_t>(blocks * 8 * words));
  for (std::int64_t b = 0; b < blocks; ++b)
    for (std::int64_t l = 0; l < 8; ++l) {
      const std::uint32_t* row = m.codes + (8 * b + l) * words;
      std::uint32_t* at = out.data() + b * 8 * words + l;
      for (std::int64_t w = 0; w < words; ++w) {
        // Stored code c at bits 4c; here code c (c < 4) at bits 8c, code c + 4 at 8c + 4.
        std::uint32_t turned = 0;
        for (int c = 0; c < 4; ++c)
          turned |= ((row[w] >> (4 * c)) & 15u) << (8 * c) | ((row[w] >> (4 * c + 16)) & 15u) << (8 * c + 4);
        // Consecutive words of one row lie eight apart, leaving room for the other seven rows. A
        // stored word 0x76543210 is written as 0x73625140.
        at[w * 8] = turned;
      }
    }
  return out;
}

// Counts the bytes of the weights in use, with a group costing one byte of scale for MXFP4 and
// four for an affine scale and bias. For one row of 64 inputs at 4 bits in one affine group, that
// is 32 + 4 = 36.
std::uint64_t Linear::weight_bytes() const {
  auto r = static_cast<std::uint64_t>(rows);
  if (bits == 0) return r * static_cast<std::uint64_t>(cols) * dtype_size(dense_dtype);
  auto groups = static_cast<std::uint64_t>(groups_per_row(*this));
  std::uint64_t code_bytes = r * static_cast<std::uint64_t>(bits * cols / 32) * 4;
  return code_bytes + r * groups * (mxfp4 ? 1 : 4);
}

}  // namespace nerrin
