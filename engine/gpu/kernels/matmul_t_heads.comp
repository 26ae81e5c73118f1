#version 450
// Queries moved into the latent space through each head's key rows of the
// latent up-projection, read transposed: for pair p = token x heads + h,
// y[p y_stride + r] = sum over l < nope, in order, of x[p x_stride + l] *
// W[h head_rows + l][r], for r < cols. One invocation per (r, pair).
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 64) in;
layout(std430, binding = 3) readonly buffer X { float x[]; };
float x_at(uint i) { return x[i]; }
#include "weights.glsl"
layout(std430, binding = 4) writeonly buffer Y { float y[]; };
layout(push_constant) uniform Push { uint heads; uint nope; uint head_rows; uint cols; uint x_stride; uint y_stride; } p;

void main() {
  uint r = gl_GlobalInvocationID.x;
  if (r >= p.cols) return;
  uint pair = gl_WorkGroupID.y;
  uint head = pair % p.heads;
  float acc = 0.0;
  for (uint l = 0u; l < p.nope; ++l) acc += x[pair * p.x_stride + l] * weight_at(head * p.head_rows + l, r, p.cols);
  y[pair * p.y_stride + r] = acc;
}
