#version 450
// y = (x - mean) / sqrt(var + eps) * w + b per row of d values, the mean and
// the variance taken in two passes. One workgroup per row.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer W { float w[]; };
layout(std430, binding = 2) readonly buffer B { float b[]; };
layout(std430, binding = 3) writeonly buffer Y { float y[]; };
layout(push_constant) uniform Push { uint d; float eps; uint rows; } p;

shared float partial[64];

float row_sum(float v) {
  uint lane = gl_LocalInvocationID.x;
  partial[lane] = v;
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s) partial[lane] += partial[lane + s];
    barrier();
  }
  float total = partial[0];
  barrier();
  return total;
}

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint row = gl_WorkGroupID.x;
  if (row >= p.rows) return;
  uint base = row * p.d;
  float sum = 0.0;
  for (uint i = lane; i < p.d; i += 64u) sum += x[base + i];
  float mean = row_sum(sum) / float(p.d);
  float sq = 0.0;
  for (uint i = lane; i < p.d; i += 64u) sq += (x[base + i] - mean) * (x[base + i] - mean);
  float inv = 1.0 / sqrt(row_sum(sq) / float(p.d) + p.eps);
  for (uint i = lane; i < p.d; i += 64u) y[base + i] = fma((x[base + i] - mean) * inv, w[i], b[i]);
}
