#version 450
// The experts' products: y[p][r] = W_e[r] . x[i] (+ the expert's bias on r)
// for each (token, slot) pair p, where e = ids[p] is the pair's expert and i
// its input row (the pair's token p / k, or the pair itself). The experts'
// matrices are stacked, expert e's row r being row e * rows + r, so the
// expert is read from device memory and no host round trip sits between
// routing and the experts. Latent attention runs its per-head matrices the
// same way, with each pair's head as its index. Input and output rows are
// x_stride and y_stride floats apart (0: cols and rows). One workgroup per
// (output row, pair).
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 64) in;
layout(std430, binding = 3) readonly buffer X { float x[]; };
float x_at(uint i) { return x[i]; }
#include "weights.glsl"
layout(std430, binding = 4) writeonly buffer Y { float y[]; };
layout(std430, binding = 5) readonly buffer Ids { int ids[]; };
layout(std430, binding = 6) readonly buffer Bias { float bias[]; };
layout(push_constant) uniform Push {
  uint rows; uint cols; uint k; uint per_token; uint has_bias; uint row_span; uint x_stride; uint y_stride;
} p;

shared float partial[64];

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint row = gl_WorkGroupID.z * p.row_span + gl_WorkGroupID.x;
  if (row >= p.rows) return;
  uint pair = gl_WorkGroupID.y;
  uint expert = uint(ids[pair]);
  uint input_row = p.per_token != 0u ? pair / p.k : pair;
  uint weight_row = expert * p.rows + row;
  uint x_base = input_row * (p.x_stride != 0u ? p.x_stride : p.cols);
  float acc = 0.0;
  for (uint c = lane; c < p.cols; c += 64u) acc += weight_at(weight_row, c, p.cols) * x[x_base + c];
  partial[lane] = acc;
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s) partial[lane] += partial[lane + s];
    barrier();
  }
  if (lane == 0u) y[pair * (p.y_stride != 0u ? p.y_stride : p.rows) + row] = partial[0] + (p.has_bias != 0u ? bias[weight_row] : 0.0);
}
