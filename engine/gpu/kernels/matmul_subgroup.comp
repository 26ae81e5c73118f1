#version 450
// The matrix kernel where the device has subgroup arithmetic: each subgroup
// takes one output feature at a time and sums across its lanes without
// shared memory or barriers. Rows are handed out per workgroup, so the
// result does not depend on the subgroup size the device picks.
#extension GL_GOOGLE_include_directive : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
layout(local_size_x = 64) in;
layout(std430, binding = 3) readonly buffer X { float x[]; };
float x_at(uint i) { return x[i]; }
#include "weights.glsl"
layout(std430, binding = 4) writeonly buffer Y { float y[]; };
layout(push_constant) uniform Push { uint rows; uint cols; uint n; uint rows_per_group; uint group_span; } p;

const uint kTokens = 8u;

void main() {
  uint group = gl_WorkGroupID.z * p.group_span + gl_WorkGroupID.x;
  uint t0 = gl_WorkGroupID.y * kTokens;
  uint tn = min(kTokens, p.n - t0);
  uint first = group * p.rows_per_group;
  uint last = min(first + p.rows_per_group, p.rows);
  if (p.n == 1u) {
    // Decoding: one input row, one accumulator per lane.
    for (uint row = first + gl_SubgroupID; row < last; row += gl_NumSubgroups) {
      float acc = 0.0;
      if (kWholeCodes && !QMXFP4) {
        // A word of codes per lane: one scale and bias read per word.
        uint words = (p.cols / uint(QGROUP)) * uint(QGROUP) * uint(QBITS) / 32u;
        for (uint w = gl_SubgroupInvocationID; w < words; w += gl_SubgroupSize) acc += word_dot(row, w, p.cols, 0u);
      } else {
        for (uint k = gl_SubgroupInvocationID; k < p.cols; k += gl_SubgroupSize) acc += weight_at(row, k, p.cols) * x[k];
      }
      float total = subgroupAdd(acc);
      if (subgroupElect()) y[row] = total;
    }
    return;
  }
  for (uint row = first + gl_SubgroupID; row < last; row += gl_NumSubgroups) {
    float acc[kTokens];
    for (uint i = 0u; i < kTokens; ++i) acc[i] = 0.0;
    if (kWholeCodes && !QMXFP4) {
      uint words = (p.cols / uint(QGROUP)) * uint(QGROUP) * uint(QBITS) / 32u;
      for (uint w = gl_SubgroupInvocationID; w < words; w += gl_SubgroupSize)
        for (uint i = 0u; i < kTokens; ++i)
          if (i < tn) acc[i] += word_dot(row, w, p.cols, (t0 + i) * p.cols);
    } else {
      for (uint k = gl_SubgroupInvocationID; k < p.cols; k += gl_SubgroupSize) {
        float w = weight_at(row, k, p.cols);
        for (uint i = 0u; i < kTokens; ++i)
          if (i < tn) acc[i] += w * x[(t0 + i) * p.cols + k];
      }
    }
    for (uint i = 0u; i < kTokens; ++i) {
      if (i >= tn) break;
      float total = subgroupAdd(acc[i]);
      if (subgroupElect()) y[(t0 + i) * p.rows + row] = total;
    }
  }
}
