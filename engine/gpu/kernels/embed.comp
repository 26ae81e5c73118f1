#version 450
// out[t] = row tokens[t] of the embedding matrix, times scale.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 64) in;
float x_at(uint i) { return 0.0; }  // the embedding reads no inputs
#include "weights.glsl"
layout(std430, binding = 3) readonly buffer Tokens { int tokens[]; };
layout(std430, binding = 4) writeonly buffer Out { float out_rows[]; };
layout(push_constant) uniform Push { uint cols; uint n; float scale; } p;

void main() {
  uint k = gl_GlobalInvocationID.x;
  uint t = gl_WorkGroupID.y;
  if (k >= p.cols) return;
  float v = weight_at(uint(tokens[t]), k, p.cols);
  out_rows[t * p.cols + k] = p.scale == 1.0 ? v : v * p.scale;
}
