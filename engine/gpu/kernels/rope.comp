#version 450
// Rotates the pairs of every head of every row. The host gives each pair's
// two indices and, per row, each pair's cosine and sine (worked out once per
// position in double precision, as the CPU decoder does), from angle_base on.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer Pairs { ivec2 pairs[]; };
layout(std430, binding = 2) readonly buffer Angles { vec2 angles[]; };  // (cos, sin) per row and pair
layout(push_constant) uniform Push { uint n; uint heads; uint d; uint pair_count; uint angle_base; } p;

void main() {
  uint j = gl_GlobalInvocationID.x;
  uint head = gl_WorkGroupID.y;
  uint t = gl_WorkGroupID.z;
  if (j >= p.pair_count) return;
  ivec2 ij = pairs[j];
  vec2 cs = angles[p.angle_base + t * p.pair_count + j];
  uint base = (t * p.heads + head) * p.d;
  float x0 = x[base + uint(ij.x)];
  float x1 = x[base + uint(ij.y)];
  x[base + uint(ij.x)] = fma(x0, cs.x, -(x1 * cs.y));
  x[base + uint(ij.y)] = fma(x1, cs.x, x0 * cs.y);
}
