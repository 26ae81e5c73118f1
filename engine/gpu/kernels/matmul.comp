#version 450
// y[t][r] = sum_k W[r][k] x[t][k] for up to eight input rows per workgroup:
// each weight is decoded once for all of them. One workgroup per output
// feature; lanes stride over the inputs and sum in a fixed tree.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 64) in;
layout(std430, binding = 3) readonly buffer X { float x[]; };
float x_at(uint i) { return x[i]; }
#include "weights.glsl"
layout(std430, binding = 4) writeonly buffer Y { float y[]; };
layout(push_constant) uniform Push { uint rows; uint cols; uint n; uint row_span; } p;

const uint kTokens = 8u;
shared float partial[kTokens * 64u];

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint row = gl_WorkGroupID.z * p.row_span + gl_WorkGroupID.x;
  if (row >= p.rows) return;
  uint t0 = gl_WorkGroupID.y * kTokens;
  uint tn = min(kTokens, p.n - t0);
  float acc[kTokens];
  for (uint i = 0u; i < kTokens; ++i) acc[i] = 0.0;
  for (uint k = lane; k < p.cols; k += 64u) {
    float w = weight_at(row, k, p.cols);
    for (uint i = 0u; i < kTokens; ++i)
      if (i < tn) acc[i] += w * x[(t0 + i) * p.cols + k];
  }
  for (uint i = 0u; i < kTokens; ++i) partial[i * 64u + lane] = acc[i];
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s)
      for (uint i = 0u; i < kTokens; ++i) partial[i * 64u + lane] += partial[i * 64u + lane + s];
    barrier();
  }
  if (lane < tn) y[(t0 + lane) * p.rows + row] = partial[lane * 64u];
}
