// Reading one weight of a matrix in any stored format. The format is fixed
// when the pipeline is made, so each specialisation keeps one path.
layout(constant_id = 0) const int QBITS = 0;          // code width; 0: a dense matrix
layout(constant_id = 1) const int QGROUP = 32;        // codes per scale group
layout(constant_id = 2) const bool QSCALE_BF16 = true; // scales/biases BF16 (else F16)
layout(constant_id = 3) const bool QMXFP4 = false;    // E2M1 codes with an E8M0 exponent per 32
layout(constant_id = 4) const int DENSE_KIND = 0;     // dense element: 0 F32, 1 F16, 2 BF16

layout(std430, binding = 0) readonly buffer Codes { uint codes[]; };   // codes, or the dense matrix
layout(std430, binding = 1) readonly buffer Scales { uint scales[]; }; // 16-bit scales, or MXFP4 exponent bytes
layout(std430, binding = 2) readonly buffer Biases { uint biases[]; }; // 16-bit biases

float half_value(uint bits16) {
  return QSCALE_BF16 ? uintBitsToFloat(bits16 << 16) : unpackHalf2x16(bits16).x;
}

uint half_bits(uint word, uint index) { return (index & 1u) != 0u ? word >> 16 : word & 0xffffu; }

const float kE2M1[16] = float[16](0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0,
                                  -0.0, -0.5, -1.0, -1.5, -2.0, -3.0, -4.0, -6.0);

float e8m0(uint e) { return e == 0u ? uintBitsToFloat(0x00400000u) : uintBitsToFloat(e << 23); }

// Weight (row, k) of a matrix with `cols` inputs per row.
float weight_at(uint row, uint k, uint cols) {
  if (QBITS == 0) {
    uint e = row * cols + k;
    if (DENSE_KIND == 0) return uintBitsToFloat(codes[e]);
    uint v = half_bits(codes[e >> 1], e);
    return DENSE_KIND == 1 ? unpackHalf2x16(v).x : uintBitsToFloat(v << 16);
  }
  if (QMXFP4) {
    uint code = (codes[row * (cols / 8u) + (k >> 3)] >> (4u * (k & 7u))) & 15u;
    uint g = row * (cols / 32u) + (k >> 5);
    uint e = (scales[g >> 2] >> (8u * (g & 3u))) & 0xffu;
    return e8m0(e) * kE2M1[code];
  }
  uint groups = cols / uint(QGROUP);
  // Inputs past the last whole group take part in no product.
  if (k >= groups * uint(QGROUP)) return 0.0;
  uint bit = k * uint(QBITS);
  uint word = row * (cols * uint(QBITS) / 32u) + (bit >> 5);
  uint shift = bit & 31u;
  uint v = codes[word] >> shift;
  if (shift + uint(QBITS) > 32u) v |= codes[word + 1u] << (32u - shift);
  v &= (1u << uint(QBITS)) - 1u;
  uint g = row * groups + k / uint(QGROUP);
  float scale = half_value(half_bits(scales[g >> 1], g));
  float bias = half_value(half_bits(biases[g >> 1], g));
  return fma(scale, float(v), bias);
}

// True when no code straddles a 32-bit word (2, 4 and 8 bits): a whole word
// of codes then shares one scale and bias.
const bool kWholeCodes = QBITS == 2 || QBITS == 4 || QBITS == 8;

// The dot product of the affine codes in word w of a row with the matching
// inputs xs (starting at input 0 of the row): scale * sum(code * x) +
// bias * sum(x), the word's codes taken low first. Only for kWholeCodes.
float word_dot(uint row, uint w, uint cols, uint x_base) {
  const uint per_word = 32u / uint(QBITS);
  const uint mask = (1u << uint(QBITS)) - 1u;
  uint word = codes[row * (cols * uint(QBITS) / 32u) + w];
  uint k0 = w * per_word;
  float codes_x = 0.0;
  float sum_x = 0.0;
  for (uint j = 0u; j < per_word; ++j) {
    float xv = x_at(x_base + k0 + j);
    codes_x += float((word >> (j * uint(QBITS))) & mask) * xv;
    sum_x += xv;
  }
  uint g = row * (cols / uint(QGROUP)) + k0 / uint(QGROUP);
  return half_value(half_bits(scales[g >> 1], g)) * codes_x + half_value(half_bits(biases[g >> 1], g)) * sum_x;
}
