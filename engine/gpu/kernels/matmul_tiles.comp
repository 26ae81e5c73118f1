#version 450
// The experts' products for many tokens: for the tile at workgroup y (pairs
// of one expert, listed in the order list) and output rows 32 x + 0..31,
// y[p][r] = W_e[r] . x[i] (+ the expert's bias on r) as in matmul_gather,
// with the tile's input rows and the expert's weight rows staged 32 columns
// at a time, so each weight is read once for up to 32 pairs. Workgroups past
// the tile count end at once.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 64) in;
layout(std430, binding = 3) readonly buffer X { float x[]; };
float x_at(uint i) { return x[i]; }
#include "weights.glsl"
layout(std430, binding = 4) writeonly buffer Y { float y[]; };
layout(std430, binding = 5) readonly buffer Order { int order_list[]; };
layout(std430, binding = 6) readonly buffer Tiles { ivec4 tiles[]; };
layout(std430, binding = 7) readonly buffer Bias { float bias[]; };
layout(push_constant) uniform Push { uint rows; uint cols; uint k; uint per_token; uint has_bias; } p;

shared float xs[32][33];
shared float ws[32][33];

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint tile = gl_WorkGroupID.y;
  if (tile >= uint(tiles[0].x)) return;
  ivec4 t = tiles[1u + tile];
  uint expert = uint(t.x);
  uint first = uint(t.y);
  uint count = uint(t.z) - first;
  uint base_row = gl_WorkGroupID.x * 32u;
  // Each lane owns 16 outputs: pair lane / 2, rows half (lane % 2) of the block.
  uint mine = lane / 2u;
  uint half_rows = (lane % 2u) * 16u;
  float acc[16];
  for (uint j = 0u; j < 16u; ++j) acc[j] = 0.0;
  for (uint c0 = 0u; c0 < p.cols; c0 += 32u) {
    for (uint m = 0u; m < 16u; ++m) {
      uint idx = lane + 64u * m;
      uint r = idx / 32u;
      uint c = c0 + idx % 32u;
      float xv = 0.0;
      if (r < count && c < p.cols) {
        uint pair = uint(order_list[first + r]);
        uint input_row = p.per_token != 0u ? pair / p.k : pair;
        xv = x[input_row * p.cols + c];
      }
      xs[r][idx % 32u] = xv;
      uint row = base_row + r;
      ws[r][idx % 32u] = row < p.rows && c < p.cols ? weight_at(expert * p.rows + row, c, p.cols) : 0.0;
    }
    barrier();
    for (uint c = 0u; c < 32u; ++c) {
      float xv = xs[mine][c];
      for (uint j = 0u; j < 16u; ++j) acc[j] += xv * ws[half_rows + j][c];
    }
    barrier();
  }
  if (mine >= count) return;
  uint pair = uint(order_list[first + mine]);
  for (uint j = 0u; j < 16u; ++j) {
    uint row = base_row + half_rows + j;
    if (row < p.rows) y[pair * p.rows + row] = acc[j] + (p.has_bias != 0u ? bias[expert * p.rows + row] : 0.0);
  }
}
